// SPDX-License-Identifier: MIT
// Complex block-tridiagonal elimination with real coupling blocks, complex at marked rows.
//
// Layout: node vectors of N unknowns (E0, Efn, Efp[, ion density]); blocks N x N row-major,
// rows (Poisson, electrons, holes[, ions]), L_i, U_i real at [N^2 i, N^2 i + N^2) of their
// arrays (or complex, one block per row), D_i complex. Forward elimination keeps only the inverse
// of each pivot D'_i = D_i - L_i D'_(i-1)^-1 U_(i-1) and eliminates the right-hand side with it,
// y_i = b_i - L_i D'_(i-1)^-1 y_(i-1); back substitution x_i = D'_i^-1 (y_i - U_i x_(i+1)).
#include "smallsignal/complex_blocks.h"

#include <cstddef>
#include <utility>

namespace pvstack {
namespace {

constexpr std::size_t entry(int n, int r, int c) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(r) + static_cast<std::size_t>(c);
}

// out = R A for a real block R and a complex block A.
template <int N>
void couplingTimes(std::span<const double> r, const ComplexBlock<N>& a, ComplexBlock<N>& out) {
  for (int row = 0; row < N; ++row) {
    for (int col = 0; col < N; ++col) {
      Complex sum;
      for (int k = 0; k < N; ++k) sum = sum + r[entry(N, row, k)] * a[entry(N, k, col)];
      out[entry(N, row, col)] = sum;
    }
  }
}

// d -= A R for a complex block A and a real block R.
template <int N>
void subtractTimesCoupling(const ComplexBlock<N>& a, std::span<const double> r,
                           ComplexBlock<N>& d) {
  for (int row = 0; row < N; ++row) {
    for (int col = 0; col < N; ++col) {
      Complex sum;
      for (int k = 0; k < N; ++k) sum = sum + r[entry(N, k, col)] * a[entry(N, row, k)];
      d[entry(N, row, col)] = d[entry(N, row, col)] - sum;
    }
  }
}

// y -= R v for a real block and a complex vector, each row's sum begun with its first product.
template <int N>
void subtractCouplingTimesVector(std::span<const double> r, const ComplexVector<N>& v,
                                 ComplexVector<N>& y) {
  for (int row = 0; row < N; ++row) {
    Complex sum = r[entry(N, row, 0)] * v[0];
    for (int k = 1; k < N; ++k) sum = sum + r[entry(N, row, k)] * v[static_cast<std::size_t>(k)];
    y[static_cast<std::size_t>(row)] = y[static_cast<std::size_t>(row)] - sum;
  }
}

// The same three for a complex coupling block C.
template <int N>
void couplingTimes(const ComplexBlock<N>& c, const ComplexBlock<N>& a, ComplexBlock<N>& out) {
  for (int row = 0; row < N; ++row) {
    for (int col = 0; col < N; ++col) {
      Complex sum;
      for (int k = 0; k < N; ++k) sum = sum + c[entry(N, row, k)] * a[entry(N, k, col)];
      out[entry(N, row, col)] = sum;
    }
  }
}

template <int N>
void subtractTimesCoupling(const ComplexBlock<N>& a, const ComplexBlock<N>& c, ComplexBlock<N>& d) {
  for (int row = 0; row < N; ++row) {
    for (int col = 0; col < N; ++col) {
      Complex sum;
      for (int k = 0; k < N; ++k) sum = sum + c[entry(N, k, col)] * a[entry(N, row, k)];
      d[entry(N, row, col)] = d[entry(N, row, col)] - sum;
    }
  }
}

template <int N>
void subtractCouplingTimesVector(const ComplexBlock<N>& c, const ComplexVector<N>& v,
                                 ComplexVector<N>& y) {
  for (int row = 0; row < N; ++row) {
    Complex sum = c[entry(N, row, 0)] * v[0];
    for (int k = 1; k < N; ++k) sum = sum + c[entry(N, row, k)] * v[static_cast<std::size_t>(k)];
    y[static_cast<std::size_t>(row)] = y[static_cast<std::size_t>(row)] - sum;
  }
}

// y -= A v for a complex block and vector (the elimination's multipliers).
template <int N>
void subtractBlockVector(const ComplexBlock<N>& a, const ComplexVector<N>& v, ComplexVector<N>& y) {
  subtractCouplingTimesVector<N>(a, v, y);
}

template <int N>
ComplexVector<N> blockTimesVector(const ComplexBlock<N>& a, const ComplexVector<N>& v) {
  ComplexVector<N> out;
  for (int row = 0; row < N; ++row) {
    Complex sum = a[entry(N, row, 0)] * v[0];
    for (int k = 1; k < N; ++k) sum = sum + a[entry(N, row, k)] * v[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(row)] = sum;
  }
  return out;
}

// The 3x3 inverse by the adjugate.
void invertByAdjugate(const ComplexBlock<3>& a, ComplexBlock<3>& out) {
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

double squaredMagnitude(Complex z) { return z.re * z.re + z.im * z.im; }

// The inverse by Gauss-Jordan elimination of [A | I], each column's pivot the remaining entry of
// largest magnitude.
template <int N>
void invertByGaussJordan(const ComplexBlock<N>& a, ComplexBlock<N>& out) {
  ComplexBlock<N> m = a;
  ComplexBlock<N> inverse{};
  for (int r = 0; r < N; ++r) inverse[entry(N, r, r)] = Complex{1.0, 0.0};
  for (int col = 0; col < N; ++col) {
    int best = col;
    for (int r = col + 1; r < N; ++r) {
      if (squaredMagnitude(m[entry(N, r, col)]) > squaredMagnitude(m[entry(N, best, col)]))
        best = r;
    }
    if (best != col) {
      for (int c = 0; c < N; ++c) {
        std::swap(m[entry(N, best, c)], m[entry(N, col, c)]);
        std::swap(inverse[entry(N, best, c)], inverse[entry(N, col, c)]);
      }
    }
    const Complex scale = reciprocal(m[entry(N, col, col)]);
    for (int c = 0; c < N; ++c) {
      m[entry(N, col, c)] = m[entry(N, col, c)] * scale;
      inverse[entry(N, col, c)] = inverse[entry(N, col, c)] * scale;
    }
    for (int r = 0; r < N; ++r) {
      if (r == col) continue;
      const Complex factor = m[entry(N, r, col)];
      for (int c = 0; c < N; ++c) {
        m[entry(N, r, c)] = m[entry(N, r, c)] - factor * m[entry(N, col, c)];
        inverse[entry(N, r, c)] = inverse[entry(N, r, c)] - factor * inverse[entry(N, col, c)];
      }
    }
  }
  out = inverse;
}

}  // namespace

template <int N>
ComplexBlockWork<N>::ComplexBlockWork(int n) : inversePivots(n), rhs(n) {}

template <int N>
void invertComplexBlock(const ComplexBlock<N>& a, ComplexBlock<N>& out) {
  // The adjugate is the fastest form for three unknowns and fixes the bits of every analysis.
  if constexpr (N == 3) {
    invertByAdjugate(a, out);
  } else {
    invertByGaussJordan<N>(a, out);
  }
}

namespace {

// The one elimination: row i's L_i, U_i are complexLower[i], complexUpper[i] where complex(i)
// holds, the real blocks of lower, upper elsewhere. A complex block with zero imaginary parts
// gives the real block's numbers, bit for bit.
template <int N, class IsComplex>
void eliminate(std::span<const double> lower, std::span<const ComplexBlock<N>> diagonal,
               std::span<const double> upper, std::span<const ComplexVector<N>> rhs, int n,
               ComplexBlockWork<N>& work, std::span<ComplexVector<N>> solution,
               const IsComplex& isComplex, std::span<const ComplexBlock<N>> complexLower,
               std::span<const ComplexBlock<N>> complexUpper) {
  const auto block = [](std::span<const double> blocks, int i) {
    return blocks.subspan(static_cast<std::size_t>(N * N) * static_cast<std::size_t>(i),
                          static_cast<std::size_t>(N * N));
  };
  invertComplexBlock<N>(diagonal[0], work.inversePivots[0]);
  work.rhs[0] = rhs[0];
  ComplexBlock<N> multiplier;
  ComplexBlock<N> pivot;
  for (int i = 1; i < n; ++i) {
    // M_i = L_i D'_(i-1)^-1; D'_i = D_i - M_i U_(i-1); y_i = b_i - M_i y_(i-1).
    if (isComplex(i)) {
      couplingTimes<N>(complexLower[i], work.inversePivots[i - 1], multiplier);
    } else {
      couplingTimes<N>(block(lower, i), work.inversePivots[i - 1], multiplier);
    }
    pivot = diagonal[i];
    if (isComplex(i - 1)) {
      subtractTimesCoupling<N>(multiplier, complexUpper[i - 1], pivot);
    } else {
      subtractTimesCoupling<N>(multiplier, block(upper, i - 1), pivot);
    }
    invertComplexBlock<N>(pivot, work.inversePivots[i]);
    work.rhs[i] = rhs[i];
    subtractBlockVector<N>(multiplier, work.rhs[i - 1], work.rhs[i]);
  }
  solution[n - 1] = blockTimesVector<N>(work.inversePivots[n - 1], work.rhs[n - 1]);
  for (int i = n - 2; i >= 0; --i) {
    ComplexVector<N> r = work.rhs[i];
    if (isComplex(i)) {
      subtractCouplingTimesVector<N>(complexUpper[i], solution[i + 1], r);
    } else {
      subtractCouplingTimesVector<N>(block(upper, i), solution[i + 1], r);
    }
    solution[i] = blockTimesVector<N>(work.inversePivots[i], r);
  }
}

}  // namespace

template <int N>
void solveComplexBlockTridiagonal(std::span<const double> lower,
                                  std::span<const ComplexBlock<N>> diagonal,
                                  std::span<const double> upper,
                                  std::span<const ComplexVector<N>> rhs, int n,
                                  ComplexBlockWork<N>& work, std::span<ComplexVector<N>> solution,
                                  std::span<const unsigned char> complexRows,
                                  std::span<const ComplexBlock<N>> complexLower,
                                  std::span<const ComplexBlock<N>> complexUpper) {
  const auto isComplex = [&](int i) {
    return !complexRows.empty() && complexRows[static_cast<std::size_t>(i)] != 0;
  };
  eliminate<N>(lower, diagonal, upper, rhs, n, work, solution, isComplex, complexLower,
               complexUpper);
}

template <int N>
void solveComplexBlockTridiagonal(std::span<const ComplexBlock<N>> lower,
                                  std::span<const ComplexBlock<N>> diagonal,
                                  std::span<const ComplexBlock<N>> upper,
                                  std::span<const ComplexVector<N>> rhs, int n,
                                  ComplexBlockWork<N>& work, std::span<ComplexVector<N>> solution) {
  const auto isComplex = [](int) { return true; };
  eliminate<N>({}, diagonal, {}, rhs, n, work, solution, isComplex, lower, upper);
}

// The sizes the analyses use: three unknowns per node, and four with a mobile ion density.
#define PVSTACK_COMPLEX_BLOCKS_FOR(N)                                                            \
  template struct ComplexBlockWork<N>;                                                           \
  template void invertComplexBlock<N>(const ComplexBlock<N>&, ComplexBlock<N>&);                 \
  template void solveComplexBlockTridiagonal<N>(                                                 \
      std::span<const double>, std::span<const ComplexBlock<N>>, std::span<const double>,        \
      std::span<const ComplexVector<N>>, int, ComplexBlockWork<N>&, std::span<ComplexVector<N>>, \
      std::span<const unsigned char>, std::span<const ComplexBlock<N>>,                          \
      std::span<const ComplexBlock<N>>);                                                         \
  template void solveComplexBlockTridiagonal<N>(                                                 \
      std::span<const ComplexBlock<N>>, std::span<const ComplexBlock<N>>,                        \
      std::span<const ComplexBlock<N>>, std::span<const ComplexVector<N>>, int,                  \
      ComplexBlockWork<N>&, std::span<ComplexVector<N>>);

PVSTACK_COMPLEX_BLOCKS_FOR(3)
PVSTACK_COMPLEX_BLOCKS_FOR(4)

#undef PVSTACK_COMPLEX_BLOCKS_FOR

}  // namespace pvstack
