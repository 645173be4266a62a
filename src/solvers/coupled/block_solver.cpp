// SPDX-License-Identifier: MIT
#include "solvers/coupled/block_solver.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <utility>

namespace pvstack {

namespace {

// Stand-in for an infinity or NaN in an inverse, a product or a solution component: finite,
// so the Newton step limit can cut it, yet large enough to show the breakdown.
constexpr double kNonFiniteReplacement = 1e300;
// Determinant used in place of an exactly zero one (3x3), and pivot used in place of an exactly
// zero one (Gauss-Jordan): the block is inverted as if it were barely regular, which turns a
// division by zero into a large but finite multiple.
constexpr double kSingularPivotDeterminant = 1e-12;

double finiteOrReplacement(double value) {
  return std::isfinite(value) ? value : kNonFiniteReplacement;
}

// Replaces the non-finite entries of v[0..count) by the stand-in. The common case, all
// finite, costs one test: x - x is 0 for every finite x and NaN for an infinity or a NaN, so the
// sum of those differences is 0 exactly when all are finite.
template <std::size_t count>
void makeFinite(double* v) {
  double probe = 0.0;
  for (std::size_t k = 0; k < count; ++k) probe += v[k] - v[k];
  if (probe == 0.0) return;
  for (std::size_t k = 0; k < count; ++k) v[k] = finiteOrReplacement(v[k]);
}

template <int N>
using ConstBlock = std::span<const double, static_cast<std::size_t>(N* N)>;
template <int N>
using MutableBlock = std::span<double, static_cast<std::size_t>(N* N)>;
template <int N>
using ConstNodeVector = std::span<const double, static_cast<std::size_t>(N)>;
template <int N>
using MutableNodeVector = std::span<double, static_cast<std::size_t>(N)>;
template <int N>
using Block = std::array<double, static_cast<std::size_t>(N* N)>;
template <int N>
using NodeVector = std::array<double, static_cast<std::size_t>(N)>;

constexpr std::size_t entry(int n, int r, int c) {
  return static_cast<std::size_t>(n) * static_cast<std::size_t>(r) + static_cast<std::size_t>(c);
}

// multiplyBlockVector, inlined into the elimination and the back substitution.
template <int N>
inline void blockTimesVector(ConstBlock<N> a, ConstNodeVector<N> v, MutableNodeVector<N> out) {
  for (int r = 0; r < N; ++r) {
    double sum = 0.0;
    for (int k = 0; k < N; ++k) sum += a[entry(N, r, k)] * v[static_cast<std::size_t>(k)];
    out[static_cast<std::size_t>(r)] = sum;
  }
  makeFinite<static_cast<std::size_t>(N)>(out.data());
}

template <int N>
std::size_t blockOffset(int i) {
  return static_cast<std::size_t>(N * N) * static_cast<std::size_t>(i);
}
template <int N>
std::size_t vectorOffset(int i) {
  return static_cast<std::size_t>(N) * static_cast<std::size_t>(i);
}

template <int N>
ConstBlock<N> blockAt(std::span<const double> blocks, int i) {
  return blocks.subspan(blockOffset<N>(i)).template first<static_cast<std::size_t>(N * N)>();
}
template <int N>
MutableBlock<N> blockAt(std::span<double> blocks, int i) {
  return blocks.subspan(blockOffset<N>(i)).template first<static_cast<std::size_t>(N * N)>();
}
template <int N>
ConstNodeVector<N> vectorAt(std::span<const double> vectors, int i) {
  return vectors.subspan(vectorOffset<N>(i)).template first<static_cast<std::size_t>(N)>();
}
template <int N>
MutableNodeVector<N> vectorAt(std::span<double> vectors, int i) {
  return vectors.subspan(vectorOffset<N>(i)).template first<static_cast<std::size_t>(N)>();
}

template <int N>
void copyBlock(ConstBlock<N> from, MutableBlock<N> to) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(N * N); ++k) to[k] = from[k];
}

// Where the transport pattern's entries sit: their block indices in ascending order (for N = 3
// (0,0), (1,0), (1,1), (2,0), (2,2)), the place of each block entry among them (-1 outside),
// and the block indices of the entries outside it, also ascending.
template <int N>
struct PatternIndex {
  static constexpr int kCount = NodeLayout<N>::kPatternCount;
  static constexpr int kOffCount = N * N - kCount;
  std::array<std::size_t, static_cast<std::size_t>(kCount)> entries{};
  std::array<std::size_t, static_cast<std::size_t>(kOffCount)> offEntries{};
  std::array<int, static_cast<std::size_t>(N* N)> place{};
};

template <int N>
constexpr PatternIndex<N> makePatternIndex() {
  PatternIndex<N> p{};
  std::size_t in = 0;
  std::size_t off = 0;
  for (std::size_t k = 0; k < static_cast<std::size_t>(N * N); ++k) {
    if (NodeLayout<N>::kTransportPattern[k]) {
      p.place[k] = static_cast<int>(in);
      p.entries[in++] = k;
    } else {
      p.place[k] = -1;
      p.offEntries[off++] = k;
    }
  }
  return p;
}

template <int N>
constexpr PatternIndex<N> kPattern = makePatternIndex<N>();

template <int N>
constexpr bool inPattern(int r, int c) {
  return NodeLayout<N>::kTransportPattern[entry(N, r, c)];
}

// The products with an off-diagonal block of the transport pattern, summed in the order of the
// general products with the zero terms left out.
// out = L B for L of the pattern and a finite B.
template <int N>
[[gnu::always_inline]] inline void multiplyPatternLeft(ConstBlock<N> l, ConstBlock<N> b,
                                                       MutableBlock<N> out) {
  for (int c = 0; c < N; ++c) {
    for (int r = 0; r < N; ++r) {
      double sum = 0.0;
      for (int k = 0; k < N; ++k) {
        if (inPattern<N>(r, k)) sum += l[entry(N, r, k)] * b[entry(N, k, c)];
      }
      out[entry(N, r, c)] = sum;
    }
  }
  makeFinite<static_cast<std::size_t>(N * N)>(out.data());
}

// The entries of an upper block that the transport pattern leaves nonzero, in the order of
// PatternIndex: all that the row-by-row elimination keeps of U_i in that pattern.
template <int N>
struct PatternEntries {
  std::array<double, static_cast<std::size_t>(NodeLayout<N>::kPatternCount)> u;
  // Entry (r, c), which must lie in the pattern.
  [[gnu::always_inline]] double at(int r, int c) const {
    return u[static_cast<std::size_t>(kPattern<N>.place[entry(N, r, c)])];
  }
};

template <int N>
[[gnu::always_inline]] inline PatternEntries<N> patternEntries(ConstBlock<N> u) {
  PatternEntries<N> p;
  for (std::size_t k = 0; k < p.u.size(); ++k) p.u[k] = u[kPattern<N>.entries[k]];
  return p;
}

// U_i of the pattern as the row-by-row elimination keeps it: 2N - 1 entries per block.
template <int N>
[[gnu::always_inline]] inline PatternEntries<N> keptPatternAt(std::span<const double> kept, int i) {
  PatternEntries<N> p;
  const double* u = kept.data() + p.u.size() * static_cast<std::size_t>(i);
  for (std::size_t k = 0; k < p.u.size(); ++k) p.u[k] = u[k];
  return p;
}

// out = M U for a finite M and U of the pattern.
template <int N>
[[gnu::always_inline]] inline void multiplyPatternRight(ConstBlock<N> m, const PatternEntries<N>& u,
                                                        MutableBlock<N> out) {
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      double sum = 0.0;
      for (int k = 0; k < N; ++k) {
        if (inPattern<N>(k, c)) sum += m[entry(N, r, k)] * u.at(k, c);
      }
      out[entry(N, r, c)] = sum;
    }
  }
  makeFinite<static_cast<std::size_t>(N * N)>(out.data());
}

// out = U v for U of the pattern and a finite v.
template <int N>
[[gnu::always_inline]] inline void multiplyPatternVector(const PatternEntries<N>& u,
                                                         ConstNodeVector<N> v,
                                                         MutableNodeVector<N> out) {
  for (int r = 0; r < N; ++r) {
    double sum = 0.0;
    for (int k = 0; k < N; ++k) {
      if (inPattern<N>(r, k)) sum += u.at(r, k) * v[static_cast<std::size_t>(k)];
    }
    out[static_cast<std::size_t>(r)] = sum;
  }
  makeFinite<static_cast<std::size_t>(N)>(out.data());
}

template <int N>
[[gnu::always_inline]] inline void generalProduct(ConstBlock<N> a, ConstBlock<N> b,
                                                  MutableBlock<N> out) {
  for (int r = 0; r < N; ++r) {
    for (int c = 0; c < N; ++c) {
      double sum = 0.0;
      for (int k = 0; k < N; ++k) sum += a[entry(N, r, k)] * b[entry(N, k, c)];
      out[entry(N, r, c)] = sum;
    }
  }
  makeFinite<static_cast<std::size_t>(N * N)>(out.data());
}

// The products with U_(i-1) in the elimination and with U_i in the back substitution, for an
// upper block held whole (either coupling) or as its pattern entries (the transport pattern).
template <int N>
[[gnu::always_inline]] inline void multiplyUpper(ConstBlock<N> m, ConstBlock<N> u,
                                                 MutableBlock<N> out, BlockCoupling coupling) {
  if (coupling == BlockCoupling::kTransport) {
    multiplyPatternRight<N>(m, patternEntries<N>(u), out);
  } else {
    multiplyBlocks<N>(m, u, out);
  }
}

template <int N>
[[gnu::always_inline]] inline void multiplyUpper(ConstBlock<N> m, const PatternEntries<N>& u,
                                                 MutableBlock<N> out, BlockCoupling) {
  multiplyPatternRight<N>(m, u, out);
}

// An upper block held whole although the elimination runs on the transport pattern: that of a
// row the caller marked as coupling fully to its neighbours.
template <int N>
struct FullUpper {
  Block<N> block;
};

template <int N>
[[gnu::always_inline]] inline void multiplyUpper(ConstBlock<N> m, const FullUpper<N>& u,
                                                 MutableBlock<N> out, BlockCoupling) {
  multiplyBlocks<N>(m, u.block, out);
}

template <int N>
[[gnu::always_inline]] inline void upperTimesVector(const FullUpper<N>& u, ConstNodeVector<N> v,
                                                    MutableNodeVector<N> out, BlockCoupling) {
  blockTimesVector<N>(u.block, v, out);
}

template <int N>
[[gnu::always_inline]] inline void upperTimesVector(ConstBlock<N> u, ConstNodeVector<N> v,
                                                    MutableNodeVector<N> out,
                                                    BlockCoupling coupling) {
  if (coupling == BlockCoupling::kTransport) {
    multiplyPatternVector<N>(patternEntries<N>(u), v, out);
  } else {
    blockTimesVector<N>(u, v, out);
  }
}

template <int N>
[[gnu::always_inline]] inline void upperTimesVector(const PatternEntries<N>& u,
                                                    ConstNodeVector<N> v, MutableNodeVector<N> out,
                                                    BlockCoupling) {
  multiplyPatternVector<N>(u, v, out);
}

// Step i >= 1 of the forward elimination: M_i = L_i P^-1 with P = D'_(i-1), D'_i = D_i - M_i
// U_(i-1), y_i = F_i - M_i y_(i-1). The previous pivot is overwritten by its inverse once that is
// formed. D'_i may be D_i itself and y_i F_i itself (the solve in place): every entry is read
// before, or in the same entry-by-entry step as, it is overwritten.
template <int N, class Upper>
[[gnu::always_inline]] inline void eliminationStep(
    ConstBlock<N> lower, ConstBlock<N> diagonal, const Upper& previousUpper, ConstNodeVector<N> rhs,
    MutableBlock<N> previousPivot, MutableBlock<N> pivot, ConstNodeVector<N> previousY,
    MutableNodeVector<N> y, BlockCoupling coupling) {
  // Every entry of these is written before it is read.
  Block<N> pivotInverse;
  Block<N> m;
  Block<N> product;
  NodeVector<N> my;
  invertBlock<N>(previousPivot, pivotInverse);
  copyBlock<N>(pivotInverse, previousPivot);
  if (coupling == BlockCoupling::kTransport) {
    multiplyPatternLeft<N>(lower, pivotInverse, m);
  } else {
    multiplyBlocks<N>(lower, pivotInverse, m);
  }
  multiplyUpper<N>(m, previousUpper, product, coupling);
  subtractBlocks<N>(diagonal, product, pivot);
  blockTimesVector<N>(m, previousY, my);
  for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) y[k] = rhs[k] - my[k];
}

// Forward elimination of the blocks and the right-hand side: D'_0 = D_0, y_0 = F_0, then the
// steps above (U'_i = U_i is read from the input). pivots may be the diagonal and y the
// right-hand side themselves.
template <int N>
void eliminate(std::span<const double> lower, std::span<const double> diagonal,
               std::span<const double> upper, std::span<const double> rhs, int n,
               std::span<double> pivots, std::span<double> y, BlockCoupling coupling) {
  copyBlock<N>(blockAt<N>(diagonal, 0), blockAt<N>(pivots, 0));
  for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) y[k] = rhs[k];
  for (int i = 1; i < n; ++i) {
    eliminationStep<N>(blockAt<N>(lower, i), blockAt<N>(diagonal, i), blockAt<N>(upper, i - 1),
                       vectorAt<N>(rhs, i), blockAt<N>(pivots, i - 1), blockAt<N>(pivots, i),
                       vectorAt<N>(std::span<const double>(y), i - 1), vectorAt<N>(y, i), coupling);
  }
}

// Back substitution: x_(n-1) = D'_(n-1)^-1 y_(n-1), x_i = D'_i^-1 (y_i - U_i x_(i+1)), with
// every component of x_i made finite; the inverses of all but the last pivot are stored, and
// upperTimes(i, v, out) forms U_i v. The solution may be y itself: y_i is read before x_i is
// written.
template <int N, class UpperTimes>
void substituteBackWithProducts(const UpperTimes& upperTimes, int n,
                                std::span<const double> inverses, std::span<const double> y,
                                std::span<double> solution) {
  Block<N> pivotInverse{};
  NodeVector<N> product{};
  NodeVector<N> r{};
  invertBlock<N>(blockAt<N>(inverses, n - 1), pivotInverse);
  const ConstNodeVector<N> lastY = vectorAt<N>(y, n - 1);
  for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) r[k] = lastY[k];
  blockTimesVector<N>(pivotInverse, r, vectorAt<N>(solution, n - 1));
  for (int i = n - 2; i >= 0; --i) {
    const ConstNodeVector<N> next = vectorAt<N>(std::span<const double>(solution), i + 1);
    upperTimes(i, next, MutableNodeVector<N>(product));
    const ConstNodeVector<N> yi = vectorAt<N>(y, i);
    for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) r[k] = yi[k] - product[k];
    const MutableNodeVector<N> xi = vectorAt<N>(solution, i);
    // The product replaces every non-finite component already: x_i is finite on return.
    blockTimesVector<N>(blockAt<N>(inverses, i), r, xi);
  }
}

template <int N, class UpperAt>
void substituteBackWith(const UpperAt& upperAt, int n, std::span<const double> inverses,
                        std::span<const double> y, std::span<double> solution,
                        BlockCoupling coupling) {
  substituteBackWithProducts<N>(
      [&](int i, ConstNodeVector<N> v, MutableNodeVector<N> out) {
        upperTimesVector<N>(upperAt(i), v, out, coupling);
      },
      n, inverses, y, solution);
}

template <int N>
void substituteBack(std::span<const double> upper, int n, std::span<const double> inverses,
                    std::span<const double> y, std::span<double> solution, BlockCoupling coupling) {
  substituteBackWith<N>([&](int i) { return blockAt<N>(upper, i); }, n, inverses, y, solution,
                        coupling);
}

// The 3x3 inverse by the adjugate.
void invertByAdjugate(std::span<const double, 9> a, std::span<double, 9> out) {
  double det = a[0] * (a[4] * a[8] - a[7] * a[5]) - a[1] * (a[3] * a[8] - a[6] * a[5]) +
               a[2] * (a[7] * a[3] - a[6] * a[4]);
  // An exactly singular pivot is regularised; a NaN determinant compares unequal and stays.
  if (det == 0.0) det = kSingularPivotDeterminant;
  // The nine divisions by det are the cost of the inversion; they run two at a time in the
  // lanes of a vector, each lane the same IEEE division as a scalar one.
  using Pair = double __attribute__((vector_size(16)));
  const Pair dets = {det, det};
  const Pair q01 = Pair{a[4] * a[8] - a[7] * a[5], a[7] * a[2] - a[1] * a[8]} / dets;
  const Pair q23 = Pair{a[1] * a[5] - a[2] * a[4], a[6] * a[5] - a[3] * a[8]} / dets;
  const Pair q45 = Pair{a[0] * a[8] - a[6] * a[2], a[3] * a[2] - a[0] * a[5]} / dets;
  const Pair q67 = Pair{a[7] * a[3] - a[6] * a[4], a[6] * a[1] - a[7] * a[0]} / dets;
  out[0] = q01[0];
  out[1] = q01[1];
  out[2] = q23[0];
  out[3] = q23[1];
  out[4] = q45[0];
  out[5] = q45[1];
  out[6] = q67[0];
  out[7] = q67[1];
  out[8] = (a[4] * a[0] - a[3] * a[1]) / det;
  makeFinite<9>(out.data());
}

// The inverse by Gauss-Jordan elimination of [A | I] with partial pivoting (the largest
// remaining entry of each column; a NaN never wins, so its column keeps its own row).
template <int N>
void invertByGaussJordan(ConstBlock<N> a, MutableBlock<N> out) {
  Block<N> m;
  Block<N> inverse{};
  for (std::size_t k = 0; k < m.size(); ++k) m[k] = a[k];
  for (int r = 0; r < N; ++r) inverse[entry(N, r, r)] = 1.0;
  for (int col = 0; col < N; ++col) {
    int best = col;
    for (int r = col + 1; r < N; ++r) {
      if (std::abs(m[entry(N, r, col)]) > std::abs(m[entry(N, best, col)])) best = r;
    }
    if (best != col) {
      for (int c = 0; c < N; ++c) {
        std::swap(m[entry(N, best, c)], m[entry(N, col, c)]);
        std::swap(inverse[entry(N, best, c)], inverse[entry(N, col, c)]);
      }
    }
    // Every candidate is exactly 0: the block is singular and is regularised here.
    double pivot = m[entry(N, col, col)];
    if (pivot == 0.0) pivot = kSingularPivotDeterminant;
    for (int c = 0; c < N; ++c) {
      m[entry(N, col, c)] /= pivot;
      inverse[entry(N, col, c)] /= pivot;
    }
    for (int r = 0; r < N; ++r) {
      if (r == col) continue;
      const double factor = m[entry(N, r, col)];
      for (int c = 0; c < N; ++c) {
        m[entry(N, r, c)] -= factor * m[entry(N, col, c)];
        inverse[entry(N, r, c)] -= factor * inverse[entry(N, col, c)];
      }
    }
  }
  for (std::size_t k = 0; k < inverse.size(); ++k) out[k] = inverse[k];
  makeFinite<static_cast<std::size_t>(N * N)>(out.data());
}

}  // namespace

template <int N>
void invertBlock(std::span<const double, N * N> a, std::span<double, N * N> out) {
  // The adjugate is the fastest form for three unknowns; its expressions fix the bits of every
  // coupled solve, so they stay as they are.
  if constexpr (N == 3) {
    invertByAdjugate(a, out);
  } else {
    invertByGaussJordan<N>(a, out);
  }
}

template <int N>
void multiplyBlocks(std::span<const double, N * N> a, std::span<const double, N * N> b,
                    std::span<double, N * N> out) {
  generalProduct<N>(a, b, out);
}

template <int N>
void multiplyBlockVector(std::span<const double, N * N> a, std::span<const double, N> v,
                         std::span<double, N> out) {
  blockTimesVector<N>(a, v, out);
}

template <int N>
void subtractBlocks(std::span<const double, N * N> a, std::span<const double, N * N> b,
                    std::span<double, N * N> out) {
  for (std::size_t k = 0; k < static_cast<std::size_t>(N * N); ++k) out[k] = a[k] - b[k];
}

template <int N>
BlockWork<N>::BlockWork(int n)
    : pivots(static_cast<std::size_t>(N * N) * static_cast<std::size_t>(n)),
      rhs(static_cast<std::size_t>(N) * static_cast<std::size_t>(n)) {}

template <int N>
void solveBlockTridiagonal(std::span<const double> lower, std::span<const double> diagonal,
                           std::span<const double> upper, std::span<const double> rhs, int n,
                           BlockWork<N>& work, std::span<double> solution, BlockCoupling coupling) {
  [[maybe_unused]] const std::size_t blocks = blockOffset<N>(n);
  [[maybe_unused]] const std::size_t vectors = vectorOffset<N>(n);
  assert(n >= 1 && lower.size() >= blocks && diagonal.size() >= blocks && upper.size() >= blocks &&
         rhs.size() >= vectors && solution.size() >= vectors);
  assert(work.pivots.size() >= blocks && work.rhs.size() >= vectors);
  eliminate<N>(lower, diagonal, upper, rhs, n, work.pivots, work.rhs, coupling);
  substituteBack<N>(upper, n, work.pivots, work.rhs, solution, coupling);
}

template <int N>
void solveBlockTridiagonalInPlace(std::span<const double> lower, std::span<double> diagonal,
                                  std::span<const double> upper, std::span<double> rhs, int n,
                                  std::span<double> solution, BlockCoupling coupling) {
  assert(n >= 1 && lower.size() >= blockOffset<N>(n) && diagonal.size() >= blockOffset<N>(n) &&
         upper.size() >= blockOffset<N>(n) && rhs.size() >= vectorOffset<N>(n) &&
         solution.size() >= vectorOffset<N>(n));
  eliminate<N>(lower, diagonal, upper, rhs, n, diagonal, rhs, coupling);
  substituteBack<N>(upper, n, diagonal, rhs, solution, coupling);
}

namespace {

// The entries of an upper block outside the transport pattern are kept for the rows marked
// full after the pattern entries of all rows.
template <int N>
std::size_t offPatternOffset(int n, int i) {
  return static_cast<std::size_t>(PatternIndex<N>::kCount) * static_cast<std::size_t>(n) +
         static_cast<std::size_t>(PatternIndex<N>::kOffCount) * static_cast<std::size_t>(i);
}

// U_i of a full row of the transport elimination, from its pattern and off-pattern entries.
template <int N>
FullUpper<N> keptFullUpperAt(std::span<const double> kept, int n, int i) {
  FullUpper<N> u{};
  const PatternEntries<N> p = keptPatternAt<N>(kept, i);
  for (std::size_t k = 0; k < p.u.size(); ++k) u.block[kPattern<N>.entries[k]] = p.u[k];
  const std::size_t at = offPatternOffset<N>(n, i);
  for (std::size_t k = 0; k < kPattern<N>.offEntries.size(); ++k)
    u.block[kPattern<N>.offEntries[k]] = kept[at + k];
  return u;
}

}  // namespace

template <int N>
std::size_t BlockElimination<N>::upperStorage(int n, BlockCoupling coupling) {
  const std::size_t perNode =
      coupling == BlockCoupling::kTransport
          ? static_cast<std::size_t>(PatternIndex<N>::kCount + PatternIndex<N>::kOffCount)
          : static_cast<std::size_t>(N * N);
  return perNode * static_cast<std::size_t>(n);
}

template <int N>
BlockElimination<N>::BlockElimination(std::span<double> pivots, std::span<double> upper,
                                      std::span<double> y, int n, BlockCoupling coupling,
                                      std::span<const unsigned char> fullRows)
    : pivots_(pivots), upper_(upper), y_(y), n_(n), coupling_(coupling), fullRows_(fullRows) {
  assert(n >= 1 && pivots.size() >= blockOffset<N>(n) &&
         upper.size() >= upperStorage(n, coupling) && y.size() >= vectorOffset<N>(n));
  assert(fullRows.empty() || fullRows.size() >= static_cast<std::size_t>(n));
}

template <int N>
bool BlockElimination<N>::fullRow(int i) const {
  return !fullRows_.empty() && fullRows_[static_cast<std::size_t>(i)] != 0;
}

template <int N>
void BlockElimination<N>::addRow(int i, std::span<const double, kBlock> lower,
                                 std::span<const double, kBlock> diagonal,
                                 std::span<const double, kBlock> upper,
                                 std::span<const double, N> rhs) {
  assert(i == rows_ && i < n_);
  const std::span<const double> y(y_);
  if (i == 0) {
    copyBlock<N>(diagonal, blockAt<N>(pivots_, 0));
    for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) y_[k] = rhs[k];
  } else if (coupling_ == BlockCoupling::kTransport && (fullRow(i) || fullRow(i - 1))) {
    // A full row's lower block couples to every unknown of node i-1; the row before a full row
    // hands on its whole upper block.
    const BlockCoupling lowerCoupling = fullRow(i) ? BlockCoupling::kGeneral : coupling_;
    if (fullRow(i - 1)) {
      eliminationStep<N>(lower, diagonal, keptFullUpperAt<N>(upper_, n_, i - 1), rhs,
                         blockAt<N>(pivots_, i - 1), blockAt<N>(pivots_, i), vectorAt<N>(y, i - 1),
                         vectorAt<N>(y_, i), lowerCoupling);
    } else {
      eliminationStep<N>(lower, diagonal, keptPatternAt<N>(upper_, i - 1), rhs,
                         blockAt<N>(pivots_, i - 1), blockAt<N>(pivots_, i), vectorAt<N>(y, i - 1),
                         vectorAt<N>(y_, i), lowerCoupling);
    }
  } else if (coupling_ == BlockCoupling::kTransport) {
    eliminationStep<N>(lower, diagonal, keptPatternAt<N>(upper_, i - 1), rhs,
                       blockAt<N>(pivots_, i - 1), blockAt<N>(pivots_, i), vectorAt<N>(y, i - 1),
                       vectorAt<N>(y_, i), coupling_);
  } else {
    eliminationStep<N>(lower, diagonal, blockAt<N>(std::span<const double>(upper_), i - 1), rhs,
                       blockAt<N>(pivots_, i - 1), blockAt<N>(pivots_, i), vectorAt<N>(y, i - 1),
                       vectorAt<N>(y_, i), coupling_);
  }
  if (i + 1 < n_) {
    if (coupling_ == BlockCoupling::kTransport) {
      const std::size_t at =
          static_cast<std::size_t>(PatternIndex<N>::kCount) * static_cast<std::size_t>(i);
      for (std::size_t k = 0; k < kPattern<N>.entries.size(); ++k)
        upper_[at + k] = upper[kPattern<N>.entries[k]];
      if (fullRow(i)) {
        const std::size_t off = offPatternOffset<N>(n_, i);
        for (std::size_t k = 0; k < kPattern<N>.offEntries.size(); ++k)
          upper_[off + k] = upper[kPattern<N>.offEntries[k]];
      }
    } else {
      copyBlock<N>(upper, blockAt<N>(upper_, i));
    }
  }
  ++rows_;
}

template <int N>
void BlockElimination<N>::solve(std::span<double> solution) const {
  assert(rows_ == n_ && solution.size() >= vectorOffset<N>(n_));
  if (coupling_ == BlockCoupling::kTransport && !fullRows_.empty()) {
    substituteBackWithProducts<N>(
        [&](int i, ConstNodeVector<N> v, MutableNodeVector<N> out) {
          if (fullRow(i)) {
            upperTimesVector<N>(keptFullUpperAt<N>(upper_, n_, i), v, out, coupling_);
          } else {
            upperTimesVector<N>(keptPatternAt<N>(upper_, i), v, out, coupling_);
          }
        },
        n_, pivots_, y_, solution);
  } else if (coupling_ == BlockCoupling::kTransport) {
    substituteBackWith<N>([&](int i) { return keptPatternAt<N>(upper_, i); }, n_, pivots_, y_,
                          solution, coupling_);
  } else {
    substituteBackWith<N>([&](int i) { return blockAt<N>(std::span<const double>(upper_), i); }, n_,
                          pivots_, y_, solution, coupling_);
  }
}

// The sizes the solvers use: three unknowns per node, and four with a mobile ion density.
#define PVSTACK_BLOCK_SOLVER_FOR(N)                                                                \
  template void invertBlock<N>(std::span<const double, N * N>, std::span<double, N * N>);          \
  template void multiplyBlocks<N>(std::span<const double, N * N>, std::span<const double, N * N>,  \
                                  std::span<double, N * N>);                                       \
  template void multiplyBlockVector<N>(std::span<const double, N * N>, std::span<const double, N>, \
                                       std::span<double, N>);                                      \
  template void subtractBlocks<N>(std::span<const double, N * N>, std::span<const double, N * N>,  \
                                  std::span<double, N * N>);                                       \
  template struct BlockWork<N>;                                                                    \
  template void solveBlockTridiagonal<N>(std::span<const double>, std::span<const double>,         \
                                         std::span<const double>, std::span<const double>, int,    \
                                         BlockWork<N>&, std::span<double>, BlockCoupling);         \
  template void solveBlockTridiagonalInPlace<N>(std::span<const double>, std::span<double>,        \
                                                std::span<const double>, std::span<double>, int,   \
                                                std::span<double>, BlockCoupling);                 \
  template class BlockElimination<N>;

PVSTACK_BLOCK_SOLVER_FOR(3)
PVSTACK_BLOCK_SOLVER_FOR(4)

#undef PVSTACK_BLOCK_SOLVER_FOR

}  // namespace pvstack
