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

// Photons absorbed per cm^2 and s in the two half boxes of every node: before[i] over
// [x_i - dx_(i-1)/2, x_i], after[i] over [x_i, x_i + dx_i/2] (nothing before node 0 or after the
// last node). Each half box lies in one layer, whose absorption it takes.
struct HalfBoxAbsorption {
  std::vector<double> before, after;
  explicit HalfBoxAbsorption(int nodeCount) : before(nodeCount, 0.0), after(nodeCount, 0.0) {}
};

// Layer l of the shared-node mesh holds the intervals firstNode(l) .. lastInterval(l); its first
// node is the previous layer's boundary node (node 0 for the front layer).
int firstNode(const Device& d, std::size_t l) { return l == 0 ? 0 : d.layerEnd[l - 1] + 1; }
int lastInterval(const Device& d, std::size_t l) {
  return l + 1 < d.layerEnd.size() ? d.layerEnd[l] : d.nodeCount - 2;
}

// The light inside one layer [xs, xe] (cm) as a forward and a backward exponential: photons
// absorbed per cm^3 and s at x are alpha (a e^(-alpha (x - xs)) + b e^(-alpha (xe - x))).
struct LayerLight {
  double alpha;  // 1/cm
  double xs, xe;
  double a, b;  // photons per cm^2 and s
};

// Adds the exact integral of the absorption over every half box of layer l's intervals. Over
// [u, u + w] the integral of alpha a e^(-alpha (x - xs)) is a e^(-alpha (u - xs)) g with
// g = 1 - e^(-alpha w) (formed as -expm1 so that weak absorption loses no digits), and the
// backward term likewise from the far end of the half box.
void addLayerAbsorption(const Device& d, std::size_t l, const LayerLight& light,
                        HalfBoxAbsorption& out) {
  const double alpha = light.alpha;
  for (int j = firstNode(d, l); j <= lastInterval(d, l); ++j) {
    const double w = d.dx[j] / 2;
    const double kept = std::exp(-alpha * w);  // across one half box
    const double g = -std::expm1(-alpha * w);
    const double forwardAtStart = light.a * std::exp(-alpha * (d.x[j] - light.xs));
    const double backwardAtEnd = light.b * std::exp(-alpha * (light.xe - d.x[j + 1]));
    out.after[j] += g * (forwardAtStart + backwardAtEnd * kept);
    out.before[j + 1] += g * (forwardAtStart * kept + backwardAtEnd);
  }
}

// generation = the absorbed photons of each box over its width; the boundary nodes' two half
// boxes also each on their own.
void storeBoxMeans(Device& d, const HalfBoxAbsorption& a) {
  const int last = d.nodeCount - 1;
  for (int i = 0; i <= last; ++i) {
    const double before = i > 0 ? d.dx[i - 1] : 0.0;
    const double after = i < last ? d.dx[i] : 0.0;
    d.generation[i] = (a.before[i] + a.after[i]) / ((before + after) / 2);
  }
  for (std::size_t k = 0; k < d.generationBefore.size(); ++k) {
    const int m = d.layerEnd[k] + 1;
    d.generationBefore[k] = a.before[m] / (d.dx[m - 1] / 2);
    d.generationAfter[k] = a.after[m] / (d.dx[m] / 2);
  }
}

// Multiple reflections: with F_l and B_l of the settled state, the intensity in layer l is
//   I(x) = [F_l (E1 + R_(l+1) T E3) + B_l (E3 + R_l T E1)] / (1 - R_l R_(l+1) T^2),
// E1 = e^(-alpha (x - xs)), E3 = e^(-alpha (xe - x)), T = e^(-alpha d_l).
void addMultipleReflectionAbsorption(const Device& d, std::span<const double> R,
                                     std::span<const double> alpha, StackState state,
                                     double photonFlux, HalfBoxAbsorption& out) {
  const std::vector<Layer>& layers = *d.layers;
  double xs = 0.0;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const double dl = thicknessCm(layers[l]);
    const double al = alpha[l];
    const double T = std::exp(-al * dl);
    const double scale = photonFlux / (1.0 - R[l] * R[l + 1] * std::exp(-2.0 * al * dl));
    const LayerLight light{al, xs, xs + dl, scale * (state.F[l] + state.B[l] * R[l] * T),
                           scale * (state.B[l] + state.F[l] * R[l + 1] * T)};
    addLayerAbsorption(d, l, light, out);
    xs += dl;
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
  HalfBoxAbsorption absorbed(d.nodeCount);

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
    if (!settleStack(layers, R, alphaAtLambda, prev, next)) {
      storeBoxMeans(d, absorbed);
      return false;
    }
    addMultipleReflectionAbsorption(d, R, alphaAtLambda, splitState(prev, L), photonFlux[i],
                                    absorbed);
  }
  storeBoxMeans(d, absorbed);
  return true;
}

bool computeGenerationSinglePass(Device& d, double frontReflectance, double backReflectance,
                                 const std::vector<double>& photonFlux,
                                 const std::vector<double>& wavelengths) {
  assert(d.layers != nullptr && !d.layers->empty() && !d.layerEnd.empty());
  assert(photonFlux.size() >= wavelengths.size());
  const std::vector<Layer>& layers = *d.layers;
  const std::size_t L = layers.size();
  HalfBoxAbsorption absorbed(d.nodeCount);
  std::vector<double> table(wavelengths.size() * L), forward(L), backward(L);
  fillAbsorptionTable(layers, wavelengths, table);
  for (std::size_t i = 0; i < wavelengths.size(); ++i) {
    const std::span<const double> alpha(table.data() + i * L, L);
    // The beam enters every layer with what the layers in front of it let through, is
    // reflected once at the back surface and crosses the layers again on its way out.
    double flux = photonFlux[i] * (1.0 - frontReflectance);
    for (std::size_t l = 0; l < L; ++l) {
      forward[l] = flux;
      flux *= std::exp(-alpha[l] * thicknessCm(layers[l]));
    }
    flux *= backReflectance;
    for (std::size_t l = L; l-- > 0;) {
      backward[l] = flux;
      flux *= std::exp(-alpha[l] * thicknessCm(layers[l]));
    }
    double xs = 0.0;
    for (std::size_t l = 0; l < L; ++l) {
      const double dl = thicknessCm(layers[l]);
      addLayerAbsorption(d, l, LayerLight{alpha[l], xs, xs + dl, forward[l], backward[l]},
                         absorbed);
      xs += dl;
    }
  }
  storeBoxMeans(d, absorbed);
  return true;
}

}  // namespace pvstack
