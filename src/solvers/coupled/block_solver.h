// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

// Block-tridiagonal solver for the coupled Newton systems: three unknowns per node
// (E0, Efn, Efp) and three equations per node (Poisson, electrons, holes), so
//   L_i x_(i-1) + D_i x_i + U_i x_(i+1) = F_i,  i = 0..n-1.
// Blocks are 3x3 row-major (entry (r, c) at 3r + c) and stored contiguously, block i at
// [9i, 9i+9); node vectors likewise at [3i, 3i+3). L_0 and U_(n-1) are never read.
//
// Block Gaussian elimination without pivoting, each pivot inverted by its adjugate. It never
// fails: a pivot with determinant exactly 0 is inverted with det = 1e-12, and non-finite
// values in inverses, products and solution components are replaced by +1e300, so the
// solution is always finite (a breakdown shows as components of 1e300).

namespace pvstack {

inline constexpr int kBlockSize = 9;
inline constexpr int kNodeUnknowns = 3;

// out = A^-1 by the adjugate (det exactly 0 taken as 1e-12; non-finite entries -> 1e300).
void invertBlock(std::span<const double, 9> a, std::span<double, 9> out);
// out = A B, each entry summed as 0 + a_r0 b_0c + a_r1 b_1c + a_r2 b_2c; non-finite -> 1e300.
void multiplyBlocks(std::span<const double, 9> a, std::span<const double, 9> b,
                    std::span<double, 9> out);
// out = A v, each entry summed as 0 + a_r0 v_0 + a_r1 v_1 + a_r2 v_2; non-finite -> 1e300.
void multiplyBlockVector(std::span<const double, 9> a, std::span<const double, 3> v,
                         std::span<double, 3> out);
// out = A - B entry by entry (no check).
void subtractBlocks(std::span<const double, 9> a, std::span<const double, 9> b,
                    std::span<double, 9> out);

// Work storage of one solve for n nodes, allocated once and reused by every iteration.
// The elimination leaves U'_i = U_i, so the upper blocks are read from the input; each pivot
// D'_i is replaced by its inverse as soon as that is formed (the back substitution needs only
// the inverse, the same numbers a second inversion would give), and the right-hand side is
// eliminated together with the blocks, so no multiplier needs to be kept.
struct BlockWork {
  std::vector<double> pivots;  // D'_i, then D'_i^-1 (all but the last), 9n
  std::vector<double> rhs;     // y_i, 3n
  explicit BlockWork(int n);
};

// What the caller guarantees about the off-diagonal blocks. kTransport: every L_i and U_i is
// zero (exactly 0.0) outside the pattern of the drift-diffusion Newton systems, where Poisson's
// row couples to the neighbours' E0 only, the electron row to their E0 and Efn, the hole row to
// their E0 and Efp:
//   [x 0 0]
//   [x x 0]
//   [x 0 x]
// The products then skip the known zeros; since the other factor of each skipped product is
// finite (an inverse, a multiplier or a solution component, all made finite), the result is the
// same, bit for bit, as the general elimination.
enum class BlockCoupling { kGeneral, kTransport };

// Solves the block-tridiagonal system; inputs are not modified. n >= 1.
void solveBlockTridiagonal(std::span<const double> lower, std::span<const double> diagonal,
                           std::span<const double> upper, std::span<const double> rhs, int n,
                           BlockWork& work, std::span<double> solution,
                           BlockCoupling coupling = BlockCoupling::kGeneral);

// The same solve with the diagonal blocks and the right-hand side as its work storage: on
// return they hold the eliminated pivots (their inverses, all but the last) and the eliminated
// right-hand side. The solution is the one solveBlockTridiagonal gives, bit for bit; the Newton
// iteration, which assembles both afresh every time, needs no storage of its own for the solve.
void solveBlockTridiagonalInPlace(std::span<const double> lower, std::span<double> diagonal,
                                  std::span<const double> upper, std::span<double> rhs, int n,
                                  std::span<double> solution,
                                  BlockCoupling coupling = BlockCoupling::kGeneral);

// The same elimination fed one block row at a time, in order i = 0, 1, .., n-1, so that an
// assembly can hand each row over as soon as it is formed and never store the lower blocks.
// The caller's storage: pivots (9n; the eliminated pivots, then their inverses), upper
// (upperStorage(n, coupling) values: the upper blocks as given, only the five entries the
// transport pattern can make nonzero for kTransport) and y (3n; the eliminated right-hand
// side). The solution is the one solveBlockTridiagonal gives for the same rows, bit for bit.
// With kTransport, fullRows (n flags, or empty for none) marks the rows whose L_i and U_i may
// couple to every unknown of the neighbours (a layer boundary node's box terms): those rows
// are eliminated with the general products and their upper blocks kept whole (upperStorage
// holds room for that), all others as the pattern says.
class BlockElimination {
 public:
  static std::size_t upperStorage(int n, BlockCoupling coupling);
  BlockElimination(std::span<double> pivots, std::span<double> upper, std::span<double> y, int n,
                   BlockCoupling coupling = BlockCoupling::kGeneral,
                   std::span<const unsigned char> fullRows = {});
  // Row i: L_i (not read for i = 0), D_i, U_i (not read for i = n-1) and F_i. F_i may be y's
  // entry i itself, D_i pivot i and U_i upper entry i.
  void addRow(int i, std::span<const double, 9> lower, std::span<const double, 9> diagonal,
              std::span<const double, 9> upper, std::span<const double, 3> rhs);
  // After row n-1: the solution (3n), which may be written over y itself.
  void solve(std::span<double> solution) const;

 private:
  bool fullRow(int i) const;
  std::span<double> pivots_, upper_, y_;
  int n_;
  BlockCoupling coupling_;
  std::span<const unsigned char> fullRows_;
  int rows_ = 0;
};

}  // namespace pvstack
