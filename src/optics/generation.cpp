// SPDX-License-Identifier: MIT
#include "optics/generation.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <span>

#include "numerics/interpolation.h"
#include "numerics/physical_constants.h"
#include "numerics/vector_ops.h"

// Incoherent optics of a layer stack, per wavelength and relative to a unit incident
// intensity. Layer k (front first) lies between interface k (its front face) and interface
// k+1 (its back face); interface 0 is the front surface and interface L the back surface.
// The state of the multiple-reflection model is, per layer,
//   F_k: intensity entering layer k forwards through its front face,
//   B_k: intensity entering layer k backwards through its back face (B_(L-1) = 0, no light
//        comes from behind the stack).
// Inside a layer every further pass between its two faces is summed as a geometric series,
// which gives the denominators 1 - R_front R_back e^(-2 alpha d).

namespace pvstack {
namespace {

// The optical tables hold absorption coefficients in 1/m; times metres per cm gives 1/cm.
constexpr double kMetresPerCm = 0.01;
// A wavelength whose fixed-point sweep has not settled after this many sweeps fails.
constexpr int kMaxSweeps = 5000;
// Largest change of any F_k or B_k (unit incident intensity) accepted as converged.
constexpr double kSweepTolerance = 1e-6;

double thicknessCm(const Layer& layer) { return layer.thickness.value * kCmPerMicron; }

// Absorption coefficient of the layer at wavelength lambda (m), in 1/cm; hint as for
// interpolateTable.
double absorptionPerCm(int& hint, const Layer& layer, double lambda) {
  return interpolateTable(hint, layer.opticalWavelength, layer.opticalValue, lambda) * kMetresPerCm;
}

// R[0] = front surface, R[L] = back surface, in between the normal-incidence Fresnel
// reflectance of neighbouring refractive indices n = sqrt(epsR).
void fillInterfaceReflectances(const std::vector<Layer>& layers, double frontReflectance,
                               double backReflectance, std::span<double> epsR,
                               std::span<double> R) {
  const std::size_t L = layers.size();
  for (std::size_t k = 0; k < L; ++k) epsR[k] = layers[k].epsR.value;
  R[0] = frontReflectance;
  R[L] = backReflectance;
  for (std::size_t k = 1; k < L; ++k) {
    const double nPrev = std::sqrt(epsR[k - 1]);
    const double nNext = std::sqrt(epsR[k]);
    const double amplitude = (nPrev - nNext) / (nPrev + nNext);
    R[k] = amplitude * amplitude;
  }
}

// alpha[i * L + k] for wavelength i and layer k, 1/cm. Each layer's search hint is carried
// along the ascending wavelengths, so a layer's table is walked once.
void fillAbsorptionTable(const std::vector<Layer>& layers, const std::vector<double>& wavelengths,
                         std::span<double> alpha) {
  const std::size_t L = layers.size();
  for (std::size_t k = 0; k < L; ++k) {
    int hint = 0;
    for (std::size_t i = 0; i < wavelengths.size(); ++i) {
      alpha[i * L + k] = absorptionPerCm(hint, layers[k], wavelengths[i]);
    }
  }
}

// Intensities of the multiple-reflection model: F block then B block, 2 L values.
struct StackState {
  std::span<double> F;
  std::span<double> B;
};

StackState splitState(std::span<double> state, std::size_t layerCount) {
  return {state.first(layerCount), state.subspan(layerCount, layerCount)};
}

// One Gauss-Seidel sweep front to back: B_(k-1) from the old state of layer k, then F_k
// from the new F_(k-1) and B_(k-1). alpha holds this wavelength's coefficients per layer.
void sweepStack(const std::vector<Layer>& layers, std::span<const double> R,
                std::span<const double> alpha, StackState prev, StackState next) {
  const std::size_t L = layers.size();
  prev.F[0] = next.F[0] = 1.0 - R[0];
  for (std::size_t k = 1; k < L; ++k) {
    // Leaves layer k backwards through interface k after all passes inside layer k.
    const double ak = alpha[k];
    const double dk = thicknessCm(layers[k]);
    const double Tk = std::exp(-ak * dk);
    next.B[k - 1] = Tk * (1.0 - R[k]) * (prev.B[k] + R[k + 1] * Tk * prev.F[k]) /
                    (1.0 - R[k] * R[k + 1] * std::exp(-2.0 * ak * dk));
    // Leaves layer k-1 forwards through interface k after all passes inside layer k-1.
    const double aPrev = alpha[k - 1];
    const double dPrev = thicknessCm(layers[k - 1]);
    const double TPrev = std::exp(-aPrev * dPrev);
    next.F[k] = TPrev * (1.0 - R[k]) * (next.F[k - 1] + R[k - 1] * TPrev * next.B[k - 1]) /
                (1.0 - R[k - 1] * R[k] * std::exp(-2.0 * aPrev * dPrev));
  }
  next.B[L - 1] = 0.0;
  prev.B[L - 1] = 0.0;
}

// Sweeps until the largest change of the state is at most kSweepTolerance (a NaN change
// counts as settled). false when the sweep limit is passed first. The settled state is left
// in prev (and next).
bool settleStack(const std::vector<Layer>& layers, std::span<const double> R,
                 std::span<const double> alpha, std::span<double> prev, std::span<double> next) {
  const int stateSize = static_cast<int>(prev.size());
  const StackState prevState = splitState(prev, layers.size());
  const StackState nextState = splitState(next, layers.size());
  int sweeps = 0;
  while (true) {
    sweepStack(layers, R, alpha, prevState, nextState);
    const double change = maxAbsDiff(stateSize, prev, next);
    copyVector(stateSize, prev, next);
    ++sweeps;
    if (sweeps > kMaxSweeps) return false;
    if (!(change > kSweepTolerance)) return true;
  }
}

// Adds photonFlux * alpha * I at every node, I the total (forward plus backward) intensity
// of the settled state. Layer l spans [xs, xe] with xs, xe sums of the layer thicknesses;
// the node after layerEnd[l] starts the next layer.
void addGeneration(Device& d, std::span<const double> R, std::span<const double> alpha,
                   StackState state, double photonFlux) {
  const std::vector<Layer>& layers = *d.layers;
  std::size_t l = 0;
  std::size_t entry = 0;
  double dl = thicknessCm(layers[l]);
  double xs = 0.0;
  double xe = xs + dl;
  double al = alpha[l];
  double denominator = 1.0 - R[l] * R[l + 1] * std::exp(-2.0 * al * dl);
  for (int j = 0; j < d.nodeCount; ++j) {
    const double x = d.x[j];
    const double forward = std::exp(-al * (x - xs)) + R[l + 1] * std::exp(-al * (xe + dl - x));
    const double backward = std::exp(-al * (xe - x)) + R[l] * std::exp(-al * (x - xs + dl));
    const double I = (state.F[l] * forward + state.B[l] * backward) / denominator;
    d.generation[j] += photonFlux * al * I;
    if (j == d.layerEnd[entry]) {
      ++entry;
      ++l;
      assert(l < layers.size());
      xs = xe;
      dl = thicknessCm(layers[l]);
      xe = xs + dl;
      al = alpha[l];
      denominator = 1.0 - R[l] * R[l + 1] * std::exp(-2.0 * al * dl);
    }
  }
}

// Single pass: sum over the spectrum of alpha * flux * e^(-alpha depth) in one layer, the
// hint restarting at the shortest wavelength.
double absorbedAtDepth(const Layer& layer, const std::vector<double>& wavelengths,
                       std::span<const double> flux, double depth) {
  int hint = 0;
  double sum = 0.0;
  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    const double a = absorptionPerCm(hint, layer, wavelengths[i]);
    sum += a * flux[i] * std::exp(-a * depth);
  }
  return sum;
}

// Single pass: the flux of every wavelength after crossing depth (cm) of the layer.
void attenuate(const Layer& layer, const std::vector<double>& wavelengths, std::span<double> flux,
               double depth) {
  int hint = 0;
  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    const double a = absorptionPerCm(hint, layer, wavelengths[i]);
    flux[i] = flux[i] * std::exp(-a * depth);
  }
}

}  // namespace

bool computeGeneration(Device& d, double frontReflectance, double backReflectance,
                       const std::vector<double>& photonFlux,
                       const std::vector<double>& wavelengths) {
  assert(d.layers != nullptr && !d.layers->empty() && !d.layerEnd.empty());
  assert(photonFlux.size() >= wavelengths.size());
  const std::vector<Layer>& layers = *d.layers;
  const std::size_t L = layers.size();
  std::fill_n(d.generation.begin(), d.nodeCount, 0.0);

  std::vector<double> epsR(L);
  std::vector<double> R(L + 1);
  std::vector<double> alpha(wavelengths.size() * L);
  std::vector<double> prev(2 * L);
  std::vector<double> next(2 * L);
  fillInterfaceReflectances(layers, frontReflectance, backReflectance, epsR, R);
  fillAbsorptionTable(layers, wavelengths, alpha);
  // First wavelength: unit forward intensity everywhere; later ones start from the state
  // settled at the previous wavelength.
  std::fill_n(prev.begin(), L, 1.0);
  std::fill_n(next.begin(), L, 1.0);

  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    const std::span<const double> alphaAtLambda(alpha.data() + i * L, L);
    if (!settleStack(layers, R, alphaAtLambda, prev, next)) return false;
    addGeneration(d, R, alphaAtLambda, splitState(prev, L), photonFlux[i]);
  }
  return true;
}

bool computeGenerationSinglePass(Device& d, double frontReflectance, double backReflectance,
                                 const std::vector<double>& photonFlux,
                                 const std::vector<double>& wavelengths) {
  assert(d.layers != nullptr && !d.layers->empty() && !d.layerEnd.empty());
  assert(photonFlux.size() >= wavelengths.size());
  const std::vector<Layer>& layers = *d.layers;
  const int N = d.nodeCount;
  std::vector<double> flux(photonFlux.begin(),
                           photonFlux.begin() + static_cast<std::ptrdiff_t>(wavelengths.size()));
  for (double& phi : flux) phi = phi * (1.0 - frontReflectance);

  // Forward pass; the next layer's depth is counted from the last node of the previous one.
  std::size_t l = 0;
  std::size_t entry = 0;
  int boundariesCrossed = 0;
  double xs = 0.0;
  for (int j = 0; j < N; ++j) {
    d.generation[j] = absorbedAtDepth(layers[l], wavelengths, flux, d.x[j] - xs);
    if (j == d.layerEnd[entry]) {
      attenuate(layers[l], wavelengths, flux, d.x[j] - xs);
      ++entry;
      ++boundariesCrossed;
      if (l + 1 < layers.size()) ++l;
      xs = d.x[j];
    }
  }

  // Reflection at the back surface.
  int hint = 0;
  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    const double a = absorptionPerCm(hint, layers[l], wavelengths[i]);
    flux[i] = backReflectance * flux[i] * std::exp(-a * (d.x[N - 1] - xs));
  }

  // Backward pass; a layer's depth is counted from the first node of the layer behind it.
  xs = d.x[N - 1];
  int b = boundariesCrossed - 1;
  for (int j = N - 1; j >= 0; --j) {
    d.generation[j] += absorbedAtDepth(layers[l], wavelengths, flux, xs - d.x[j]);
    if (b >= 0 && j == d.layerEnd[b] + 1) {
      attenuate(layers[l], wavelengths, flux, xs - d.x[j]);
      if (l > 0) --l;
      xs = d.x[j];
      if (b > 0) --b;
    }
  }
  return true;
}

}  // namespace pvstack
