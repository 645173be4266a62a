// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <span>
#include <vector>

// Direct solver for the node-coupled linear systems of the simulator: every row i
// couples node i to nodes i-2, i-1 and i+1 at most (two sub-diagonals, one
// super-diagonal). The matrix is kept in band storage, four doubles per row:
//
//   a[4*i + kBandSub2]  = A(i, i-2)
//   a[4*i + kBandSub1]  = A(i, i-1)
//   a[4*i + kBandDiag]  = A(i, i)
//   a[4*i + kBandSuper] = A(i, i+1)
//
// Slots that fall outside the matrix (A(0,-2), A(0,-1), A(1,-1), A(n-1,n)) are
// never read. Storage and work are O(n).

namespace pvstack {

inline constexpr int kBandSlots = 4;
inline constexpr int kBandSub2 = 0;
inline constexpr int kBandSub1 = 1;
inline constexpr int kBandDiag = 2;
inline constexpr int kBandSuper = 3;

// Index of A(i, j) in band storage; |j - i| must lie in the band (j - i in -2..1).
constexpr int bandIndex(int i, int j) { return kBandSlots * i + (j - i) + kBandDiag; }

// Layout of the factors, two doubles per row:
//   lower[2*i + kLowerSub2] = L(i, i-2)   lower[2*i + kLowerSub1] = L(i, i-1)
//   upper[2*i + kUpperDiag] = U(i, i)     upper[2*i + kUpperSuper] = U(i, i+1)
// L has a unit diagonal (not stored); U has no entries beyond its first super-diagonal.
inline constexpr int kFactorSlots = 2;
inline constexpr int kLowerSub2 = 0;
inline constexpr int kLowerSub1 = 1;
inline constexpr int kUpperDiag = 0;
inline constexpr int kUpperSuper = 1;

// Work storage of one factorisation for n equations, allocated once and reused across
// calls of solveBandLU with the same n.
struct BandFactors {
  std::vector<double> lower;
  std::vector<double> upper;
  explicit BandFactors(int n)
      : lower(kFactorSlots * static_cast<std::size_t>(n)),
        upper(kFactorSlots * static_cast<std::size_t>(n)) {}
};

// Solves A x = b for the band matrix a (4n entries) by Doolittle LU without pivoting,
// visiting the band columns left to right in every row. Every slot of factors (2n + 2n
// doubles) is overwritten: L and U of A, and 0 in the slots outside the matrix
// (L(0,-2), L(0,-1), L(1,-1), U(n-1,n)). x (n entries) receives the solution; it may
// not alias b. The substitutions run in x, so the call allocates nothing. A zero pivot
// yields infinities or NaNs in x, which the caller sees unchanged. n >= 1.
void solveBandLU(int n, std::span<const double> a, std::span<const double> b, BandFactors& factors,
                 std::span<double> x);

// As solveBandLU, with the factor storage allocated for this call.
void solveBand(int n, std::span<const double> a, std::span<const double> b, std::span<double> x);

}  // namespace pvstack
