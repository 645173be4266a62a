// SPDX-License-Identifier: MIT
#include "numerics/band_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <ostream>
#include <random>
#include <utility>
#include <vector>

namespace pvstack {
namespace {

// Checks the solver for band matrices with two sub-diagonals, a diagonal and one super-diagonal,
// stored row by row. Solutions are compared with a dense elimination for small systems, and with a
// chosen solution, whose right-hand side bandMultiply computes, for large ones; the factors are
// checked by multiplying L and U back together. NaN marks storage that must not be read, and
// results not yet written, so that a mistake spreads into the answer. The solver does not exchange
// rows, so the random matrices are made diagonally dominant, and the last test fixes what a zero
// pivot leads to.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Diagonally dominant systems are well conditioned: solutions agree to near rounding.
constexpr double kSolveRel = 1e-12;
// L U against A, entry by entry, relative to the largest entry of the row.
constexpr double kFactorRel = 1e-14;

// Addresses an entry by row and slot constant, where bandIndex takes row and column. The casts
// come before the multiplication, so the product is formed in size_t rather than int.
std::size_t at(int i, int slot) {
  return static_cast<std::size_t>(kBandSlots) * static_cast<std::size_t>(i) +
         static_cast<std::size_t>(slot);
}
// The factors have their own row width, so at() must not be used on them. The diagonal of L is
// always 1 and has no slot.
std::size_t factorAt(int i, int slot) {
  return static_cast<std::size_t>(kFactorSlots) * static_cast<std::size_t>(i) +
         static_cast<std::size_t>(slot);
}

bool inMatrix(int n, int i, int j) { return j >= 0 && j < n && i >= 0 && i < n; }

// Band storage of an n x n matrix; the slots outside the matrix hold NaN, so that a
// solver reading them cannot return a finite answer.
std::vector<double> emptyBand(int n) {
  std::vector<double> a(static_cast<std::size_t>(kBandSlots) * static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    // Row 0 has no columns -2 and -1, row 1 no column -1, and the last row no column n. For n of 2
    // or more that makes four NaN slots.
    for (int j = i - 2; j <= i + 1; ++j) {
      if (!inMatrix(n, i, j)) a[static_cast<std::size_t>(bandIndex(i, j))] = kNaN;
    }
  }
  return a;
}

// Off-diagonal entries in [-1, 1] (second sub-diagonal scaled by sub2Scale), and a
// diagonal of either sign that exceeds the row's off-diagonal sum by 1 to 2.
std::vector<double> randomDominantBand(int n, double sub2Scale, std::mt19937& rng) {
  std::uniform_real_distribution<double> offDiag(-1.0, 1.0);
  std::uniform_real_distribution<double> margin(1.0, 2.0);
  std::vector<double> a = emptyBand(n);
  for (int i = 0; i < n; ++i) {
    double offSum = 0.0;
    for (int j = i - 2; j <= i + 1; ++j) {
      if (j == i || !inMatrix(n, i, j)) continue;
      // A scale of 0 turns the second sub-diagonal into zeros and so gives a tridiagonal matrix,
      // while the random sequence advances as it would for any other scale.
      const double value = offDiag(rng) * (j == i - 2 ? sub2Scale : 1.0);
      a[static_cast<std::size_t>(bandIndex(i, j))] = value;
      offSum += std::abs(value);
    }
    const double sign = (rng() % 2 == 0) ? 1.0 : -1.0;
    // With off-diagonals 0.5, -0.25 and 1 the sum is 1.75 and the diagonal gets a size between
    // 2.75 and 3.75. A diagonal larger than the rest of its row keeps elimination without row
    // exchanges away from zero pivots.
    a[at(i, kBandDiag)] = sign * (offSum + margin(rng));
  }
  return a;
}

std::vector<double> bandMultiply(int n, const std::vector<double>& a,
                                 const std::vector<double>& x) {
  std::vector<double> b(static_cast<std::size_t>(n), 0.0);
  for (int i = 0; i < n; ++i) {
    // The column range is clipped to the matrix because the slots beyond it hold NaN, which would
    // spoil the sum whatever it was multiplied by.
    for (int j = std::max(0, i - 2); j <= std::min(n - 1, i + 1); ++j) {
      b[static_cast<std::size_t>(i)] +=
          a[static_cast<std::size_t>(bandIndex(i, j))] * x[static_cast<std::size_t>(j)];
    }
  }
  return b;
}

// Reference: dense Gaussian elimination with partial pivoting on the full n x n matrix.
std::vector<double> denseSolve(int n, const std::vector<double>& band, std::vector<double> b) {
  // The right-hand side is taken by value, since the elimination works in it. Time grows with the
  // cube of n and storage with its square, so this suits only small systems.
  const auto un = static_cast<std::size_t>(n);
  std::vector<double> m(un * un, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(0, i - 2); j <= std::min(n - 1, i + 1); ++j) {
      m[static_cast<std::size_t>(i) * un + static_cast<std::size_t>(j)] =
          band[static_cast<std::size_t>(bandIndex(i, j))];
    }
  }
  for (std::size_t k = 0; k < un; ++k) {
    std::size_t pivot = k;
    for (std::size_t r = k + 1; r < un; ++r) {
      // Taking the largest remaining entry of the column as pivot keeps every factor at most 1 in
      // size, which limits rounding growth and makes this a fair reference.
      if (std::abs(m[r * un + k]) > std::abs(m[pivot * un + k])) pivot = r;
    }
    for (std::size_t c = 0; c < un; ++c) std::swap(m[k * un + c], m[pivot * un + c]);
    std::swap(b[k], b[pivot]);
    for (std::size_t r = k + 1; r < un; ++r) {
      const double factor = m[r * un + k] / m[k * un + k];
      for (std::size_t c = k; c < un; ++c) m[r * un + c] -= factor * m[k * un + c];
      b[r] -= factor * b[k];
    }
  }
  std::vector<double> x(un);
  // The test compares first and decrements after, so for un = 3 the body sees 2, 1, 0 and the
  // unsigned index never wraps inside it.
  for (std::size_t k = un; k-- > 0;) {
    double sum = b[k];
    for (std::size_t c = k + 1; c < un; ++c) sum -= m[k * un + c] * x[c];
    x[k] = sum / m[k * un + k];
  }
  return x;
}

// max |x - reference| / max |reference|; NaN if any entry of x is not finite.
double relError(const std::vector<double>& x, const std::vector<double>& reference) {
  double err = 0.0;
  double scale = 0.0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // This check has to come first: std::max(err, NaN) returns err, so a NaN entry would otherwise
    // drop out unseen. The returned NaN fails every EXPECT_LE.
    if (!std::isfinite(x[i])) return kNaN;
    err = std::max(err, std::abs(x[i] - reference[i]));
    scale = std::max(scale, std::abs(reference[i]));
  }
  // For x = {1, 2.002} against {1, 2} this is 0.002 / 2 = 1e-3. The reference needs at least one
  // non-zero entry, or the division has no meaning.
  return err / scale;
}

std::vector<double> solved(int n, const std::vector<double>& a, const std::vector<double>& b) {
  // An entry the solver fails to write stays NaN and is caught by the comparison.
  std::vector<double> x(static_cast<std::size_t>(n), kNaN);
  solveBand(n, a, b, x);
  return x;
}

TEST(BandSolver, MatchesDenseEliminationOnRandomSystems) {
  // The fixed seed makes every run draw the same 240 systems. Sizes from 1 up include those where
  // the band is wider than the matrix.
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> rhs(-10.0, 10.0);
  for (int n = 1; n <= 12; ++n) {
    for (int trial = 0; trial < 20; ++trial) {
      const std::vector<double> a = randomDominantBand(n, 1.0, rng);
      std::vector<double> b(static_cast<std::size_t>(n));
      for (double& bi : b) bi = rhs(rng);
      EXPECT_LE(relError(solved(n, a, b), denseSolve(n, a, b)), kSolveRel)
          << "n = " << n << ", trial " << trial;
    }
  }
}

struct ManufacturedCase {
  int n;
  double sub2Scale;  // 0: tridiagonal
};

void PrintTo(const ManufacturedCase& c, std::ostream* os) {
  *os << "n=" << c.n << " sub2Scale=" << c.sub2Scale;
}

class BandSolverManufactured : public testing::TestWithParam<ManufacturedCase> {};

TEST_P(BandSolverManufactured, RecoversTheChosenSolution) {
  const auto [n, sub2Scale] = GetParam();
  // Seeding with the size makes each case independent of the others and of the order in which they
  // run.
  std::mt19937 rng(static_cast<unsigned>(n));
  const std::vector<double> a = randomDominantBand(n, sub2Scale, rng);
  std::vector<double> xTrue(static_cast<std::size_t>(n));
  // The values lie between 1 and 3, so the scale in relError stays well away from zero.
  for (int i = 0; i < n; ++i) xTrue[static_cast<std::size_t>(i)] = 2.0 + std::sin(0.37 * i);
  const std::vector<double> b = bandMultiply(n, a, xTrue);

  BandFactors factors(n);
  std::vector<double> x(static_cast<std::size_t>(n), kNaN);
  solveBandLU(n, a, b, factors, x);
  EXPECT_LE(relError(x, xTrue), kSolveRel);
}

// Size 3 is the smallest with a second sub-diagonal entry. At 200000 rows a dense matrix would
// need 4e10 doubles, about 320 GB, which is why the solution is chosen beforehand instead of
// computed by denseSolve.
INSTANTIATE_TEST_SUITE_P(Sizes, BandSolverManufactured,
                         testing::Values(ManufacturedCase{1, 0.0}, ManufacturedCase{2, 0.0},
                                         ManufacturedCase{3, 1.0}, ManufacturedCase{50, 0.0},
                                         ManufacturedCase{50, 1.0}, ManufacturedCase{200000, 0.0},
                                         ManufacturedCase{200000, 1.0}));

TEST(BandSolver, SolvesOneEquationByDivision) {
  std::vector<double> a = emptyBand(1);
  a[at(0, kBandDiag)] = 4.0;
  const std::vector<double> b{3.0};
  // 3 / 4 is exact in binary, so equality can be asked for.
  EXPECT_EQ(solved(1, a, b)[0], 0.75);
}

TEST(BandSolver, SolvesAFullTwoByTwoSystemLikeCramersRule) {
  const double a00 = 2.0, a01 = -1.5, a10 = 0.5, a11 = 3.0;
  const double b0 = 1.0, b1 = -2.0;
  std::vector<double> a = emptyBand(2);
  a[static_cast<std::size_t>(bandIndex(0, 0))] = a00;
  a[static_cast<std::size_t>(bandIndex(0, 1))] = a01;
  a[static_cast<std::size_t>(bandIndex(1, 0))] = a10;
  a[static_cast<std::size_t>(bandIndex(1, 1))] = a11;
  const std::vector<double> x = solved(2, a, {b0, b1});
  // The determinant is 6 + 0.75 = 6.75, giving x[0] = (3 - 3) / 6.75 = 0 and x[1] = -4.5 / 6.75 =
  // -2/3. With an expected value of 0 the tolerance has to be absolute.
  const double det = a00 * a11 - a01 * a10;
  EXPECT_NEAR(x[0], (b0 * a11 - a01 * b1) / det, 1e-15);
  EXPECT_NEAR(x[1], (a00 * b1 - b0 * a10) / det, 1e-15);
}

// L U must reproduce every band entry of A; the product of the band factors has the
// same band, so this checks the whole factorisation, second sub-diagonal included.
TEST(BandSolver, FactorsMultiplyBackToTheMatrix) {
  constexpr int n = 9;
  std::mt19937 rng(7);
  const std::vector<double> a = randomDominantBand(n, 1.0, rng);
  BandFactors f(n);
  // Filling the factors with NaN shows that the solver writes every slot checked below, including
  // those outside the matrix, rather than relying on what the storage held.
  std::fill(f.lower.begin(), f.lower.end(), kNaN);
  std::fill(f.upper.begin(), f.upper.end(), kNaN);
  std::vector<double> x(n);
  solveBandLU(n, a, std::vector<double>(n, 1.0), f, x);

  auto l = [&](int i, int j) {  // L(i, j) inside the band, unit diagonal
    if (j == i) return 1.0;
    if (j < 0) return 0.0;
    return f.lower[factorAt(i, j == i - 2 ? kLowerSub2 : kLowerSub1)];
  };
  // Valid only for j = i and j = i + 1: any other column would silently return the super-diagonal
  // slot. The limits of k below keep to this.
  auto u = [&](int i, int j) {  // U(i, j) inside the band
    return f.upper[factorAt(i, j == i ? kUpperDiag : kUpperSuper)];
  };
  for (int i = 0; i < n; ++i) {
    for (int j = std::max(0, i - 2); j <= std::min(n - 1, i + 1); ++j) {
      double product = 0.0;  // sum over k of L(i,k) U(k,j), k in max(i-2, j-1)..min(i, j)
      // For i = 4, j = 3 the sum runs over k = 2 and 3: L(4,2) U(2,3) + L(4,3) U(3,3).
      for (int k = std::max({0, i - 2, j - 1}); k <= std::min(i, j); ++k) {
        product += l(i, k) * u(k, j);
      }
      const double entry = a[static_cast<std::size_t>(bandIndex(i, j))];
      // The added 4 leaves an entry near zero a margin of about 4e-14, because products that
      // cancel each other leave rounding errors of their own size, not of the size of the result.
      EXPECT_NEAR(product, entry, kFactorRel * (std::abs(entry) + 4.0)) << i << "," << j;
    }
  }
  // Slots outside the matrix are written as 0.
  EXPECT_EQ(f.lower[factorAt(0, kLowerSub2)], 0.0);
  EXPECT_EQ(f.lower[factorAt(0, kLowerSub1)], 0.0);
  EXPECT_EQ(f.lower[factorAt(1, kLowerSub2)], 0.0);
  EXPECT_EQ(f.upper[factorAt(n - 1, kUpperSuper)], 0.0);
}

TEST(BandSolver, TridiagonalMatrixLeavesTheSecondSubDiagonalOfLZero) {
  constexpr int n = 8;
  std::mt19937 rng(11);
  const std::vector<double> a = randomDominantBand(n, 0.0, rng);
  BandFactors f(n);
  std::vector<double> x(n);
  solveBandLU(n, a, std::vector<double>(n, 1.0), f, x);
  for (int i = 0; i < n; ++i) {
    EXPECT_EQ(f.lower[factorAt(i, kLowerSub2)], 0.0) << "row " << i;
    // The last row is left out because its super-diagonal slot in A is NaN, which equals nothing.
    // In the other rows U takes this entry from A without arithmetic, as no earlier row of U
    // reaches column i + 1, so equality is exact.
    if (i + 1 < n) {
      EXPECT_EQ(f.upper[factorAt(i, kUpperSuper)], a[at(i, kBandSuper)]) << "row " << i;
    }
  }
}

TEST(BandSolver, DiagonalMatrixGivesIdentityLAndTheDiagonalAsU) {
  constexpr int n = 5;
  std::vector<double> a = emptyBand(n);
  const std::vector<double> diag{2.0, -4.0, 0.5, 8.0, 3.0};
  const std::vector<double> b{1.0, 2.0, 3.0, 4.0, 5.0};
  for (int i = 0; i < n; ++i) a[at(i, kBandDiag)] = diag[static_cast<std::size_t>(i)];
  BandFactors f(n);
  std::vector<double> x(n, kNaN);
  solveBandLU(n, a, b, f, x);
  for (int i = 0; i < n; ++i) {
    const auto k = static_cast<std::size_t>(i);
    // With nothing off the diagonal each unknown is a single division, so the result must match to
    // the last bit.
    EXPECT_EQ(x[k], b[k] / diag[k]);
    EXPECT_EQ(f.lower[factorAt(i, kLowerSub2)], 0.0);
    EXPECT_EQ(f.lower[factorAt(i, kLowerSub1)], 0.0);
    EXPECT_EQ(f.upper[factorAt(i, kUpperDiag)], diag[k]);
    EXPECT_EQ(f.upper[factorAt(i, kUpperSuper)], 0.0);
  }
}

// Factor storage reused across solves must not carry anything from the previous system.
TEST(BandSolver, ReusedFactorsGiveTheSameSolutionAsFreshOnes) {
  constexpr int n = 30;
  std::mt19937 rng(3);
  const std::vector<double> first = randomDominantBand(n, 1.0, rng);
  const std::vector<double> second = randomDominantBand(n, 0.5, rng);
  const std::vector<double> b(n, 1.0);
  BandFactors f(n);
  std::fill(f.lower.begin(), f.lower.end(), kNaN);
  std::fill(f.upper.begin(), f.upper.end(), kNaN);
  std::vector<double> x(n, kNaN);
  solveBandLU(n, first, b, f, x);
  solveBandLU(n, second, b, f, x);
  // The same operations on the same data give identical doubles, so no tolerance is used, and a
  // leftover NaN would compare unequal. As solved() goes through solveBand, this also requires
  // both entry points to agree exactly.
  EXPECT_EQ(x, solved(n, second, b));
}

TEST(BandSolver, ZeroPivotShowsUpAsANonFiniteSolution) {
  std::vector<double> a = emptyBand(2);  // [[0, 1], [1, 0]]: solvable, but not without pivoting
  a[static_cast<std::size_t>(bandIndex(0, 1))] = 1.0;
  a[static_cast<std::size_t>(bandIndex(1, 0))] = 1.0;
  const std::vector<double> x = solved(2, a, {1.0, 2.0});
  // The true solution is (2, 1), but elimination in the given order divides by the zero in the
  // corner, and infinities and NaN follow. Callers therefore have to check the solution for finite
  // values; one non-finite entry is enough here.
  EXPECT_FALSE(std::isfinite(x[0]) && std::isfinite(x[1]));
}

}  // namespace
}  // namespace pvstack
