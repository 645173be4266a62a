// SPDX-License-Identifier: MIT
// Complex block-tridiagonal elimination with real coupling blocks.
//
// Layout: node vectors (E0, Efn, Efp); blocks 3x3 row-major, rows (Poisson, electrons, holes),
// L_i, U_i real at [9i, 9i+9) of their arrays, D_i complex. Forward elimination keeps only the
// inverse of each pivot D'_i = D_i - L_i D'_(i-1)^-1 U_(i-1) and eliminates the right-hand side
// with it, y_i = b_i - L_i D'_(i-1)^-1 y_(i-1); back substitution x_i = D'_i^-1 (y_i - U_i
// x_(i+1)).
#include "smallsignal/complex_blocks.h"

namespace pvstack {
namespace {

// out = R A for a real block R and a complex block A.
void realTimesComplex(std::span<const double> r, const ComplexBlock& a, ComplexBlock& out) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + r[3 * row + k] * a[3 * k + col];
      out[3 * row + col] = sum;
    }
  }
}

// d -= A R for a complex block A and a real block R.
void subtractComplexTimesReal(const ComplexBlock& a, std::span<const double> r, ComplexBlock& d) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + r[3 * k + col] * a[3 * row + k];
      d[3 * row + col] = d[3 * row + col] - sum;
    }
  }
}

// y -= A v for a complex block and vector.
void subtractBlockVector(const ComplexBlock& a, const ComplexVector& v, ComplexVector& y) {
  for (int row = 0; row < 3; ++row) {
    y[row] = y[row] - (a[3 * row] * v[0] + a[3 * row + 1] * v[1] + a[3 * row + 2] * v[2]);
  }
}

// y -= R v for a real block and a complex vector.
void subtractRealBlockVector(std::span<const double> r, const ComplexVector& v, ComplexVector& y) {
  for (int row = 0; row < 3; ++row) {
    y[row] = y[row] - (r[3 * row] * v[0] + r[3 * row + 1] * v[1] + r[3 * row + 2] * v[2]);
  }
}

// out = A B for complex blocks.
void complexTimesComplex(const ComplexBlock& a, const ComplexBlock& b, ComplexBlock& out) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + a[3 * row + k] * b[3 * k + col];
      out[3 * row + col] = sum;
    }
  }
}

// d -= A B for complex blocks.
void subtractComplexTimesComplex(const ComplexBlock& a, const ComplexBlock& b, ComplexBlock& d) {
  ComplexBlock product;
  complexTimesComplex(a, b, product);
  for (int k = 0; k < 9; ++k) d[k] = d[k] - product[k];
}

ComplexVector blockTimesVector(const ComplexBlock& a, const ComplexVector& v) {
  ComplexVector out;
  for (int row = 0; row < 3; ++row) {
    out[row] = a[3 * row] * v[0] + a[3 * row + 1] * v[1] + a[3 * row + 2] * v[2];
  }
  return out;
}

}  // namespace

ComplexBlockWork::ComplexBlockWork(int n) : inversePivots(n), rhs(n) {}

void invertComplexBlock(const ComplexBlock& a, ComplexBlock& out) {
  const Complex c0 = a[4] * a[8] - a[7] * a[5];
  const Complex c1 = a[6] * a[5] - a[3] * a[8];
  const Complex c2 = a[3] * a[7] - a[6] * a[4];
  const Complex inverseDet = reciprocal(a[0] * c0 + a[1] * c1 + a[2] * c2);
  out[0] = c0 * inverseDet;
  out[1] = (a[7] * a[2] - a[1] * a[8]) * inverseDet;
  out[2] = (a[1] * a[5] - a[2] * a[4]) * inverseDet;
  out[3] = c1 * inverseDet;
  out[4] = (a[0] * a[8] - a[6] * a[2]) * inverseDet;
  out[5] = (a[3] * a[2] - a[0] * a[5]) * inverseDet;
  out[6] = c2 * inverseDet;
  out[7] = (a[6] * a[1] - a[7] * a[0]) * inverseDet;
  out[8] = (a[4] * a[0] - a[3] * a[1]) * inverseDet;
}

void solveComplexBlockTridiagonal(std::span<const double> lower,
                                  std::span<const ComplexBlock> diagonal,
                                  std::span<const double> upper, std::span<const ComplexVector> rhs,
                                  int n, ComplexBlockWork& work, std::span<ComplexVector> solution,
                                  std::span<const unsigned char> fullRows,
                                  std::span<const ComplexBlock> complexLower,
                                  std::span<const ComplexBlock> complexUpper) {
  auto block = [](std::span<const double> blocks, int i) { return blocks.subspan(9 * i, 9); };
  const auto full = [&](int i) {
    return !fullRows.empty() && fullRows[static_cast<std::size_t>(i)] != 0;
  };
  invertComplexBlock(diagonal[0], work.inversePivots[0]);
  work.rhs[0] = rhs[0];
  ComplexBlock multiplier;
  ComplexBlock pivot;
  for (int i = 1; i < n; ++i) {
    // M_i = L_i D'_(i-1)^-1; D'_i = D_i - M_i U_(i-1); y_i = b_i - M_i y_(i-1).
    if (full(i)) {
      complexTimesComplex(complexLower[i], work.inversePivots[i - 1], multiplier);
    } else {
      realTimesComplex(block(lower, i), work.inversePivots[i - 1], multiplier);
    }
    pivot = diagonal[i];
    if (full(i - 1)) {
      subtractComplexTimesComplex(multiplier, complexUpper[i - 1], pivot);
    } else {
      subtractComplexTimesReal(multiplier, block(upper, i - 1), pivot);
    }
    invertComplexBlock(pivot, work.inversePivots[i]);
    work.rhs[i] = rhs[i];
    subtractBlockVector(multiplier, work.rhs[i - 1], work.rhs[i]);
  }
  solution[n - 1] = blockTimesVector(work.inversePivots[n - 1], work.rhs[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    ComplexVector r = work.rhs[i];
    if (full(i)) {
      subtractBlockVector(complexUpper[i], solution[i + 1], r);
    } else {
      subtractRealBlockVector(block(upper, i), solution[i + 1], r);
    }
    solution[i] = blockTimesVector(work.inversePivots[i], r);
  }
}

}  // namespace pvstack
