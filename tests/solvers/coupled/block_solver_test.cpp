// SPDX-License-Identifier: MIT
#include "solvers/coupled/block_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <random>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace pvstack {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// Value the solver puts in place of infinities and NaNs.
constexpr double kReplacement = 1e300;
// Determinant the solver uses for an exactly singular pivot.
constexpr double kSingularDet = 1e-12;
// Diagonally dominant systems are well conditioned: solutions agree to near rounding,
// measured against the largest solution component.
constexpr double kSolveRel = 1e-12;
// Products of a few well-scaled 3x3 matrices.
constexpr double kBlockRel = 1e-13;
// Entries of the inverse of a well-scaled 4x4 block (of order 1) against a dense solve.
constexpr double kInverseAbs = 1e-12;

using Block = std::array<double, 9>;
using NodeVector = std::array<double, 3>;

std::size_t at(int i, int k, int stride) {
  return static_cast<std::size_t>(stride) * static_cast<std::size_t>(i) +
         static_cast<std::size_t>(k);
}

// L_i x_(i-1) + D_i x_i + U_i x_(i+1) = F_i in the solver's contiguous layout, m unknowns per
// node (blocks of m^2 entries).
struct BlockSystem {
  int n = 0;
  int m = 3;
  std::vector<double> lower, diagonal, upper, rhs;
  BlockSystem(int nodes, int unknowns)
      : n(nodes),
        m(unknowns),
        lower(at(nodes, 0, unknowns * unknowns), 0.0),
        diagonal(at(nodes, 0, unknowns * unknowns), 0.0),
        upper(at(nodes, 0, unknowns * unknowns), 0.0),
        rhs(at(nodes, 0, unknowns), 0.0) {}
  int block() const { return m * m; }
};

// Random blocks with entries in [-1, 1]; each diagonal entry, of random sign, exceeds the rest
// of its row of the assembled matrix by 1 to 2. L_0 and U_(n-1) hold NaN: the solver must not
// read them.
BlockSystem randomDominantSystem(int n, int m, std::mt19937& rng) {
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::uniform_real_distribution<double> margin(1.0, 2.0);
  BlockSystem s(n, m);
  const int b = s.block();
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < m; ++r) {
      double offSum = 0.0;
      for (int c = 0; c < m; ++c) {
        const double l = entry(rng);
        const double u = entry(rng);
        s.lower[at(i, m * r + c, b)] = (i > 0) ? l : kNaN;
        s.upper[at(i, m * r + c, b)] = (i < n - 1) ? u : kNaN;
        offSum += (i > 0 ? std::abs(l) : 0.0) + (i < n - 1 ? std::abs(u) : 0.0);
        if (c != r) {
          s.diagonal[at(i, m * r + c, b)] = entry(rng);
          offSum += std::abs(s.diagonal[at(i, m * r + c, b)]);
        }
      }
      const double sign = (rng() % 2 == 0) ? 1.0 : -1.0;
      s.diagonal[at(i, (m + 1) * r, b)] = sign * (offSum + margin(rng));
    }
    for (int k = 0; k < m; ++k) s.rhs[at(i, k, m)] = entry(rng);
  }
  return s;
}

// The coupling blocks cut to the drift-diffusion pattern (E0 column and the row's own unknown),
// except at the rows marked in full.
void keepTransportPattern(BlockSystem& s, const std::vector<unsigned char>& full = {}) {
  for (int i = 0; i < s.n; ++i) {
    if (!full.empty() && full[static_cast<std::size_t>(i)] != 0) continue;
    for (int r = 0; r < s.m; ++r) {
      for (int c = 1; c < s.m; ++c) {
        if (c == r) continue;
        if (i > 0) s.lower[at(i, s.m * r + c, s.block())] = 0.0;
        if (i < s.n - 1) s.upper[at(i, s.m * r + c, s.block())] = 0.0;
      }
    }
  }
}

// The assembled mn x mn matrix, row-major.
std::vector<double> assembleDense(const BlockSystem& s) {
  const int m = s.m;
  const int size = m * s.n;
  std::vector<double> a(at(size, 0, size), 0.0);
  for (int i = 0; i < s.n; ++i) {
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) {
        const int row = m * i + r;
        a[at(row, m * i + c, size)] = s.diagonal[at(i, m * r + c, s.block())];
        if (i > 0) a[at(row, m * (i - 1) + c, size)] = s.lower[at(i, m * r + c, s.block())];
        if (i < s.n - 1) a[at(row, m * (i + 1) + c, size)] = s.upper[at(i, m * r + c, s.block())];
      }
    }
  }
  return a;
}

// Reference: Gaussian elimination with partial pivoting on a dense m x m matrix.
std::vector<double> denseSolve(int m, std::vector<double> a, std::vector<double> b) {
  for (int k = 0; k < m; ++k) {
    int pivot = k;
    for (int r = k + 1; r < m; ++r) {
      if (std::abs(a[at(r, k, m)]) > std::abs(a[at(pivot, k, m)])) pivot = r;
    }
    if (pivot != k) {
      for (int c = 0; c < m; ++c) std::swap(a[at(k, c, m)], a[at(pivot, c, m)]);
      std::swap(b[static_cast<std::size_t>(k)], b[static_cast<std::size_t>(pivot)]);
    }
    for (int r = k + 1; r < m; ++r) {
      const double factor = a[at(r, k, m)] / a[at(k, k, m)];
      for (int c = k; c < m; ++c) a[at(r, c, m)] -= factor * a[at(k, c, m)];
      b[static_cast<std::size_t>(r)] -= factor * b[static_cast<std::size_t>(k)];
    }
  }
  std::vector<double> x(static_cast<std::size_t>(m));
  for (int r = m - 1; r >= 0; --r) {
    double sum = b[static_cast<std::size_t>(r)];
    for (int c = r + 1; c < m; ++c) sum -= a[at(r, c, m)] * x[static_cast<std::size_t>(c)];
    x[static_cast<std::size_t>(r)] = sum / a[at(r, r, m)];
  }
  return x;
}

// F = A x, block row by block row.
std::vector<double> applySystem(const BlockSystem& s, const std::vector<double>& x) {
  const int m = s.m;
  std::vector<double> f(at(s.n, 0, m), 0.0);
  for (int i = 0; i < s.n; ++i) {
    for (int r = 0; r < m; ++r) {
      double sum = 0.0;
      for (int c = 0; c < m; ++c) {
        sum += s.diagonal[at(i, m * r + c, s.block())] * x[at(i, c, m)];
        if (i > 0) sum += s.lower[at(i, m * r + c, s.block())] * x[at(i - 1, c, m)];
        if (i < s.n - 1) sum += s.upper[at(i, m * r + c, s.block())] * x[at(i + 1, c, m)];
      }
      f[at(i, r, m)] = sum;
    }
  }
  return f;
}

// The solver's work storage for either number of unknowns, kept across solves.
struct Work {
  BlockWork<3> three;
  BlockWork<4> four;
  explicit Work(int n) : three(n), four(n) {}
};

// Calls f with the compile-time number of unknowns of s.
template <class F>
auto withUnknowns(const BlockSystem& s, const F& f) {
  if (s.m == 3) return f(std::integral_constant<int, 3>{});
  return f(std::integral_constant<int, 4>{});
}

std::vector<double> solve(const BlockSystem& s, Work& work,
                          BlockCoupling coupling = BlockCoupling::kGeneral) {
  std::vector<double> x(at(s.n, 0, s.m), kNaN);
  withUnknowns(s, [&](auto size) {
    constexpr int N = decltype(size)::value;
    BlockWork<N>& w = [&]() -> BlockWork<N>& {
      if constexpr (N == 3)
        return work.three;
      else
        return work.four;
    }();
    solveBlockTridiagonal<N>(s.lower, s.diagonal, s.upper, s.rhs, s.n, w, x, coupling);
  });
  return x;
}

// The solve in the system's own diagonal blocks and right-hand side (copies of them here).
std::vector<double> solveInPlace(const BlockSystem& s,
                                 BlockCoupling coupling = BlockCoupling::kGeneral) {
  std::vector<double> diagonal = s.diagonal;
  std::vector<double> rhs = s.rhs;
  std::vector<double> x(at(s.n, 0, s.m), kNaN);
  withUnknowns(s, [&](auto size) {
    constexpr int N = decltype(size)::value;
    solveBlockTridiagonalInPlace<N>(s.lower, diagonal, s.upper, rhs, s.n, x, coupling);
  });
  return x;
}

// The same system fed to the elimination one row at a time, each right-hand side entry placed
// in the elimination's own storage first and the solution written over it (as the Newton
// iteration has them), with the least upper-block storage of the coupling.
std::vector<double> solveRowByRow(const BlockSystem& s,
                                  BlockCoupling coupling = BlockCoupling::kGeneral,
                                  const std::vector<unsigned char>& fullRows = {}) {
  std::vector<double> y(at(s.n, 0, s.m), kNaN);
  withUnknowns(s, [&](auto size) {
    constexpr int N = decltype(size)::value;
    constexpr std::size_t kBlock = N * N;
    std::vector<double> pivots(at(s.n, 0, N * N), kNaN);
    std::vector<double> upper(BlockElimination<N>::upperStorage(s.n, coupling), kNaN);
    BlockElimination<N> elimination(pivots, upper, y, s.n, coupling, fullRows);
    const auto block = [](const std::vector<double>& b, int i) {
      return std::span<const double>(b).subspan(at(i, 0, N * N)).template first<kBlock>();
    };
    for (int i = 0; i < s.n; ++i) {
      for (int k = 0; k < N; ++k) y[at(i, k, N)] = s.rhs[at(i, k, N)];
      elimination.addRow(i, block(s.lower, i), block(s.diagonal, i), block(s.upper, i),
                         std::span<const double>(y).subspan(at(i, 0, N)).template first<N>());
    }
    elimination.solve(y);
  });
  return y;
}

void expectVectorsNear(const std::vector<double>& actual, const std::vector<double>& expected,
                       double rel) {
  ASSERT_EQ(actual.size(), expected.size());
  double scale = 0.0;
  for (double v : expected) scale = std::max(scale, std::abs(v));
  for (std::size_t k = 0; k < actual.size(); ++k) {
    EXPECT_NEAR(actual[k], expected[k], rel * scale) << "component " << k;
  }
}

// Equal, with NaN counted equal to NaN (the unread blocks hold NaN).
bool sameValue(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// Adjugate by cofactors: adj(A)(r, c) = (-1)^(r+c) minor(c, r).
Block adjugate(const Block& a) {
  Block adj{};
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      std::array<double, 4> minor{};
      int k = 0;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
          if (i != c && j != r) minor[static_cast<std::size_t>(k++)] = a[at(i, j, 3)];
        }
      }
      const double sign = ((r + c) % 2 == 0) ? 1.0 : -1.0;
      adj[at(r, c, 3)] = sign * (minor[0] * minor[3] - minor[1] * minor[2]);
    }
  }
  return adj;
}

// Unknowns per node and nodes.
struct SizeCase {
  int unknowns;
  int nodes;
};

class BlockSolverSizes : public ::testing::TestWithParam<SizeCase> {};

// The work storage first serves a different system, as it does across Newton iterations; the
// inputs must come back unchanged.
TEST_P(BlockSolverSizes, MatchesDenseEliminationOnRandomDominantSystems) {
  const int m = GetParam().unknowns;
  const int n = GetParam().nodes;
  std::mt19937 rng(2024u + static_cast<unsigned>(n));
  Work work(n);
  const BlockSystem earlier = randomDominantSystem(n, m, rng);
  solve(earlier, work);

  for (int trial = 0; trial < 3; ++trial) {
    const BlockSystem s = randomDominantSystem(n, m, rng);
    const BlockSystem before = s;
    const std::vector<double> x = solve(s, work);
    const std::vector<double> expected = denseSolve(m * n, assembleDense(s), s.rhs);
    expectVectorsNear(x, expected, kSolveRel);
    for (std::size_t k = 0; k < s.diagonal.size(); ++k) {
      EXPECT_TRUE(sameValue(s.lower[k], before.lower[k]));
      EXPECT_TRUE(sameValue(s.diagonal[k], before.diagonal[k]));
      EXPECT_TRUE(sameValue(s.upper[k], before.upper[k]));
    }
    for (std::size_t k = 0; k < s.rhs.size(); ++k) EXPECT_EQ(s.rhs[k], before.rhs[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, BlockSolverSizes,
                         ::testing::Values(SizeCase{3, 1}, SizeCase{3, 2}, SizeCase{3, 5},
                                           SizeCase{3, 50}, SizeCase{4, 1}, SizeCase{4, 2},
                                           SizeCase{4, 5}, SizeCase{4, 50}));

// Unknowns per node: three, and four with an ion density.
class BlockSolverUnknowns : public ::testing::TestWithParam<int> {};

INSTANTIATE_TEST_SUITE_P(Unknowns, BlockSolverUnknowns, ::testing::Values(3, 4));

// The transport pattern skips only products with exact zeros, so on systems of that pattern it
// must give the general elimination's numbers bit for bit: also where the elimination breaks
// down (a singular pivot, an overflowing product), which the replacements have to survive in
// the same way. So must the solve that works in the diagonal blocks and the right-hand side, and
// the one fed row by row; and that one also with rows marked full, whose coupling blocks reach
// every unknown of the neighbours (two of them adjacent, one next to the last node).
TEST_P(BlockSolverUnknowns, TransportPatternAndInPlaceSolveGiveTheGeneralSolutionBitForBit) {
  constexpr int kNodes = 200;
  const int m = GetParam();
  std::mt19937 rng(99u);
  for (int variant = 0; variant < 4; ++variant) {
    BlockSystem s = randomDominantSystem(kNodes, m, rng);
    std::vector<unsigned char> full;
    if (variant == 3) {
      full.assign(kNodes, 0);
      for (int i : {1, 60, 120, 121, kNodes - 2}) full[static_cast<std::size_t>(i)] = 1;
    }
    keepTransportPattern(s, full);
    const int b = s.block();
    if (variant == 1) std::fill_n(s.diagonal.begin() + at(40, 0, b), b, 0.0);
    if (variant == 2) s.lower[at(80, 0, b)] = 1e250, s.upper[at(79, m, b)] = 1e250;
    Work general(kNodes);
    Work pattern(kNodes);
    const std::vector<double> x = solve(s, general);
    const std::vector<double> rows = solveRowByRow(s, BlockCoupling::kTransport, full);
    for (std::size_t k = 0; k < x.size(); ++k) {
      ASSERT_TRUE(sameValue(x[k], rows[k]))
          << "by rows, variant " << variant << ", component " << k;
    }
    if (variant == 3) continue;  // the whole-system solves take the pattern for every row
    const std::vector<double> y = solve(s, pattern, BlockCoupling::kTransport);
    const std::vector<double> z = solveInPlace(s, BlockCoupling::kTransport);
    for (std::size_t k = 0; k < x.size(); ++k) {
      ASSERT_TRUE(sameValue(x[k], y[k])) << "variant " << variant << ", component " << k;
      ASSERT_TRUE(sameValue(x[k], z[k])) << "in place, variant " << variant << ", component " << k;
      ASSERT_TRUE(std::isfinite(y[k]));
    }
  }
}

TEST_P(BlockSolverUnknowns, RecoversManufacturedSolutionOnLargeSystem) {
  constexpr int kNodes = 10000;
  const int m = GetParam();
  std::mt19937 rng(7u);
  BlockSystem s = randomDominantSystem(kNodes, m, rng);
  std::uniform_real_distribution<double> component(-10.0, 10.0);
  std::vector<double> exact(at(kNodes, 0, m));
  for (double& v : exact) v = component(rng);
  s.rhs = applySystem(s, exact);
  Work work(kNodes);
  expectVectorsNear(solve(s, work), exact, kSolveRel);
}

TEST_P(BlockSolverUnknowns, BlockDiagonalSystemSolvesEachNodeOnItsOwn) {
  constexpr int kNodes = 6;
  const int m = GetParam();
  std::mt19937 rng(11u);
  BlockSystem s = randomDominantSystem(kNodes, m, rng);
  std::fill(s.lower.begin(), s.lower.end(), 0.0);
  std::fill(s.upper.begin(), s.upper.end(), 0.0);
  Work work(kNodes);
  const std::vector<double> x = solve(s, work);
  const int b = s.block();
  for (int i = 0; i < kNodes; ++i) {
    const std::vector<double> d(s.diagonal.begin() + static_cast<std::ptrdiff_t>(at(i, 0, b)),
                                s.diagonal.begin() + static_cast<std::ptrdiff_t>(at(i + 1, 0, b)));
    const std::vector<double> f(s.rhs.begin() + static_cast<std::ptrdiff_t>(at(i, 0, m)),
                                s.rhs.begin() + static_cast<std::ptrdiff_t>(at(i + 1, 0, m)));
    const std::vector<double> xi(x.begin() + static_cast<std::ptrdiff_t>(at(i, 0, m)),
                                 x.begin() + static_cast<std::ptrdiff_t>(at(i + 1, 0, m)));
    expectVectorsNear(xi, denseSolve(m, d, f), kSolveRel);
  }
}

// The 4x4 inverse (Gauss-Jordan inside the block) against the dense solve of A X = I, column by
// column: a well-conditioned block, one whose leading entries are 0 (row exchanges needed) and a
// permutation.
class FourByFourInverse : public ::testing::TestWithParam<std::array<double, 16>> {};

TEST_P(FourByFourInverse, MatchesTheDenseSolveOfEachUnitVector) {
  const std::array<double, 16> a = GetParam();
  std::array<double, 16> inverse{};
  invertBlock<4>(a, inverse);
  for (int c = 0; c < 4; ++c) {
    std::vector<double> unit(4, 0.0);
    unit[static_cast<std::size_t>(c)] = 1.0;
    const std::vector<double> column = denseSolve(4, std::vector<double>(a.begin(), a.end()), unit);
    for (int r = 0; r < 4; ++r) {
      EXPECT_NEAR(inverse[at(r, c, 4)], column[static_cast<std::size_t>(r)], kInverseAbs)
          << "entry (" << r << ", " << c << ")";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, FourByFourInverse,
    ::testing::Values(std::array<double, 16>{4, 1, -1, 0.5, 1, 5, 0, -1, -0.5, 2, 6, 1, 0, 1, -2,
                                             3},
                      std::array<double, 16>{0, 2, 1, 0, 0, 0, 3, 1, 1, 0, 0, 2, 2, 1, 0, 0},
                      std::array<double, 16>{0, 0, 0, 1, 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 0}));

// A singular 4x4 block is regularised, not left to divide by zero: every entry of its inverse
// is finite; a NaN reaches every entry through the elimination, and each becomes the
// replacement.
TEST(BlockSolver, SingularFourByFourBlockGivesAFiniteInverse) {
  const std::array<double, 16> singular{1, 2, 3, 4, 2, 4, 6, 8, 0, 1, 0, 1, 1, 0, 1, 0};
  std::array<double, 16> inverse{};
  invertBlock<4>(singular, inverse);
  for (double v : inverse) EXPECT_TRUE(std::isfinite(v));
  invertBlock<4>(std::array<double, 16>{}, inverse);
  for (double v : inverse) EXPECT_TRUE(std::isfinite(v));
  std::array<double, 16> withNaN{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, kNaN, 0, 0, 0, 0, 1};
  invertBlock<4>(withNaN, inverse);
  for (double v : inverse) EXPECT_EQ(v, kReplacement);
}

// Blocks whose determinant, as the solver forms it, is exactly zero.
class SingularPivot : public ::testing::TestWithParam<Block> {};

TEST_P(SingularPivot, IsInvertedAsAdjugateOverTinyPositiveDeterminant) {
  const Block a = GetParam();
  const Block adj = adjugate(a);
  Block inverse{};
  invertBlock<3>(a, inverse);
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_NEAR(inverse[k], adj[k] / kSingularDet, kBlockRel * std::abs(adj[k] / kSingularDet));
  }

  // Through the solver, n = 1: x = adj(D_0) F_0 / 1e-12.
  BlockSystem s(1, 3);
  std::copy(a.begin(), a.end(), s.diagonal.begin());
  s.rhs = {1.0, -2.0, 0.5};
  Work work(1);
  const std::vector<double> x = solve(s, work);
  std::vector<double> expected(3, 0.0);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      expected[static_cast<std::size_t>(r)] +=
          adj[at(r, c, 3)] * s.rhs[static_cast<std::size_t>(c)] / kSingularDet;
    }
  }
  expectVectorsNear(x, expected, kBlockRel);
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, SingularPivot,
    ::testing::Values(Block{1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0},
                      // Mixed signs: the determinant used is +1e-12 whatever the entries' signs.
                      Block{-1.0, 2.0, 0.0, 2.0, -4.0, 0.0, 0.0, 0.0, 5.0},
                      Block{0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));

TEST(BlockSolver, InfiniteEntryInPivotGivesReplacementNotInfinityOrNaN) {
  // det = inf; entries whose cofactor involves the infinite entry become inf/inf or 0 * inf
  // (NaN), the others finite/inf = 0.
  const Block a{kInf, 1.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 3.0};
  Block inverse{};
  invertBlock<3>(a, inverse);
  const Block expected{0.0,          0.0, 0.0,          0.0,         kReplacement,
                       kReplacement, 0.0, kReplacement, kReplacement};
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(inverse[k], expected[k]) << "entry " << k;

  Block nanBlock = {1.0, 0.0, 0.0, 0.0, kNaN, 0.0, 0.0, 0.0, 1.0};
  invertBlock<3>(nanBlock, inverse);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(inverse[k], kReplacement) << "entry " << k;
}

TEST(BlockSolver, OverflowingProductsBecomePositiveReplacement) {
  const Block a{1e200, 0.0, 0.0, -1e200, 0.0, 0.0, 1e200, -1e200, 0.0};
  const Block b{1e200, 1.0, 0.0, 1e200, 0.0, 0.0, 0.0, 0.0, 0.0};
  Block product{};
  multiplyBlocks<3>(a, b, product);
  // Row 0: +inf; row 1: -inf; row 2: inf - inf = NaN, in the first column only.
  const Block expected{kReplacement, 1e200,        0.0,   kReplacement, -1e200,
                       0.0,          kReplacement, 1e200, 0.0};
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(product[k], expected[k]) << "entry " << k;

  NodeVector out{};
  multiplyBlockVector<3>(a, NodeVector{1e200, 1e200, 0.0}, out);
  for (double v : out) EXPECT_EQ(v, kReplacement);
}

// Magnitudes from 1e-300 to 1e300, random signs, zero pivots and scattered infinities and NaNs:
// the elimination breaks down in every way it can, yet every solution component is finite.
TEST_P(BlockSolverUnknowns, SolutionIsFiniteEvenWhenEliminationBreaksDown) {
  constexpr int kNodes = 20;
  const int m = GetParam();
  std::mt19937 rng(99u);
  std::uniform_real_distribution<double> exponent(-300.0, 300.0);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const auto hostile = [&]() {
    const double u = unit(rng);
    if (u < 0.02) return kInf;
    if (u < 0.04) return -kInf;
    if (u < 0.06) return kNaN;
    if (u < 0.16) return 0.0;
    return (u < 0.58 ? -1.0 : 1.0) * std::pow(10.0, exponent(rng));
  };
  Work work(kNodes);
  for (int trial = 0; trial < 50; ++trial) {
    BlockSystem s(kNodes, m);
    for (auto* array : {&s.lower, &s.diagonal, &s.upper, &s.rhs}) {
      for (double& v : *array) v = hostile();
    }
    if (trial % 5 == 0) std::fill(s.diagonal.begin(), s.diagonal.begin() + s.block(), 0.0);
    const std::vector<double> x = solve(s, work);
    const std::vector<double> rows = solveRowByRow(s);
    const std::vector<double> inPlace = solveInPlace(s);
    for (std::size_t k = 0; k < x.size(); ++k) {
      EXPECT_TRUE(std::isfinite(x[k])) << "trial " << trial << ", component " << k;
      EXPECT_TRUE(sameValue(x[k], inPlace[k]))
          << "in place, trial " << trial << ", component " << k;
      EXPECT_TRUE(sameValue(x[k], rows[k])) << "by rows, trial " << trial << ", component " << k;
    }
  }
}

}  // namespace
}  // namespace pvstack
