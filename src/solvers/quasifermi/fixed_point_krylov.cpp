// SPDX-License-Identifier: MIT
// Newton-Krylov steps for x = G(x): restarted GMRES (modified Gram-Schmidt Arnoldi, Givens
// rotations of the Hessenberg matrix) on (I - G') s = F with matrix-free products, and a
// backtracking line search on |F|.
#include "solvers/quasifermi/fixed_point_krylov.h"

#include <algorithm>
#include <cmath>

namespace pvstack {
namespace {

// Sufficient decrease of |F| per unit step length (Armijo) and the halvings of the step.
constexpr double kSufficientDecrease = 1e-4;
constexpr int kMaxHalvings = 8;

double norm2(std::span<const double> v, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) sum += v[i] * v[i];
  return std::sqrt(sum);
}

double maxNorm(std::span<const double> v, int count) {
  double largest = 0.0;
  for (int i = 0; i < count; ++i) largest = std::max(largest, std::fabs(v[i]));
  return largest;
}

int hessenbergIndex(int row, int column) { return column * (kKrylovDimension + 1) + row; }

// out = (I - G') v ~ v - (G(x + h v) - G(x)) / h, with h so that the largest component of h v
// is the probe; g holds G(x). False when the pass failed.
bool applyOperator(const FixedPointMap& map, std::span<const double> x, std::span<const double> v,
                   std::span<double> out, int count, double probe, FixedPointKrylovWork& w,
                   int& passes) {
  const double largest = maxNorm(v, count);
  if (!(largest > 0.0)) {
    std::fill(out.begin(), out.begin() + count, 0.0);
    return true;
  }
  const double h = probe / largest;
  for (int i = 0; i < count; ++i) w.probe[i] = x[i] + h * v[i];
  ++passes;
  if (!map(w.probe, w.gProbe)) return false;
  for (int i = 0; i < count; ++i) out[i] = v[i] - (w.gProbe[i] - w.g[i]) / h;
  return std::isfinite(norm2(out, count));
}

// One GMRES cycle from the linear residual r (in w.f's place: basis[0] on entry, unnormalised)
// adds its correction to w.step. Returns the linear residual norm it reached, or NaN when a pass
// failed.
double gmresCycle(const FixedPointMap& map, std::span<const double> x, int count, double probe,
                  double target, FixedPointKrylovWork& w, int& passes) {
  std::vector<double>& H = w.hessenberg;
  const double beta = norm2(w.basis[0], count);
  for (int i = 0; i < count; ++i) w.basis[0][i] /= beta;
  std::fill(w.rhs.begin(), w.rhs.end(), 0.0);
  w.rhs[0] = beta;
  int size = 0;
  for (int j = 0; j < kKrylovDimension; ++j) {
    std::vector<double>& next = w.basis[j + 1];
    if (!applyOperator(map, x, w.basis[j], next, count, probe, w, passes)) {
      return std::nan("");
    }
    for (int i = 0; i <= j; ++i) {
      double dot = 0.0;
      for (int k = 0; k < count; ++k) dot += next[k] * w.basis[i][k];
      H[hessenbergIndex(i, j)] = dot;
      for (int k = 0; k < count; ++k) next[k] -= dot * w.basis[i][k];
    }
    const double length = norm2(next, count);
    H[hessenbergIndex(j + 1, j)] = length;
    for (int i = 0; i < j; ++i) {
      const double a = H[hessenbergIndex(i, j)];
      const double b = H[hessenbergIndex(i + 1, j)];
      H[hessenbergIndex(i, j)] = w.cosines[i] * a + w.sines[i] * b;
      H[hessenbergIndex(i + 1, j)] = -w.sines[i] * a + w.cosines[i] * b;
    }
    const double a = H[hessenbergIndex(j, j)];
    const double r = std::hypot(a, length);
    if (!(r > 0.0)) break;
    w.cosines[j] = a / r;
    w.sines[j] = length / r;
    H[hessenbergIndex(j, j)] = r;
    H[hessenbergIndex(j + 1, j)] = 0.0;
    w.rhs[j + 1] = -w.sines[j] * w.rhs[j];
    w.rhs[j] = w.cosines[j] * w.rhs[j];
    size = j + 1;
    // A Krylov space that G' maps into itself (length 0) holds the exact step.
    if (std::fabs(w.rhs[j + 1]) <= target || !(length > 0.0)) break;
    for (int k = 0; k < count; ++k) next[k] /= length;
  }
  for (int i = size - 1; i >= 0; --i) {
    double sum = w.rhs[i];
    for (int k = i + 1; k < size; ++k) sum -= H[hessenbergIndex(i, k)] * w.coefficients[k];
    w.coefficients[i] = sum / H[hessenbergIndex(i, i)];
  }
  for (int i = 0; i < size; ++i) {
    for (int k = 0; k < count; ++k) w.step[k] += w.coefficients[i] * w.basis[i][k];
  }
  return std::fabs(w.rhs[size]);
}

}  // namespace

FixedPointKrylovWork::FixedPointKrylovWork(int count)
    : basis(kKrylovDimension + 1, std::vector<double>(count)),
      hessenberg((kKrylovDimension + 1) * kKrylovDimension),
      cosines(kKrylovDimension),
      sines(kKrylovDimension),
      rhs(kKrylovDimension + 1),
      coefficients(kKrylovDimension),
      g(count),
      f(count),
      step(count),
      probe(count),
      gProbe(count),
      trial(count),
      gTrial(count) {}

NewtonKrylovResult newtonKrylovStep(const FixedPointMap& map, std::span<double> x, int count,
                                    const NewtonKrylovSettings& settings, FixedPointKrylovWork& w) {
  int passes = 1;
  if (!map(x, w.g)) return {NewtonKrylovOutcome::kPassFailed, 0.0, passes};
  for (int i = 0; i < count; ++i) w.f[i] = w.g[i] - x[i];
  const double norm = norm2(w.f, count);
  const double residual = maxNorm(w.f, count);
  if (!std::isfinite(norm)) return {NewtonKrylovOutcome::kPassFailed, residual, passes};
  if (!(norm > 0.0)) return {NewtonKrylovOutcome::kNoDecrease, 0.0, passes};

  // (I - G') s = F by restarted GMRES from s = 0.
  const double target = settings.forcing * norm;
  std::fill(w.step.begin(), w.step.end(), 0.0);
  std::copy(w.f.begin(), w.f.begin() + count, w.basis[0].begin());
  for (int cycle = 0; cycle < kKrylovCycles; ++cycle) {
    if (cycle > 0) {
      // The linear residual F - (I - G') s of the step so far.
      if (!applyOperator(map, x, w.step, w.basis[0], count, settings.probe, w, passes)) {
        return {NewtonKrylovOutcome::kPassFailed, residual, passes};
      }
      for (int i = 0; i < count; ++i) w.basis[0][i] = w.f[i] - w.basis[0][i];
      if (!(norm2(w.basis[0], count) > target)) break;
    }
    const double reached = gmresCycle(map, x, count, settings.probe, target, w, passes);
    if (std::isnan(reached)) return {NewtonKrylovOutcome::kPassFailed, residual, passes};
    if (reached <= target) break;
  }

  const double length = maxNorm(w.step, count);
  if (!(length > 0.0) || !std::isfinite(length)) {
    return {NewtonKrylovOutcome::kNoDecrease, residual, passes};
  }
  double lambda = std::min(1.0, settings.maxStep / length);
  for (int halving = 0; halving <= kMaxHalvings; ++halving, lambda /= 2.0) {
    for (int i = 0; i < count; ++i) w.trial[i] = x[i] + lambda * w.step[i];
    ++passes;
    if (!map(w.trial, w.gTrial)) continue;
    for (int i = 0; i < count; ++i) w.probe[i] = w.gTrial[i] - w.trial[i];
    const double trialNorm = norm2(w.probe, count);
    if (trialNorm <= (1.0 - kSufficientDecrease * lambda) * norm) {
      std::copy(w.trial.begin(), w.trial.begin() + count, x.begin());
      return {NewtonKrylovOutcome::kDecreased, maxNorm(w.probe, count), passes};
    }
  }
  return {NewtonKrylovOutcome::kNoDecrease, residual, passes};
}

}  // namespace pvstack
