// SPDX-License-Identifier: MIT
// Complex block-tridiagonal elimination with real coupling blocks, complex at marked rows.
//
// Layout: node vectors (E0, Efn, Efp); blocks 3x3 row-major, rows (Poisson, electrons, holes),
// L_i, U_i real at [9i, 9i+9) of their arrays (or complex, one block per row), D_i complex.
// Forward elimination keeps only the inverse of each pivot D'_i = D_i - L_i D'_(i-1)^-1 U_(i-1)
// and eliminates the right-hand side with it, y_i = b_i - L_i D'_(i-1)^-1 y_(i-1); back
// substitution x_i = D'_i^-1 (y_i - U_i x_(i+1)).
#include "smallsignal/complex_blocks.h"

namespace pvstack {
namespace {

// out = R A for a real block R and a complex block A.
void couplingTimes(std::span<const double> r, const ComplexBlock& a, ComplexBlock& out) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + r[3 * row + k] * a[3 * k + col];
      out[3 * row + col] = sum;
    }
  }
}

// d -= A R for a complex block A and a real block R.
void subtractTimesCoupling(const ComplexBlock& a, std::span<const double> r, ComplexBlock& d) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + r[3 * k + col] * a[3 * row + k];
      d[3 * row + col] = d[3 * row + col] - sum;
    }
  }
}

// y -= R v for a real block and a complex vector.
void subtractCouplingTimesVector(std::span<const double> r, const ComplexVector& v,
                                 ComplexVector& y) {
  for (int row = 0; row < 3; ++row) {
    y[row] = y[row] - (r[3 * row] * v[0] + r[3 * row + 1] * v[1] + r[3 * row + 2] * v[2]);
  }
}

// The same three for a complex coupling block C.
void couplingTimes(const ComplexBlock& c, const ComplexBlock& a, ComplexBlock& out) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + c[3 * row + k] * a[3 * k + col];
      out[3 * row + col] = sum;
    }
  }
}

void subtractTimesCoupling(const ComplexBlock& a, const ComplexBlock& c, ComplexBlock& d) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      Complex sum;
      for (int k = 0; k < 3; ++k) sum = sum + c[3 * k + col] * a[3 * row + k];
      d[3 * row + col] = d[3 * row + col] - sum;
    }
  }
}

void subtractCouplingTimesVector(const ComplexBlock& c, const ComplexVector& v, ComplexVector& y) {
  for (int row = 0; row < 3; ++row) {
    y[row] = y[row] - (c[3 * row] * v[0] + c[3 * row + 1] * v[1] + c[3 * row + 2] * v[2]);
  }
}

// y -= A v for a complex block and vector (the elimination's multipliers).
void subtractBlockVector(const ComplexBlock& a, const ComplexVector& v, ComplexVector& y) {
  subtractCouplingTimesVector(a, v, y);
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

namespace {

// The one elimination: row i's L_i, U_i are complexLower[i], complexUpper[i] where complex(i)
// holds, the real blocks of lower, upper elsewhere. A complex block with zero imaginary parts
// gives the real block's numbers, bit for bit.
template <class IsComplex>
void eliminate(std::span<const double> lower, std::span<const ComplexBlock> diagonal,
               std::span<const double> upper, std::span<const ComplexVector> rhs, int n,
               ComplexBlockWork& work, std::span<ComplexVector> solution,
               const IsComplex& isComplex, std::span<const ComplexBlock> complexLower,
               std::span<const ComplexBlock> complexUpper) {
  const auto block = [](std::span<const double> blocks, int i) { return blocks.subspan(9 * i, 9); };
  invertComplexBlock(diagonal[0], work.inversePivots[0]);
  work.rhs[0] = rhs[0];
  ComplexBlock multiplier;
  ComplexBlock pivot;
  for (int i = 1; i < n; ++i) {
    // M_i = L_i D'_(i-1)^-1; D'_i = D_i - M_i U_(i-1); y_i = b_i - M_i y_(i-1).
    if (isComplex(i)) {
      couplingTimes(complexLower[i], work.inversePivots[i - 1], multiplier);
    } else {
      couplingTimes(block(lower, i), work.inversePivots[i - 1], multiplier);
    }
    pivot = diagonal[i];
    if (isComplex(i - 1)) {
      subtractTimesCoupling(multiplier, complexUpper[i - 1], pivot);
    } else {
      subtractTimesCoupling(multiplier, block(upper, i - 1), pivot);
    }
    invertComplexBlock(pivot, work.inversePivots[i]);
    work.rhs[i] = rhs[i];
    subtractBlockVector(multiplier, work.rhs[i - 1], work.rhs[i]);
  }
  solution[n - 1] = blockTimesVector(work.inversePivots[n - 1], work.rhs[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    ComplexVector r = work.rhs[i];
    if (isComplex(i)) {
      subtractCouplingTimesVector(complexUpper[i], solution[i + 1], r);
    } else {
      subtractCouplingTimesVector(block(upper, i), solution[i + 1], r);
    }
    solution[i] = blockTimesVector(work.inversePivots[i], r);
  }
}

}  // namespace

void solveComplexBlockTridiagonal(std::span<const double> lower,
                                  std::span<const ComplexBlock> diagonal,
                                  std::span<const double> upper, std::span<const ComplexVector> rhs,
                                  int n, ComplexBlockWork& work, std::span<ComplexVector> solution,
                                  std::span<const unsigned char> complexRows,
                                  std::span<const ComplexBlock> complexLower,
                                  std::span<const ComplexBlock> complexUpper) {
  const auto isComplex = [&](int i) {
    return !complexRows.empty() && complexRows[static_cast<std::size_t>(i)] != 0;
  };
  eliminate(lower, diagonal, upper, rhs, n, work, solution, isComplex, complexLower, complexUpper);
}

void solveComplexBlockTridiagonal(std::span<const ComplexBlock> lower,
                                  std::span<const ComplexBlock> diagonal,
                                  std::span<const ComplexBlock> upper,
                                  std::span<const ComplexVector> rhs, int n, ComplexBlockWork& work,
                                  std::span<ComplexVector> solution) {
  const auto isComplex = [](int) { return true; };
  eliminate({}, diagonal, {}, rhs, n, work, solution, isComplex, lower, upper);
}

}  // namespace pvstack
