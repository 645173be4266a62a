// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "solvers/coupled/node_layout.h"

// Block-tridiagonal solver for the coupled Newton systems: N unknowns per node and N equations
// per node in the order of NodeLayout<N> (E0, Efn, Efp and, for N = 4, the ion density), so
//   L_i x_(i-1) + D_i x_i + U_i x_(i+1) = F_i,  i = 0..n-1.
// Blocks are N x N row-major (entry (r, c) at N r + c) and stored contiguously, block i at
// [N^2 i, N^2 i + N^2); node vectors likewise at [N i, N i + N). L_0 and U_(n-1) are never read.
// One code serves every N; it is compiled for N = 3 and N = 4.
//
// Block Gaussian elimination without pivoting between blocks. It never fails: a pivot block
// that is exactly singular is inverted as if barely regular (3x3: by its adjugate with
// det = 1e-12; larger: Gauss-Jordan with a zero pivot taken as 1e-12), and non-finite values in
// inverses, products and solution components are replaced by +1e300, so the solution is always
// finite (a breakdown shows as components of 1e300).

namespace pvstack {

// out = A^-1; non-finite entries -> 1e300. N = 3: by the adjugate, a determinant exactly 0
// taken as 1e-12. Other N: Gauss-Jordan with partial pivoting inside the block, a pivot exactly
// 0 (a singular block) taken as 1e-12.
template <int N>
void invertBlock(std::span<const double, N * N> a, std::span<double, N * N> out);
// out = A B, each entry summed as 0 + a_r0 b_0c + a_r1 b_1c + ..; non-finite -> 1e300.
template <int N>
void multiplyBlocks(std::span<const double, N * N> a, std::span<const double, N * N> b,
                    std::span<double, N * N> out);
// out = A v, each entry summed as 0 + a_r0 v_0 + a_r1 v_1 + ..; non-finite -> 1e300.
template <int N>
void multiplyBlockVector(std::span<const double, N * N> a, std::span<const double, N> v,
                         std::span<double, N> out);
// out = A - B entry by entry (no check).
template <int N>
void subtractBlocks(std::span<const double, N * N> a, std::span<const double, N * N> b,
                    std::span<double, N * N> out);

// Work storage of one solve for n nodes, allocated once and reused by every iteration.
// The elimination leaves U'_i = U_i, so the upper blocks are read from the input; each pivot
// D'_i is replaced by its inverse as soon as that is formed (the back substitution needs only
// the inverse, the same numbers a second inversion would give), and the right-hand side is
// eliminated together with the blocks, so no multiplier needs to be kept.
template <int N>
struct BlockWork {
  std::vector<double> pivots;  // D'_i, then D'_i^-1 (all but the last), N^2 n
  std::vector<double> rhs;     // y_i, N n
  explicit BlockWork(int n);
};

// What the caller guarantees about the off-diagonal blocks. kTransport: every L_i and U_i is
// zero (exactly 0.0) outside NodeLayout<N>::kTransportPattern, the pattern of the
// drift-diffusion Newton systems. The products then skip the known zeros; since the other
// factor of each skipped product is finite (an inverse, a multiplier or a solution component,
// all made finite), the result is the same, bit for bit, as the general elimination.
enum class BlockCoupling { kGeneral, kTransport };

// Solves the block-tridiagonal system; inputs are not modified. n >= 1.
template <int N>
void solveBlockTridiagonal(std::span<const double> lower, std::span<const double> diagonal,
                           std::span<const double> upper, std::span<const double> rhs, int n,
                           BlockWork<N>& work, std::span<double> solution, BlockCoupling coupling);

// The same solve with the diagonal blocks and the right-hand side as its work storage: on
// return they hold the eliminated pivots (their inverses, all but the last) and the eliminated
// right-hand side. The solution is the one solveBlockTridiagonal gives, bit for bit; the Newton
// iteration, which assembles both afresh every time, needs no storage of its own for the solve.
template <int N>
void solveBlockTridiagonalInPlace(std::span<const double> lower, std::span<double> diagonal,
                                  std::span<const double> upper, std::span<double> rhs, int n,
                                  std::span<double> solution, BlockCoupling coupling);

// The same elimination fed one block row at a time, in order i = 0, 1, .., n-1, so that an
// assembly can hand each row over as soon as it is formed and never store the lower blocks.
// The caller's storage: pivots (N^2 n; the eliminated pivots, then their inverses), upper
// (upperStorage(n, coupling) values: the upper blocks as given, only the 2N - 1 entries the
// transport pattern can make nonzero for kTransport) and y (N n; the eliminated right-hand
// side). The solution is the one solveBlockTridiagonal gives for the same rows, bit for bit.
// With kTransport, fullRows (n flags, or empty for none) marks the rows whose L_i and U_i may
// couple to every unknown of the neighbours (a layer boundary node's box terms): those rows
// are eliminated with the general products and their upper blocks kept whole (upperStorage
// holds room for that), all others as the pattern says.
template <int N>
class BlockElimination {
 public:
  static constexpr int kBlock = N * N;
  static std::size_t upperStorage(int n, BlockCoupling coupling);
  BlockElimination(std::span<double> pivots, std::span<double> upper, std::span<double> y, int n,
                   BlockCoupling coupling, std::span<const unsigned char> fullRows);
  // Row i: L_i (not read for i = 0), D_i, U_i (not read for i = n-1) and F_i. F_i may be y's
  // entry i itself, D_i pivot i and U_i upper entry i.
  void addRow(int i, std::span<const double, kBlock> lower,
              std::span<const double, kBlock> diagonal, std::span<const double, kBlock> upper,
              std::span<const double, N> rhs);
  // After row n-1: the solution (N n), which may be written over y itself.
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
