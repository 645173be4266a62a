// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "solvers/coupled/node_layout.h"

// Block-tridiagonal solve of the small-signal systems (J + i w M) dx = b on the pattern of the
// coupled Newton systems: N unknowns and N equations per node in the order of NodeLayout<N>
// (E0, Efn, Efp and, for N = 4, the ion density; Poisson, electrons, holes, ions), N x N
// row-major blocks L_i, D_i, U_i stored at [N^2 i, N^2 i + N^2). One code serves every N; it is
// compiled for N = 3 and N = 4.
//
// The frequency enters only through the charge stored at each node, so the coupling blocks
// L_i and U_i stay real and only the diagonal blocks are complex, unless the stored charge of a
// node follows its neighbours' unknowns (a layer boundary node's half boxes, field-enhanced trap
// capture): then that row's coupling blocks are complex too. Complex numbers are a plain
// pair with the textbook product written out: std::complex's default product checks for
// infinities and NaNs on every call (a library call per multiplication), which would dominate
// a small block elimination.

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

template <int N>
using ComplexBlock = std::array<Complex, static_cast<std::size_t>(N* N)>;
template <int N>
using ComplexVector = std::array<Complex, static_cast<std::size_t>(N)>;

// Work storage of one solve for n nodes, allocated once and reused for every frequency: the
// inverted pivots (n blocks) and the eliminated right-hand side (n vectors).
template <int N>
struct ComplexBlockWork {
  std::vector<ComplexBlock<N>> inversePivots;
  std::vector<ComplexVector<N>> rhs;
  explicit ComplexBlockWork(int n);
};

// out = A^-1: N = 3 by the adjugate, other N by Gauss-Jordan with partial pivoting inside the
// block (largest |z|^2). A singular block gives non-finite entries (the caller's conservation
// check then fails); nothing is replaced here.
template <int N>
void invertComplexBlock(const ComplexBlock<N>& a, ComplexBlock<N>& out);

// Solves L_i x_(i-1) + D_i x_i + U_i x_(i+1) = b_i, i = 0..n-1 (n >= 1), with real lower and
// upper blocks (N^2 n doubles each; L_0 and U_(n-1) are not read), complex diagonal blocks and
// right-hand side; block elimination without pivoting, as the real Newton solve does. solution
// receives n vectors. Inputs are not modified. complexRows (n flags, or empty for none) marks
// the rows whose L_i and U_i are complex as well (a layer boundary node's charge storage reaches
// its neighbours' unknowns, or a node's trapped charge follows its neighbours' E0 through
// field-enhanced capture): those rows take L_i, U_i from complexLower, complexUpper (n blocks
// each, read only there; empty when complexRows is) instead of lower, upper. One elimination
// serves every mix of rows.
template <int N>
void solveComplexBlockTridiagonal(std::span<const double> lower,
                                  std::span<const ComplexBlock<N>> diagonal,
                                  std::span<const double> upper,
                                  std::span<const ComplexVector<N>> rhs, int n,
                                  ComplexBlockWork<N>& work, std::span<ComplexVector<N>> solution,
                                  std::span<const unsigned char> complexRows,
                                  std::span<const ComplexBlock<N>> complexLower,
                                  std::span<const ComplexBlock<N>> complexUpper);

// The same with every row's lower and upper blocks complex (n each; L_0 and U_(n-1) are not
// read). With blocks whose imaginary parts are 0 it gives the numbers of the real form, bit for
// bit.
template <int N>
void solveComplexBlockTridiagonal(std::span<const ComplexBlock<N>> lower,
                                  std::span<const ComplexBlock<N>> diagonal,
                                  std::span<const ComplexBlock<N>> upper,
                                  std::span<const ComplexVector<N>> rhs, int n,
                                  ComplexBlockWork<N>& work, std::span<ComplexVector<N>> solution);

}  // namespace pvstack
