// SPDX-License-Identifier: MIT
#include "solvers/coupled/block_solver.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>

namespace pvstack {

namespace {

// Stand-in for an infinity or NaN in an inverse, a product or a solution component: finite,
// so the Newton step limit can cut it, yet large enough to show the breakdown.
constexpr double kNonFiniteReplacement = 1e300;
// Determinant used in place of an exactly zero one: the pivot is inverted as if it were
// barely regular, which turns a division by zero into a large but finite adjugate multiple.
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

// multiplyBlockVector, inlined into the elimination and the back substitution.
inline void blockTimesVector(std::span<const double, 9> a, std::span<const double, 3> v,
                             std::span<double, 3> out) {
  for (std::size_t r = 0; r < 3; ++r) {
    double sum = 0.0;
    for (std::size_t k = 0; k < 3; ++k) sum += a[3 * r + k] * v[k];
    out[r] = sum;
  }
  makeFinite<3>(out.data());
}

std::size_t blockOffset(int i) {
  return static_cast<std::size_t>(kBlockSize) * static_cast<std::size_t>(i);
}
std::size_t vectorOffset(int i) {
  return static_cast<std::size_t>(kNodeUnknowns) * static_cast<std::size_t>(i);
}

std::span<const double, 9> blockAt(std::span<const double> blocks, int i) {
  return blocks.subspan(blockOffset(i)).first<9>();
}
std::span<double, 9> blockAt(std::span<double> blocks, int i) {
  return blocks.subspan(blockOffset(i)).first<9>();
}
std::span<const double, 3> vectorAt(std::span<const double> vectors, int i) {
  return vectors.subspan(vectorOffset(i)).first<3>();
}
std::span<double, 3> vectorAt(std::span<double> vectors, int i) {
  return vectors.subspan(vectorOffset(i)).first<3>();
}

void copyBlock(std::span<const double, 9> from, std::span<double, 9> to) {
  for (std::size_t k = 0; k < 9; ++k) to[k] = from[k];
}

// The products with an off-diagonal block of the transport pattern ([x 0 0; x x 0; x 0 x]),
// summed in the order of the general products with the zero terms left out.
// out = L B for L of the pattern and a finite B.
[[gnu::always_inline]] inline void multiplyPatternLeft(std::span<const double, 9> l,
                                                       std::span<const double, 9> b,
                                                       std::span<double, 9> out) {
  for (std::size_t c = 0; c < 3; ++c) {
    out[c] = 0.0 + l[0] * b[c];
    out[3 + c] = 0.0 + l[3] * b[c] + l[4] * b[3 + c];
    out[6 + c] = 0.0 + l[6] * b[c] + l[8] * b[6 + c];
  }
  makeFinite<9>(out.data());
}

// The entries of an upper block that the transport pattern leaves nonzero, (0,0), (1,0), (1,1),
// (2,0), (2,2): all that the row-by-row elimination keeps of U_i in that pattern.
constexpr std::array<std::size_t, 5> kPatternEntries = {0, 3, 4, 6, 8};
struct PatternEntries {
  double u0, u3, u4, u6, u8;
};

[[gnu::always_inline]] inline PatternEntries patternEntries(std::span<const double, 9> u) {
  return PatternEntries{u[0], u[3], u[4], u[6], u[8]};
}

// U_i of the pattern as the row-by-row elimination keeps it: five entries per block.
[[gnu::always_inline]] inline PatternEntries keptPatternAt(std::span<const double> kept, int i) {
  const double* u = kept.data() + kPatternEntries.size() * static_cast<std::size_t>(i);
  return PatternEntries{u[0], u[1], u[2], u[3], u[4]};
}

// out = M U for a finite M and U of the pattern.
[[gnu::always_inline]] inline void multiplyPatternRight(std::span<const double, 9> m,
                                                        const PatternEntries& u,
                                                        std::span<double, 9> out) {
  for (std::size_t r = 0; r < 3; ++r) {
    const double* row = m.data() + 3 * r;
    out[3 * r] = 0.0 + row[0] * u.u0 + row[1] * u.u3 + row[2] * u.u6;
    out[3 * r + 1] = 0.0 + row[1] * u.u4;
    out[3 * r + 2] = 0.0 + row[2] * u.u8;
  }
  makeFinite<9>(out.data());
}

// out = U v for U of the pattern and a finite v.
[[gnu::always_inline]] inline void multiplyPatternVector(const PatternEntries& u,
                                                         std::span<const double, 3> v,
                                                         std::span<double, 3> out) {
  out[0] = 0.0 + u.u0 * v[0];
  out[1] = 0.0 + u.u3 * v[0] + u.u4 * v[1];
  out[2] = 0.0 + u.u6 * v[0] + u.u8 * v[2];
  makeFinite<3>(out.data());
}

// The products with U_(i-1) in the elimination and with U_i in the back substitution, for an
// upper block held whole (either coupling) or as its pattern entries (the transport pattern).
[[gnu::always_inline]] inline void multiplyUpper(std::span<const double, 9> m,
                                                 std::span<const double, 9> u,
                                                 std::span<double, 9> out, BlockCoupling coupling) {
  if (coupling == BlockCoupling::kTransport) {
    multiplyPatternRight(m, patternEntries(u), out);
  } else {
    multiplyBlocks(m, u, out);
  }
}

[[gnu::always_inline]] inline void multiplyUpper(std::span<const double, 9> m,
                                                 const PatternEntries& u, std::span<double, 9> out,
                                                 BlockCoupling) {
  multiplyPatternRight(m, u, out);
}

// An upper block held whole although the elimination runs on the transport pattern: that of a
// row the caller marked as coupling fully to its neighbours.
struct FullUpper {
  std::array<double, 9> block;
};

[[gnu::always_inline]] inline void multiplyUpper(std::span<const double, 9> m, const FullUpper& u,
                                                 std::span<double, 9> out, BlockCoupling) {
  multiplyBlocks(m, u.block, out);
}

[[gnu::always_inline]] inline void upperTimesVector(const FullUpper& u,
                                                    std::span<const double, 3> v,
                                                    std::span<double, 3> out, BlockCoupling) {
  blockTimesVector(u.block, v, out);
}

[[gnu::always_inline]] inline void upperTimesVector(std::span<const double, 9> u,
                                                    std::span<const double, 3> v,
                                                    std::span<double, 3> out,
                                                    BlockCoupling coupling) {
  if (coupling == BlockCoupling::kTransport) {
    multiplyPatternVector(patternEntries(u), v, out);
  } else {
    blockTimesVector(u, v, out);
  }
}

[[gnu::always_inline]] inline void upperTimesVector(const PatternEntries& u,
                                                    std::span<const double, 3> v,
                                                    std::span<double, 3> out, BlockCoupling) {
  multiplyPatternVector(u, v, out);
}

// Step i >= 1 of the forward elimination: M_i = L_i P^-1 with P = D'_(i-1), D'_i = D_i - M_i
// U_(i-1), y_i = F_i - M_i y_(i-1). The previous pivot is overwritten by its inverse once that is
// formed. D'_i may be D_i itself and y_i F_i itself (the solve in place): every entry is read
// before, or in the same entry-by-entry step as, it is overwritten.
template <class Upper>
[[gnu::always_inline]] inline void eliminationStep(
    std::span<const double, 9> lower, std::span<const double, 9> diagonal,
    const Upper& previousUpper, std::span<const double, 3> rhs, std::span<double, 9> previousPivot,
    std::span<double, 9> pivot, std::span<const double, 3> previousY, std::span<double, 3> y,
    BlockCoupling coupling) {
  // Every entry of these is written before it is read.
  std::array<double, 9> pivotInverse;
  std::array<double, 9> m;
  std::array<double, 9> product;
  std::array<double, 3> my;
  invertBlock(previousPivot, pivotInverse);
  copyBlock(pivotInverse, previousPivot);
  if (coupling == BlockCoupling::kTransport) {
    multiplyPatternLeft(lower, pivotInverse, m);
  } else {
    multiplyBlocks(lower, pivotInverse, m);
  }
  multiplyUpper(m, previousUpper, product, coupling);
  subtractBlocks(diagonal, product, pivot);
  blockTimesVector(m, previousY, my);
  for (std::size_t k = 0; k < 3; ++k) y[k] = rhs[k] - my[k];
}

// Forward elimination of the blocks and the right-hand side: D'_0 = D_0, y_0 = F_0, then the
// steps above (U'_i = U_i is read from the input). pivots may be the diagonal and y the
// right-hand side themselves.
void eliminate(std::span<const double> lower, std::span<const double> diagonal,
               std::span<const double> upper, std::span<const double> rhs, int n,
               std::span<double> pivots, std::span<double> y, BlockCoupling coupling) {
  copyBlock(blockAt(diagonal, 0), blockAt(pivots, 0));
  for (std::size_t k = 0; k < 3; ++k) y[k] = rhs[k];
  for (int i = 1; i < n; ++i) {
    eliminationStep(blockAt(lower, i), blockAt(diagonal, i), blockAt(upper, i - 1),
                    vectorAt(rhs, i), blockAt(pivots, i - 1), blockAt(pivots, i),
                    vectorAt(std::span<const double>(y), i - 1), vectorAt(y, i), coupling);
  }
}

// Back substitution: x_(n-1) = D'_(n-1)^-1 y_(n-1), x_i = D'_i^-1 (y_i - U_i x_(i+1)), with
// every component of x_i made finite; the inverses of all but the last pivot are stored, and
// upperAt(i) gives U_i. The solution may be y itself: y_i is read before x_i is written.
template <class UpperTimes>
void substituteBackWithProducts(const UpperTimes& upperTimes, int n,
                                std::span<const double> inverses, std::span<const double> y,
                                std::span<double> solution) {
  std::array<double, 9> pivotInverse{};
  std::array<double, 3> product{};
  std::array<double, 3> r{};
  invertBlock(blockAt(inverses, n - 1), pivotInverse);
  const std::span<const double, 3> lastY = vectorAt(y, n - 1);
  r = {lastY[0], lastY[1], lastY[2]};
  blockTimesVector(pivotInverse, r, vectorAt(solution, n - 1));
  for (int i = n - 2; i >= 0; --i) {
    const std::span<const double, 3> next = vectorAt(std::span<const double>(solution), i + 1);
    upperTimes(i, next, product);
    const std::span<const double, 3> yi = vectorAt(y, i);
    for (std::size_t k = 0; k < 3; ++k) r[k] = yi[k] - product[k];
    const std::span<double, 3> xi = vectorAt(solution, i);
    // The product replaces every non-finite component already: x_i is finite on return.
    blockTimesVector(blockAt(inverses, i), r, xi);
  }
}

template <class UpperAt>
void substituteBackWith(const UpperAt& upperAt, int n, std::span<const double> inverses,
                        std::span<const double> y, std::span<double> solution,
                        BlockCoupling coupling) {
  substituteBackWithProducts(
      [&](int i, std::span<const double, 3> v, std::span<double, 3> out) {
        upperTimesVector(upperAt(i), v, out, coupling);
      },
      n, inverses, y, solution);
}

void substituteBack(std::span<const double> upper, int n, std::span<const double> inverses,
                    std::span<const double> y, std::span<double> solution, BlockCoupling coupling) {
  substituteBackWith([&](int i) { return blockAt(upper, i); }, n, inverses, y, solution, coupling);
}

}  // namespace

void invertBlock(std::span<const double, 9> a, std::span<double, 9> out) {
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

void multiplyBlocks(std::span<const double, 9> a, std::span<const double, 9> b,
                    std::span<double, 9> out) {
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) {
      double sum = 0.0;
      for (std::size_t k = 0; k < 3; ++k) sum += a[3 * r + k] * b[3 * k + c];
      out[3 * r + c] = sum;
    }
  }
  makeFinite<9>(out.data());
}

void multiplyBlockVector(std::span<const double, 9> a, std::span<const double, 3> v,
                         std::span<double, 3> out) {
  blockTimesVector(a, v, out);
}

void subtractBlocks(std::span<const double, 9> a, std::span<const double, 9> b,
                    std::span<double, 9> out) {
  for (std::size_t k = 0; k < 9; ++k) out[k] = a[k] - b[k];
}

BlockWork::BlockWork(int n)
    : pivots(kBlockSize * static_cast<std::size_t>(n)),
      rhs(kNodeUnknowns * static_cast<std::size_t>(n)) {}

void solveBlockTridiagonal(std::span<const double> lower, std::span<const double> diagonal,
                           std::span<const double> upper, std::span<const double> rhs, int n,
                           BlockWork& work, std::span<double> solution, BlockCoupling coupling) {
  [[maybe_unused]] const std::size_t blocks = blockOffset(n);
  [[maybe_unused]] const std::size_t vectors = vectorOffset(n);
  assert(n >= 1 && lower.size() >= blocks && diagonal.size() >= blocks && upper.size() >= blocks &&
         rhs.size() >= vectors && solution.size() >= vectors);
  assert(work.pivots.size() >= blocks && work.rhs.size() >= vectors);
  eliminate(lower, diagonal, upper, rhs, n, work.pivots, work.rhs, coupling);
  substituteBack(upper, n, work.pivots, work.rhs, solution, coupling);
}

void solveBlockTridiagonalInPlace(std::span<const double> lower, std::span<double> diagonal,
                                  std::span<const double> upper, std::span<double> rhs, int n,
                                  std::span<double> solution, BlockCoupling coupling) {
  assert(n >= 1 && lower.size() >= blockOffset(n) && diagonal.size() >= blockOffset(n) &&
         upper.size() >= blockOffset(n) && rhs.size() >= vectorOffset(n) &&
         solution.size() >= vectorOffset(n));
  eliminate(lower, diagonal, upper, rhs, n, diagonal, rhs, coupling);
  substituteBack(upper, n, diagonal, rhs, solution, coupling);
}

namespace {

// The entries of an upper block outside the transport pattern, kept for the rows marked full
// after the pattern entries of all rows.
constexpr std::array<std::size_t, 4> kOffPatternEntries = {1, 2, 5, 7};

std::size_t offPatternOffset(int n, int i) {
  return kPatternEntries.size() * static_cast<std::size_t>(n) +
         kOffPatternEntries.size() * static_cast<std::size_t>(i);
}

}  // namespace

std::size_t BlockElimination::upperStorage(int n, BlockCoupling coupling) {
  const std::size_t perNode = coupling == BlockCoupling::kTransport
                                  ? kPatternEntries.size() + kOffPatternEntries.size()
                                  : 9;
  return perNode * static_cast<std::size_t>(n);
}

BlockElimination::BlockElimination(std::span<double> pivots, std::span<double> upper,
                                   std::span<double> y, int n, BlockCoupling coupling,
                                   std::span<const unsigned char> fullRows)
    : pivots_(pivots), upper_(upper), y_(y), n_(n), coupling_(coupling), fullRows_(fullRows) {
  assert(n >= 1 && pivots.size() >= blockOffset(n) && upper.size() >= upperStorage(n, coupling) &&
         y.size() >= vectorOffset(n));
  assert(fullRows.empty() || fullRows.size() >= static_cast<std::size_t>(n));
}

bool BlockElimination::fullRow(int i) const {
  return !fullRows_.empty() && fullRows_[static_cast<std::size_t>(i)] != 0;
}

namespace {

// U_i of a full row of the transport elimination, from its pattern and off-pattern entries.
FullUpper keptFullUpperAt(std::span<const double> kept, int n, int i) {
  FullUpper u{};
  const PatternEntries p = keptPatternAt(kept, i);
  u.block[0] = p.u0;
  u.block[3] = p.u3;
  u.block[4] = p.u4;
  u.block[6] = p.u6;
  u.block[8] = p.u8;
  const std::size_t at = offPatternOffset(n, i);
  for (std::size_t k = 0; k < kOffPatternEntries.size(); ++k)
    u.block[kOffPatternEntries[k]] = kept[at + k];
  return u;
}

}  // namespace

void BlockElimination::addRow(int i, std::span<const double, 9> lower,
                              std::span<const double, 9> diagonal, std::span<const double, 9> upper,
                              std::span<const double, 3> rhs) {
  assert(i == rows_ && i < n_);
  if (i == 0) {
    copyBlock(diagonal, blockAt(pivots_, 0));
    for (std::size_t k = 0; k < 3; ++k) y_[k] = rhs[k];
  } else if (coupling_ == BlockCoupling::kTransport && (fullRow(i) || fullRow(i - 1))) {
    // A full row's lower block couples to every unknown of node i-1; the row before a full row
    // hands on its whole upper block.
    const BlockCoupling lowerCoupling = fullRow(i) ? BlockCoupling::kGeneral : coupling_;
    if (fullRow(i - 1)) {
      eliminationStep(lower, diagonal, keptFullUpperAt(upper_, n_, i - 1), rhs,
                      blockAt(pivots_, i - 1), blockAt(pivots_, i),
                      vectorAt(std::span<const double>(y_), i - 1), vectorAt(y_, i), lowerCoupling);
    } else {
      eliminationStep(lower, diagonal, keptPatternAt(upper_, i - 1), rhs, blockAt(pivots_, i - 1),
                      blockAt(pivots_, i), vectorAt(std::span<const double>(y_), i - 1),
                      vectorAt(y_, i), lowerCoupling);
    }
  } else if (coupling_ == BlockCoupling::kTransport) {
    eliminationStep(lower, diagonal, keptPatternAt(upper_, i - 1), rhs, blockAt(pivots_, i - 1),
                    blockAt(pivots_, i), vectorAt(std::span<const double>(y_), i - 1),
                    vectorAt(y_, i), coupling_);
  } else {
    eliminationStep(lower, diagonal, blockAt(std::span<const double>(upper_), i - 1), rhs,
                    blockAt(pivots_, i - 1), blockAt(pivots_, i),
                    vectorAt(std::span<const double>(y_), i - 1), vectorAt(y_, i), coupling_);
  }
  if (i + 1 < n_) {
    if (coupling_ == BlockCoupling::kTransport) {
      const std::size_t at = kPatternEntries.size() * static_cast<std::size_t>(i);
      for (std::size_t k = 0; k < kPatternEntries.size(); ++k)
        upper_[at + k] = upper[kPatternEntries[k]];
      if (fullRow(i)) {
        const std::size_t off = offPatternOffset(n_, i);
        for (std::size_t k = 0; k < kOffPatternEntries.size(); ++k)
          upper_[off + k] = upper[kOffPatternEntries[k]];
      }
    } else {
      copyBlock(upper, blockAt(upper_, i));
    }
  }
  ++rows_;
}

void BlockElimination::solve(std::span<double> solution) const {
  assert(rows_ == n_ && solution.size() >= vectorOffset(n_));
  if (coupling_ == BlockCoupling::kTransport && !fullRows_.empty()) {
    substituteBackWithProducts(
        [&](int i, std::span<const double, 3> v, std::span<double, 3> out) {
          if (fullRow(i)) {
            upperTimesVector(keptFullUpperAt(upper_, n_, i), v, out, coupling_);
          } else {
            upperTimesVector(keptPatternAt(upper_, i), v, out, coupling_);
          }
        },
        n_, pivots_, y_, solution);
  } else if (coupling_ == BlockCoupling::kTransport) {
    substituteBackWith([&](int i) { return keptPatternAt(upper_, i); }, n_, pivots_, y_, solution,
                       coupling_);
  } else {
    substituteBackWith([&](int i) { return blockAt(std::span<const double>(upper_), i); }, n_,
                       pivots_, y_, solution, coupling_);
  }
}

}  // namespace pvstack
