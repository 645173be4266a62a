// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <span>
#include <vector>

// Block-tridiagonal solve of the small-signal systems (J + i w M) dx = b on the pattern of the
// coupled Newton systems: three unknowns per node (E0, Efn, Efp), three equations per node
// (Poisson, electrons, holes), 3x3 row-major blocks L_i, D_i, U_i stored at [9i, 9i+9).
//
// The frequency enters only through the charge stored at each node, so the coupling blocks
// L_i and U_i stay real and only the diagonal blocks are complex, unless the stored charge of a
// node follows its neighbours' unknowns (a layer boundary node's half boxes, field-enhanced trap
// capture): then that row's coupling blocks are complex too. Complex numbers are a plain
// pair with the textbook product written out: std::complex's default product checks for
// infinities and NaNs on every call (a library call per multiplication), which would dominate
// a 3x3 block elimination.

namespace pvstack {

struct Complex {
  double re = 0.0;
  double im = 0.0;
};

inline Complex operator+(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex operator-(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex operator*(Complex a, Complex b) {
  return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex operator*(double a, Complex b) { return {a * b.re, a * b.im}; }
// 1/z by the conjugate over |z|^2 (the operands here are scaled pivots, far from overflow).
inline Complex reciprocal(Complex z) {
  const double m = z.re * z.re + z.im * z.im;
  return {z.re / m, -z.im / m};
}

using ComplexBlock = std::array<Complex, 9>;
using ComplexVector = std::array<Complex, 3>;

// Work storage of one solve for n nodes, allocated once and reused for every frequency: the
// inverted pivots (n blocks) and the eliminated right-hand side (n vectors).
struct ComplexBlockWork {
  std::vector<ComplexBlock> inversePivots;
  std::vector<ComplexVector> rhs;
  explicit ComplexBlockWork(int n);
};

// out = A^-1 by the adjugate. A singular block gives non-finite entries (the caller's
// conservation check then fails); nothing is replaced here.
void invertComplexBlock(const ComplexBlock& a, ComplexBlock& out);

// Solves L_i x_(i-1) + D_i x_i + U_i x_(i+1) = b_i, i = 0..n-1 (n >= 1), with real lower and
// upper blocks (9n doubles each; L_0 and U_(n-1) are not read), complex diagonal blocks and
// right-hand side; block elimination without pivoting, as the real Newton solve does. solution
// receives n vectors. Inputs are not modified. complexRows (n flags, or empty for none) marks
// the rows whose L_i and U_i are complex as well (a layer boundary node's charge storage reaches
// its neighbours' unknowns, or a node's trapped charge follows its neighbours' E0 through
// field-enhanced capture): those rows take L_i, U_i from complexLower, complexUpper (n blocks
// each, read only there) instead of lower, upper. One elimination serves every mix of rows.
void solveComplexBlockTridiagonal(std::span<const double> lower,
                                  std::span<const ComplexBlock> diagonal,
                                  std::span<const double> upper, std::span<const ComplexVector> rhs,
                                  int n, ComplexBlockWork& work, std::span<ComplexVector> solution,
                                  std::span<const unsigned char> complexRows = {},
                                  std::span<const ComplexBlock> complexLower = {},
                                  std::span<const ComplexBlock> complexUpper = {});

// The same with every row's lower and upper blocks complex (n each; L_0 and U_(n-1) are not
// read). With blocks whose imaginary parts are 0 it gives the numbers of the real form, bit for
// bit.
void solveComplexBlockTridiagonal(std::span<const ComplexBlock> lower,
                                  std::span<const ComplexBlock> diagonal,
                                  std::span<const ComplexBlock> upper,
                                  std::span<const ComplexVector> rhs, int n, ComplexBlockWork& work,
                                  std::span<ComplexVector> solution);

}  // namespace pvstack
