// SPDX-License-Identifier: MIT
#include "numerics/band_solver.h"

#include <cassert>
#include <cstddef>

namespace pvstack {

namespace {

std::size_t bandAt(int i, int slot) {
  return static_cast<std::size_t>(kBandSlots) * static_cast<std::size_t>(i) +
         static_cast<std::size_t>(slot);
}

std::size_t factorAt(int i, int slot) {
  return static_cast<std::size_t>(kFactorSlots) * static_cast<std::size_t>(i) +
         static_cast<std::size_t>(slot);
}

// Doolittle factorisation A = L U restricted to the band. Row i visits the columns
// i-2, i-1, i, i+1 in that order:
//   L(i,i-2) = A(i,i-2) / U(i-2,i-2)        (L(i,i-3) is outside the band, so s = 0)
//   L(i,i-1) = (A(i,i-1) - L(i,i-2) U(i-2,i-1)) / U(i-1,i-1)
//   U(i,i)   = A(i,i) - L(i,i-1) U(i-1,i)   (U(i-2,i) is outside U's band)
//   U(i,i+1) = A(i,i+1)                     (U(i-2,i+1) and U(i-1,i+1) are outside it)
// For a tridiagonal A, L(i,i-2) comes out 0 and this is the Thomas algorithm.
void factorBand(int n, std::span<const double> a, std::span<double> lower,
                std::span<double> upper) {
  for (int i = 0; i < n; ++i) {
    double l2 = 0.0;
    double l1 = 0.0;
    if (i >= 2) {
      l2 = a[bandAt(i, kBandSub2)] / upper[factorAt(i - 2, kUpperDiag)];
    }
    if (i >= 1) {
      const double s = (i >= 2) ? l2 * upper[factorAt(i - 2, kUpperSuper)] : 0.0;
      l1 = (a[bandAt(i, kBandSub1)] - s) / upper[factorAt(i - 1, kUpperDiag)];
    }
    double uDiag = a[bandAt(i, kBandDiag)];
    if (i >= 1) uDiag -= l1 * upper[factorAt(i - 1, kUpperSuper)];
    lower[factorAt(i, kLowerSub2)] = l2;
    lower[factorAt(i, kLowerSub1)] = l1;
    upper[factorAt(i, kUpperDiag)] = uDiag;
    upper[factorAt(i, kUpperSuper)] = (i + 1 < n) ? a[bandAt(i, kBandSuper)] : 0.0;
  }
}

// Forward substitution L y = b, with y written into x.
void forwardSubstitute(int n, std::span<const double> lower, std::span<const double> b,
                       std::span<double> x) {
  x[0] = b[0];
  if (n > 1) x[1] = b[1] - lower[factorAt(1, kLowerSub1)] * x[0];
  for (int i = 2; i < n; ++i) {
    x[i] = b[i] - lower[factorAt(i, kLowerSub2)] * x[i - 2] -
           lower[factorAt(i, kLowerSub1)] * x[i - 1];
  }
}

// Back substitution U x = y, in place in x.
void backSubstitute(int n, std::span<const double> upper, std::span<double> x) {
  x[n - 1] = x[n - 1] / upper[factorAt(n - 1, kUpperDiag)];
  for (int i = n - 2; i >= 0; --i) {
    x[i] = (x[i] - upper[factorAt(i, kUpperSuper)] * x[i + 1]) / upper[factorAt(i, kUpperDiag)];
  }
}

}  // namespace

void solveBandLU(int n, std::span<const double> a, std::span<const double> b, BandFactors& factors,
                 std::span<double> x) {
  [[maybe_unused]] const auto un = static_cast<std::size_t>(n);
  assert(n >= 1 && a.size() >= kBandSlots * un && b.size() >= un && x.size() >= un);
  assert(factors.lower.size() >= kFactorSlots * un && factors.upper.size() >= kFactorSlots * un);
  factorBand(n, a, factors.lower, factors.upper);
  forwardSubstitute(n, factors.lower, b, x);
  backSubstitute(n, factors.upper, x);
}

void solveBand(int n, std::span<const double> a, std::span<const double> b, std::span<double> x) {
  BandFactors factors(n);
  solveBandLU(n, a, b, factors, x);
}

}  // namespace pvstack
