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

using Block = std::array<double, 9>;
using NodeVector = std::array<double, 3>;

std::size_t at(int i, int k, int stride) {
  return static_cast<std::size_t>(stride) * static_cast<std::size_t>(i) +
         static_cast<std::size_t>(k);
}

// L_i x_(i-1) + D_i x_i + U_i x_(i+1) = F_i in the solver's contiguous layout.
struct BlockSystem {
  int n = 0;
  std::vector<double> lower, diagonal, upper, rhs;
  explicit BlockSystem(int nodes)
      : n(nodes),
        lower(at(nodes, 0, 9), 0.0),
        diagonal(at(nodes, 0, 9), 0.0),
        upper(at(nodes, 0, 9), 0.0),
        rhs(at(nodes, 0, 3), 0.0) {}
};

// Random blocks with entries in [-1, 1]; each diagonal entry, of random sign, exceeds the rest
// of its row of the assembled matrix by 1 to 2. L_0 and U_(n-1) hold NaN: the solver must not
// read them.
BlockSystem randomDominantSystem(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::uniform_real_distribution<double> margin(1.0, 2.0);
  BlockSystem s(n);
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < 3; ++r) {
      double offSum = 0.0;
      for (int c = 0; c < 3; ++c) {
        const double l = entry(rng);
        const double u = entry(rng);
        s.lower[at(i, 3 * r + c, 9)] = (i > 0) ? l : kNaN;
        s.upper[at(i, 3 * r + c, 9)] = (i < n - 1) ? u : kNaN;
        offSum += (i > 0 ? std::abs(l) : 0.0) + (i < n - 1 ? std::abs(u) : 0.0);
        if (c != r) {
          s.diagonal[at(i, 3 * r + c, 9)] = entry(rng);
          offSum += std::abs(s.diagonal[at(i, 3 * r + c, 9)]);
        }
      }
      const double sign = (rng() % 2 == 0) ? 1.0 : -1.0;
      s.diagonal[at(i, 4 * r, 9)] = sign * (offSum + margin(rng));
    }
    for (int k = 0; k < 3; ++k) s.rhs[at(i, k, 3)] = entry(rng);
  }
  return s;
}

// The assembled 3n x 3n matrix, row-major.
std::vector<double> assembleDense(const BlockSystem& s) {
  const int m = 3 * s.n;
  std::vector<double> a(at(m, 0, m), 0.0);
  for (int i = 0; i < s.n; ++i) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        const int row = 3 * i + r;
        a[at(row, 3 * i + c, m)] = s.diagonal[at(i, 3 * r + c, 9)];
        if (i > 0) a[at(row, 3 * (i - 1) + c, m)] = s.lower[at(i, 3 * r + c, 9)];
        if (i < s.n - 1) a[at(row, 3 * (i + 1) + c, m)] = s.upper[at(i, 3 * r + c, 9)];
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
  std::vector<double> f(at(s.n, 0, 3), 0.0);
  for (int i = 0; i < s.n; ++i) {
    for (int r = 0; r < 3; ++r) {
      double sum = 0.0;
      for (int c = 0; c < 3; ++c) {
        sum += s.diagonal[at(i, 3 * r + c, 9)] * x[at(i, c, 3)];
        if (i > 0) sum += s.lower[at(i, 3 * r + c, 9)] * x[at(i - 1, c, 3)];
        if (i < s.n - 1) sum += s.upper[at(i, 3 * r + c, 9)] * x[at(i + 1, c, 3)];
      }
      f[at(i, r, 3)] = sum;
    }
  }
  return f;
}

std::vector<double> solve(const BlockSystem& s, BlockWork& work) {
  std::vector<double> x(at(s.n, 0, 3), kNaN);
  solveBlockTridiagonal(s.lower, s.diagonal, s.upper, s.rhs, s.n, work, x);
  return x;
}

// The same system fed to the elimination one row at a time, each right-hand side entry placed
// in the elimination's own storage first and the solution written over it (as the Newton
// iteration has them), with the least upper-block storage of the coupling.
std::vector<double> solveRowByRow(const BlockSystem& s,
                                  BlockCoupling coupling = BlockCoupling::kGeneral) {
  std::vector<double> pivots(at(s.n, 0, 9), kNaN);
  std::vector<double> upper(BlockElimination::upperStorage(s.n, coupling), kNaN);
  std::vector<double> y(at(s.n, 0, 3), kNaN);
  BlockElimination elimination(pivots, upper, y, s.n, coupling);
  const auto block = [](const std::vector<double>& b, int i) {
    return std::span<const double>(b).subspan(at(i, 0, 9)).first<9>();
  };
  for (int i = 0; i < s.n; ++i) {
    for (int k = 0; k < 3; ++k) y[at(i, k, 3)] = s.rhs[at(i, k, 3)];
    elimination.addRow(i, block(s.lower, i), block(s.diagonal, i), block(s.upper, i),
                       std::span<const double>(y).subspan(at(i, 0, 3)).first<3>());
  }
  elimination.solve(y);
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

class BlockSolverSizes : public ::testing::TestWithParam<int> {};

// The work storage first serves a different system, as it does across Newton iterations; the
// inputs must come back unchanged.
TEST_P(BlockSolverSizes, MatchesDenseEliminationOnRandomDominantSystems) {
  const int n = GetParam();
  std::mt19937 rng(2024u + static_cast<unsigned>(n));
  BlockWork work(n);
  const BlockSystem earlier = randomDominantSystem(n, rng);
  solve(earlier, work);

  for (int trial = 0; trial < 3; ++trial) {
    const BlockSystem s = randomDominantSystem(n, rng);
    const BlockSystem before = s;
    const std::vector<double> x = solve(s, work);
    const std::vector<double> expected = denseSolve(3 * n, assembleDense(s), s.rhs);
    expectVectorsNear(x, expected, kSolveRel);
    for (std::size_t k = 0; k < s.diagonal.size(); ++k) {
      EXPECT_TRUE(sameValue(s.lower[k], before.lower[k]));
      EXPECT_TRUE(sameValue(s.diagonal[k], before.diagonal[k]));
      EXPECT_TRUE(sameValue(s.upper[k], before.upper[k]));
    }
    for (std::size_t k = 0; k < s.rhs.size(); ++k) EXPECT_EQ(s.rhs[k], before.rhs[k]);
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, BlockSolverSizes, ::testing::Values(1, 2, 5, 50));

// The transport pattern skips only products with exact zeros, so on systems of that pattern it
// must give the general elimination's numbers bit for bit: also where the elimination breaks
// down (a singular pivot, an overflowing product), which the replacements have to survive in
// the same way. So must the solve that works in the diagonal blocks and the right-hand side, and
// the one fed row by row.
TEST(BlockSolver, TransportPatternAndInPlaceSolveGiveTheGeneralSolutionBitForBit) {
  constexpr int kNodes = 200;
  constexpr std::array<int, 4> kStructuralZeros = {1, 2, 5, 7};
  std::mt19937 rng(99u);
  for (int variant = 0; variant < 3; ++variant) {
    BlockSystem s = randomDominantSystem(kNodes, rng);
    for (int i = 0; i < kNodes; ++i) {
      for (int k : kStructuralZeros) {
        if (i > 0) s.lower[at(i, k, 9)] = 0.0;
        if (i < kNodes - 1) s.upper[at(i, k, 9)] = 0.0;
      }
    }
    if (variant == 1) std::fill_n(s.diagonal.begin() + at(40, 0, 9), 9, 0.0);
    if (variant == 2) s.lower[at(80, 0, 9)] = 1e250, s.upper[at(79, 3, 9)] = 1e250;
    BlockWork general(kNodes);
    BlockWork pattern(kNodes);
    std::vector<double> x(at(kNodes, 0, 3), kNaN);
    std::vector<double> y(at(kNodes, 0, 3), kNaN);
    solveBlockTridiagonal(s.lower, s.diagonal, s.upper, s.rhs, kNodes, general, x);
    solveBlockTridiagonal(s.lower, s.diagonal, s.upper, s.rhs, kNodes, pattern, y,
                          BlockCoupling::kTransport);
    std::vector<double> diagonal = s.diagonal;
    std::vector<double> rhs = s.rhs;
    std::vector<double> z(at(kNodes, 0, 3), kNaN);
    solveBlockTridiagonalInPlace(s.lower, diagonal, s.upper, rhs, kNodes, z,
                                 BlockCoupling::kTransport);
    const std::vector<double> rows = solveRowByRow(s, BlockCoupling::kTransport);
    for (std::size_t k = 0; k < x.size(); ++k) {
      ASSERT_TRUE(sameValue(x[k], y[k])) << "variant " << variant << ", component " << k;
      ASSERT_TRUE(sameValue(x[k], z[k])) << "in place, variant " << variant << ", component " << k;
      ASSERT_TRUE(sameValue(x[k], rows[k]))
          << "by rows, variant " << variant << ", component " << k;
      ASSERT_TRUE(std::isfinite(y[k]));
    }
  }
}

TEST(BlockSolver, RecoversManufacturedSolutionOnLargeSystem) {
  constexpr int kNodes = 10000;
  std::mt19937 rng(7u);
  BlockSystem s = randomDominantSystem(kNodes, rng);
  std::uniform_real_distribution<double> component(-10.0, 10.0);
  std::vector<double> exact(at(kNodes, 0, 3));
  for (double& v : exact) v = component(rng);
  s.rhs = applySystem(s, exact);
  BlockWork work(kNodes);
  expectVectorsNear(solve(s, work), exact, kSolveRel);
}

TEST(BlockSolver, BlockDiagonalSystemSolvesEachNodeOnItsOwn) {
  constexpr int kNodes = 6;
  std::mt19937 rng(11u);
  BlockSystem s = randomDominantSystem(kNodes, rng);
  std::fill(s.lower.begin(), s.lower.end(), 0.0);
  std::fill(s.upper.begin(), s.upper.end(), 0.0);
  BlockWork work(kNodes);
  const std::vector<double> x = solve(s, work);
  for (int i = 0; i < kNodes; ++i) {
    const std::vector<double> d(s.diagonal.begin() + static_cast<std::ptrdiff_t>(at(i, 0, 9)),
                                s.diagonal.begin() + static_cast<std::ptrdiff_t>(at(i + 1, 0, 9)));
    const std::vector<double> f(s.rhs.begin() + static_cast<std::ptrdiff_t>(at(i, 0, 3)),
                                s.rhs.begin() + static_cast<std::ptrdiff_t>(at(i + 1, 0, 3)));
    const std::vector<double> xi(x.begin() + static_cast<std::ptrdiff_t>(at(i, 0, 3)),
                                 x.begin() + static_cast<std::ptrdiff_t>(at(i + 1, 0, 3)));
    expectVectorsNear(xi, denseSolve(3, d, f), kSolveRel);
  }
}

// Blocks whose determinant, as the solver forms it, is exactly zero.
class SingularPivot : public ::testing::TestWithParam<Block> {};

TEST_P(SingularPivot, IsInvertedAsAdjugateOverTinyPositiveDeterminant) {
  const Block a = GetParam();
  const Block adj = adjugate(a);
  Block inverse{};
  invertBlock(a, inverse);
  for (std::size_t k = 0; k < 9; ++k) {
    EXPECT_NEAR(inverse[k], adj[k] / kSingularDet, kBlockRel * std::abs(adj[k] / kSingularDet));
  }

  // Through the solver, n = 1: x = adj(D_0) F_0 / 1e-12.
  BlockSystem s(1);
  std::copy(a.begin(), a.end(), s.diagonal.begin());
  s.rhs = {1.0, -2.0, 0.5};
  BlockWork work(1);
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
  invertBlock(a, inverse);
  const Block expected{0.0,          0.0, 0.0,          0.0,         kReplacement,
                       kReplacement, 0.0, kReplacement, kReplacement};
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(inverse[k], expected[k]) << "entry " << k;

  Block nanBlock = {1.0, 0.0, 0.0, 0.0, kNaN, 0.0, 0.0, 0.0, 1.0};
  invertBlock(nanBlock, inverse);
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(inverse[k], kReplacement) << "entry " << k;
}

TEST(BlockSolver, OverflowingProductsBecomePositiveReplacement) {
  const Block a{1e200, 0.0, 0.0, -1e200, 0.0, 0.0, 1e200, -1e200, 0.0};
  const Block b{1e200, 1.0, 0.0, 1e200, 0.0, 0.0, 0.0, 0.0, 0.0};
  Block product{};
  multiplyBlocks(a, b, product);
  // Row 0: +inf; row 1: -inf; row 2: inf - inf = NaN, in the first column only.
  const Block expected{kReplacement, 1e200,        0.0,   kReplacement, -1e200,
                       0.0,          kReplacement, 1e200, 0.0};
  for (std::size_t k = 0; k < 9; ++k) EXPECT_EQ(product[k], expected[k]) << "entry " << k;

  NodeVector out{};
  multiplyBlockVector(a, NodeVector{1e200, 1e200, 0.0}, out);
  for (double v : out) EXPECT_EQ(v, kReplacement);
}

// Magnitudes from 1e-300 to 1e300, random signs, zero pivots and scattered infinities and NaNs:
// the elimination breaks down in every way it can, yet every solution component is finite.
TEST(BlockSolver, SolutionIsFiniteEvenWhenEliminationBreaksDown) {
  constexpr int kNodes = 20;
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
  BlockWork work(kNodes);
  for (int trial = 0; trial < 50; ++trial) {
    BlockSystem s(kNodes);
    for (auto* array : {&s.lower, &s.diagonal, &s.upper, &s.rhs}) {
      for (double& v : *array) v = hostile();
    }
    if (trial % 5 == 0) std::fill(s.diagonal.begin(), s.diagonal.begin() + 9, 0.0);
    const std::vector<double> x = solve(s, work);
    const std::vector<double> rows = solveRowByRow(s);
    std::vector<double> inPlace(x.size(), kNaN);
    solveBlockTridiagonalInPlace(s.lower, s.diagonal, s.upper, s.rhs, kNodes, inPlace);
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
