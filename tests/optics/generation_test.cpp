// SPDX-License-Identifier: MIT
#include "optics/generation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "../support/test_layers.h"
#include "device/mesh.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

using testing::siliconLayer;
using testing::tv;

constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
// Closed forms evaluated in another order of operations.
constexpr double kTightRel = 1e-12;
// Results of the fixed-point sweep, which stops once a sweep changes no intensity by more
// than 1e-6 of the incident one.
constexpr double kSettledRel = 1e-5;
// Energy balance: settled intensities plus trapezoid quadrature on a 0.5 nm mesh.
constexpr double kBalanceAbs = 1e-5;
// Uniform mesh step (nm) for the quadrature of the generation profile.
constexpr double kFineMeshNm = 0.5;
// Absorption coefficient (1/cm) of a layer at a wavelength beyond its table: the lookup's
// 0.01 1/m.
constexpr double kBeyondTablePerCm = 1e-4;
constexpr double kPerMetrePerPerCm = 100.0;

// One layer of a test stack: thickness, relative permittivity and absorption coefficient
// (1/cm) at each wavelength of the test spectrum.
struct Slab {
  double thicknessUm;
  double epsR;
  std::vector<double> alphaPerCm;
};

// A layer whose optical table lists the given coefficients at exactly the given
// wavelengths (so the lookup returns them as they are), on a uniform mesh of meshNm.
Layer opticalLayer(const Slab& s, const std::vector<double>& wavelengths, double meshNm) {
  Layer l = siliconLayer(s.thicknessUm, 0, 0, meshNm, meshNm);
  l.epsR = tv(s.epsR);
  l.opticalWavelength = wavelengths;
  for (double a : s.alphaPerCm) l.opticalValue.push_back(a * kPerMetrePerPerCm);
  return l;
}

// Layers and the shared-node device built from them (the device refers to the layers).
struct Stack {
  explicit Stack(std::vector<Layer> l) : layers(std::move(l)), device(buildDevice(layers, kT300)) {}
  Stack(const Stack&) = delete;
  Stack& operator=(const Stack&) = delete;
  std::vector<Layer> layers;
  Device device;
};

std::unique_ptr<Stack> makeStack(const std::vector<Slab>& slabs,
                                 const std::vector<double>& wavelengths, double meshNm) {
  std::vector<Layer> layers;
  for (const Slab& s : slabs) layers.push_back(opticalLayer(s, wavelengths, meshNm));
  return std::make_unique<Stack>(std::move(layers));
}

void fillWithNaN(Device& d) {
  d.generation.assign(d.nodeCount, std::numeric_limits<double>::quiet_NaN());
}

void expectEveryNodeWritten(const Device& d) {
  for (int j = 0; j < d.nodeCount; ++j) {
    ASSERT_TRUE(std::isfinite(d.generation[j])) << "node " << j << " of " << d.nodeCount;
  }
}

// Layer of node j on the shared-node mesh: the node after layerEnd[k] opens layer k+1.
std::size_t layerOfNode(const Device& d, int j) {
  std::size_t k = 0;
  while (j > d.layerEnd[k]) ++k;
  return k;
}

// Mean over node j's box of a profile g(layer, x) (cm^-3 s^-1), each half box with the layer it
// lies in: [x_j - dx_(j-1)/2, x_j] in the layer of node j-1, [x_j, x_j + dx_j/2] in node j's.
// Composite Simpson rule, independent of the closed-form integrals of the code.
template <class Profile>
double boxMean(const Device& d, int j, Profile g) {
  constexpr int kPieces = 64;
  const auto simpson = [&](std::size_t layer, double a, double b) {
    const double h = (b - a) / kPieces;
    double sum = g(layer, a) + g(layer, b);
    for (int k = 1; k < kPieces; ++k) sum += (k % 2 == 1 ? 4.0 : 2.0) * g(layer, a + k * h);
    return sum * h / 3.0;
  };
  double integral = 0.0;
  double width = 0.0;
  if (j > 0) {
    const double w = d.dx[j - 1] / 2;
    integral += simpson(layerOfNode(d, j - 1), d.x[j] - w, d.x[j]);
    width += w;
  }
  if (j < d.nodeCount - 1) {
    const double w = d.dx[j] / 2;
    integral += simpson(layerOfNode(d, j), d.x[j], d.x[j] + w);
    width += w;
  }
  return integral / width;
}

// Photons absorbed in the device per cm^2 and s: the box means times the box widths.
double absorbedFlux(const Device& d) {
  double sum = 0.0;
  for (int j = 0; j < d.nodeCount; ++j) {
    const double before = j > 0 ? d.dx[j - 1] : 0.0;
    const double after = j < d.nodeCount - 1 ? d.dx[j] : 0.0;
    sum += d.generation[j] * (before + after) / 2;
  }
  return sum;
}

double fresnelReflectance(double epsA, double epsB) {
  const double na = std::sqrt(epsA);
  const double nb = std::sqrt(epsB);
  return std::pow((na - nb) / (na + nb), 2);
}

// ---------------------------------------------------------------------------------------
// Reference model: incoherent transfer matrices. A 2x2 matrix maps the (forward, backward)
// intensities just behind an element (interface or slab) to those just in front of it.

using Intensities = std::array<double, 2>;  // forward, backward
using Transfer = std::array<double, 4>;     // row-major

Transfer multiply(const Transfer& a, const Transfer& b) {
  return {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
          a[2] * b[1] + a[3] * b[3]};
}

Intensities transfer(const Transfer& m, const Intensities& v) {
  return {m[0] * v[0] + m[1] * v[1], m[2] * v[0] + m[3] * v[1]};
}

// Interface of reflectance R and transmittance T = 1 - R between media a (front) and b:
// I+b = T I+a + R I-b and I-a = R I+a + T I-b, solved for the a side.
Transfer interfaceTransfer(double R) {
  const double T = 1.0 - R;
  return {1.0 / T, -R / T, R / T, (T * T - R * R) / T};
}

// Slab of optical thickness tau: forward light loses e^-tau on the way in, backward light on
// the way out.
Transfer slabTransfer(double tau) { return {std::exp(tau), 0.0, 0.0, std::exp(-tau)}; }

struct IncoherentStack {
  double reflectance;                   // fraction leaving through the front surface
  double transmittance;                 // fraction leaving through the back surface
  std::vector<Intensities> atBackFace;  // per layer, just inside its back face
};

IncoherentStack solveIncoherentStack(const std::vector<Slab>& slabs, std::size_t lambda,
                                     double frontReflectance, double backReflectance) {
  const std::size_t L = slabs.size();
  std::vector<double> R(L + 1);
  R[0] = frontReflectance;
  R[L] = backReflectance;
  for (std::size_t k = 1; k < L; ++k) R[k] = fresnelReflectance(slabs[k - 1].epsR, slabs[k].epsR);
  auto tau = [&](std::size_t k) {
    return slabs[k].alphaPerCm[lambda] * slabs[k].thicknessUm * kCmPerMicron;
  };

  Transfer total = interfaceTransfer(R[0]);
  for (std::size_t k = 0; k < L; ++k) {
    total = multiply(total, multiply(slabTransfer(tau(k)), interfaceTransfer(R[k + 1])));
  }
  // Unit light in front, nothing coming from behind: (1, r) = total (t, 0).
  IncoherentStack result{total[2] / total[0], 1.0 / total[0], std::vector<Intensities>(L)};
  Intensities v{result.transmittance, 0.0};
  for (std::size_t k = L; k-- > 0;) {
    v = transfer(interfaceTransfer(R[k + 1]), v);
    result.atBackFace[k] = v;
    v = transfer(slabTransfer(tau(k)), v);
  }
  return result;
}

// ---------------------------------------------------------------------------------------
// Beer-Lambert limit of both models.

enum class Model { kMultipleReflections, kSinglePass };

bool runModel(Model model, Device& d, double r0, double rl, const std::vector<double>& flux,
              const std::vector<double>& lambdas) {
  return model == Model::kMultipleReflections
             ? computeGeneration(d, r0, rl, flux, lambdas)
             : computeGenerationSinglePass(d, r0, rl, flux, lambdas);
}

struct BeerLambertCase {
  Model model;
  double frontReflectance;
};

void PrintTo(const BeerLambertCase& c, std::ostream* os) {
  *os << (c.model == Model::kMultipleReflections ? "multiple reflections" : "single pass")
      << ", R0 = " << c.frontReflectance;
}

class BeerLambert : public ::testing::TestWithParam<BeerLambertCase> {};

// One layer without back reflection: G(x) = sum_i Phi_i (1 - R0) alpha_i e^(-alpha_i x), whose
// mean over every node's box is written.
// The spectrum samples the table between two entries, on an entry and beyond its end; the
// fluxes are chosen so that the three terms are of similar size at the front.
TEST_P(BeerLambert, OneLayerWithoutBackReflectionDecaysExponentially) {
  const BeerLambertCase c = GetParam();
  Layer l = siliconLayer(1.0, 0, 0, 5, 20);
  l.opticalWavelength = {300e-9, 500e-9, 700e-9, 900e-9};
  l.opticalValue = {2e7, 1e7, 1e6, 1e5};  // 1/m
  const std::vector<double> lambdas{400e-9, 700e-9, 1000e-9};
  const std::vector<double> flux{1e16, 1e17, 1e25};
  const std::vector<double> alphaPerCm{1.5e5, 1e4, kBeyondTablePerCm};
  Stack s({l});
  Device& d = s.device;
  fillWithNaN(d);
  EXPECT_TRUE(runModel(c.model, d, c.frontReflectance, 0.0, flux, lambdas));
  expectEveryNodeWritten(d);
  const auto profile = [&](std::size_t, double x) {
    double g = 0.0;
    for (std::size_t i = 0; i < lambdas.size(); ++i) {
      g += flux[i] * (1.0 - c.frontReflectance) * alphaPerCm[i] * std::exp(-alphaPerCm[i] * x);
    }
    return g;
  };
  for (int j = 0; j < d.nodeCount; ++j) {
    const double expected = boxMean(d, j, profile);
    EXPECT_NEAR(d.generation[j], expected, kTightRel * expected) << "node " << j;
  }
}

INSTANTIATE_TEST_SUITE_P(Generation, BeerLambert,
                         ::testing::Values(BeerLambertCase{Model::kMultipleReflections, 0.0},
                                           BeerLambertCase{Model::kMultipleReflections, 0.3},
                                           BeerLambertCase{Model::kSinglePass, 0.0},
                                           BeerLambertCase{Model::kSinglePass, 0.3}));

// ---------------------------------------------------------------------------------------
// Multiple reflections against the transfer-matrix reference.

struct ReflectingStackCase {
  std::string name;
  std::vector<Slab> slabs;  // one coefficient each, at kBalanceWavelength
  double frontReflectance;
  double backReflectance;
};

constexpr double kBalanceWavelength = 600e-9;
constexpr double kBalanceFlux = 1e17;  // cm^-2 s^-1

class ReflectingStack : public ::testing::TestWithParam<ReflectingStackCase> {};

// Absorbed plus escaping through the front plus escaping through the back is all the light,
// with the absorbed fraction taken from the generation of the boxes (which cover the device
// once) and the escaping ones from the transfer matrices; and every box mean is that of alpha
// times the forward plus backward intensity of the reference, half box by half box.
TEST_P(ReflectingStack, ConservesEnergyAndMatchesTransferMatrices) {
  const ReflectingStackCase& c = GetParam();
  const std::vector<double> lambdas{kBalanceWavelength};
  const std::vector<double> flux{kBalanceFlux};
  std::unique_ptr<Stack> s = makeStack(c.slabs, lambdas, kFineMeshNm);
  Device& d = s->device;
  fillWithNaN(d);
  ASSERT_TRUE(computeGeneration(d, c.frontReflectance, c.backReflectance, flux, lambdas));
  expectEveryNodeWritten(d);

  const IncoherentStack ref =
      solveIncoherentStack(c.slabs, 0, c.frontReflectance, c.backReflectance);
  const double absorbed = absorbedFlux(d) / kBalanceFlux;
  EXPECT_GT(absorbed, 0.0);
  EXPECT_NEAR(absorbed + ref.reflectance + ref.transmittance, 1.0, kBalanceAbs)
      << "absorbed " << absorbed << ", front " << ref.reflectance << ", back " << ref.transmittance;

  std::vector<double> backFace;  // cm, from the layer thicknesses
  double position = 0.0;
  for (const Slab& slab : c.slabs) backFace.push_back(position += slab.thicknessUm * kCmPerMicron);
  const auto profile = [&](std::size_t layer, double x) {
    const double alpha = c.slabs[layer].alphaPerCm[0];
    const Intensities& back = ref.atBackFace[layer];
    const double depthToBack = backFace[layer] - x;
    const double intensity =
        back[0] * std::exp(alpha * depthToBack) + back[1] * std::exp(-alpha * depthToBack);
    return kBalanceFlux * alpha * intensity;
  };
  for (int j = 0; j < d.nodeCount; ++j) {
    const double expected = boxMean(d, j, profile);
    EXPECT_NEAR(d.generation[j], expected, kSettledRel * expected) << "node " << j;
  }
  // A boundary node's half boxes, each on its own.
  for (std::size_t k = 0; k < d.generationBefore.size(); ++k) {
    const int m = d.layerEnd[k] + 1;
    const double w = d.dx[m - 1] / 2;
    double before = 0.0;
    constexpr int kPieces = 200;
    for (int p = 0; p < kPieces; ++p) before += profile(k, d.x[m] - w + (p + 0.5) * w / kPieces);
    before /= kPieces;
    EXPECT_NEAR(d.generationBefore[k], before, 1e-4 * before) << "boundary " << k;
    const double h = (d.dx[m - 1] + d.dx[m]) / 2;
    EXPECT_NEAR(d.generation[m] * h,
                (d.generationBefore[k] * w + d.generationAfter[k] * d.dx[m] / 2),
                kTightRel * d.generation[m] * h);
  }
}

void PrintTo(const ReflectingStackCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Generation, ReflectingStack,
    ::testing::Values(
        ReflectingStackCase{"OneLayer", {{1.0, 11.7, {1e4}}}, 0.3, 0.9},
        ReflectingStackCase{"TwoLayers", {{0.4, 4.0, {3e4}}, {0.6, 12.25, {5e3}}}, 0.1, 0.8},
        ReflectingStackCase{"ThreeLayers",
                            {{0.2, 2.25, {1e3}}, {0.5, 12.0, {2e4}}, {0.3, 6.25, {100}}},
                            0.05,
                            0.95},
        // Weak absorption: many passes, strong inner reflections (R = 0.36 between epsR 1
        // and 16).
        ReflectingStackCase{"ThreeWeaklyAbsorbingLayers",
                            {{0.3, 1.0, {300}}, {0.4, 16.0, {500}}, {0.3, 4.0, {200}}},
                            0.5,
                            0.99}),
    [](const ::testing::TestParamInfo<ReflectingStackCase>& info) { return info.param.name; });

// Equal permittivities give a reflection-free interface: two layers of one coefficient
// produce the profile of one layer of their summed thickness, also with reflecting outer
// surfaces and at several wavelengths (the last beyond the table).
TEST(Generation, InterfaceBetweenEqualPermittivitiesIsInvisible) {
  const std::vector<double> table{400e-9, 600e-9};
  const std::vector<double> alphaPerCm{2e4, 3e3};
  const std::vector<double> lambdas{400e-9, 600e-9, 900e-9};
  const std::vector<double> flux{1e17, 2e17, 1e21};
  std::unique_ptr<Stack> one = makeStack({{1.0, 11.7, alphaPerCm}}, table, kFineMeshNm);
  std::unique_ptr<Stack> two =
      makeStack({{0.4, 11.7, alphaPerCm}, {0.6, 11.7, alphaPerCm}}, table, kFineMeshNm);
  ASSERT_EQ(one->device.nodeCount, two->device.nodeCount);
  fillWithNaN(two->device);
  ASSERT_TRUE(computeGeneration(one->device, 0.4, 0.9, flux, lambdas));
  ASSERT_TRUE(computeGeneration(two->device, 0.4, 0.9, flux, lambdas));
  expectEveryNodeWritten(two->device);
  for (int j = 0; j < one->device.nodeCount; ++j) {
    ASSERT_NEAR(two->device.x[j], one->device.x[j], kTightRel * one->device.x.back());
    const double expected = one->device.generation[j];
    EXPECT_NEAR(two->device.generation[j], expected, kSettledRel * expected) << "node " << j;
  }
}

TEST(Generation, EmptySpectrumGivesNoGeneration) {
  for (Model model : {Model::kMultipleReflections, Model::kSinglePass}) {
    std::unique_ptr<Stack> s = makeStack({{0.3, 4.0, {1e4}}, {0.5, 11.7, {1e3}}}, {500e-9}, 5);
    fillWithNaN(s->device);
    EXPECT_TRUE(runModel(model, s->device, 0.1, 0.5, {}, {}));
    for (double g : s->device.generation) EXPECT_EQ(g, 0.0);
  }
}

// ---------------------------------------------------------------------------------------
// Single-pass model.

// The single-pass profile at x in layer k from optical depths through the true layer
// thicknesses: the beam going in crosses every layer in front of x, the beam reflected at the
// back surface every layer behind it on the way back.
struct SinglePassReference {
  std::vector<Slab> slabs;
  std::vector<double> flux;
  double r0, rl;
  double depth(std::size_t i, double from, double to) const {
    double tau = 0.0;
    double start = 0.0;
    for (const Slab& slab : slabs) {
      const double end = start + slab.thicknessUm * kCmPerMicron;
      tau += slab.alphaPerCm[i] * std::max(0.0, std::min(end, to) - std::max(start, from));
      start = end;
    }
    return tau;
  }
  double operator()(std::size_t k, double x) const {
    double total = 0.0;
    for (const Slab& slab : slabs) total += slab.thicknessUm * kCmPerMicron;
    double g = 0.0;
    for (std::size_t i = 0; i < flux.size(); ++i) {
      const double entering = flux[i] * (1.0 - r0);
      const double returning = rl * std::exp(-depth(i, 0.0, total)) * std::exp(-depth(i, x, total));
      g += slabs[k].alphaPerCm[i] * entering * (std::exp(-depth(i, 0.0, x)) + returning);
    }
    return g;
  }
};

std::vector<double> singlePassProfile(const Device& d, const std::vector<Slab>& slabs,
                                      const std::vector<double>& flux, double r0, double rl) {
  const SinglePassReference reference{slabs, flux, r0, rl};
  std::vector<double> g(d.nodeCount);
  for (int j = 0; j < d.nodeCount; ++j) g[j] = boxMean(d, j, reference);
  return g;
}

struct SinglePassCase {
  std::string name;
  std::vector<Slab> slabs;  // coefficients at kSinglePassWavelengths
  double frontReflectance;
  double backReflectance;
};

const std::vector<double> kSinglePassWavelengths{400e-9, 600e-9, 800e-9};
const std::vector<double> kSinglePassFlux{1e17, 3e17, 2e17};

class SinglePass : public ::testing::TestWithParam<SinglePassCase> {};

TEST_P(SinglePass, FollowsTheBeamInAndBackOut) {
  const SinglePassCase& c = GetParam();
  // A coarse mesh makes the half boxes of each boundary node long enough to matter.
  std::unique_ptr<Stack> s = makeStack(c.slabs, kSinglePassWavelengths, 20);
  Device& d = s->device;
  fillWithNaN(d);
  EXPECT_TRUE(computeGenerationSinglePass(d, c.frontReflectance, c.backReflectance, kSinglePassFlux,
                                          kSinglePassWavelengths));
  expectEveryNodeWritten(d);
  const std::vector<double> expected =
      singlePassProfile(d, c.slabs, kSinglePassFlux, c.frontReflectance, c.backReflectance);
  for (int j = 0; j < d.nodeCount; ++j) {
    EXPECT_NEAR(d.generation[j], expected[j], kTightRel * expected[j]) << "node " << j;
  }
}

void PrintTo(const SinglePassCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Generation, SinglePass,
    ::testing::Values(SinglePassCase{"OneLayer", {{1.0, 11.7, {5e4, 1e4, 2e3}}}, 0.2, 0.7},
                      SinglePassCase{"TwoLayers",
                                     {{0.3, 4.0, {1e5, 2e4, 1e3}}, {0.8, 11.7, {3e4, 8e3, 5e2}}},
                                     0.1,
                                     0.9},
                      SinglePassCase{"ThreeLayers",
                                     {{0.2, 4.0, {8e4, 1e4, 1e2}},
                                      {0.5, 11.7, {2e4, 2e3, 3e3}},
                                      {0.3, 6.0, {1e5, 5e4, 1e4}}},
                                     0.05,
                                     0.6}),
    [](const ::testing::TestParamInfo<SinglePassCase>& info) { return info.param.name; });

TEST(SinglePassModel, FullFrontReflectionLetsNoLightIn) {
  std::unique_ptr<Stack> s = makeStack({{0.3, 4.0, {1e5, 2e4, 1e3}}, {0.8, 11.7, {3e4, 8e3, 5e2}}},
                                       kSinglePassWavelengths, 20);
  fillWithNaN(s->device);
  EXPECT_TRUE(
      computeGenerationSinglePass(s->device, 1.0, 0.8, kSinglePassFlux, kSinglePassWavelengths));
  for (double g : s->device.generation) EXPECT_EQ(g, 0.0);
}

// In one layer the beam reflected at the back adds, over the front node's half box [0, w],
// sum_i RL (1 - R0) Phi_i e^(-2 alpha_i L) (e^(alpha_i w) - 1) to the incoming beam's
// sum_i (1 - R0) Phi_i (1 - e^(-alpha_i w)), both divided by w.
TEST(SinglePassModel, BackReflectionReturnsToTheFrontNode) {
  const std::vector<double> alphaPerCm{5e4, 1e4, 2e3};
  const double r0 = 0.25;
  const double rl = 0.6;
  std::unique_ptr<Stack> s = makeStack({{1.0, 11.7, alphaPerCm}}, kSinglePassWavelengths, 20);
  const Device& d = s->device;
  computeGenerationSinglePass(s->device, r0, rl, kSinglePassFlux, kSinglePassWavelengths);
  const double thickness = 1.0 * kCmPerMicron;
  const double w = d.dx[0] / 2;
  double incoming = 0.0;
  double returning = 0.0;
  for (std::size_t i = 0; i < alphaPerCm.size(); ++i) {
    const double a = alphaPerCm[i];
    incoming += (1.0 - r0) * kSinglePassFlux[i] * (1.0 - std::exp(-a * w)) / w;
    returning += rl * (1.0 - r0) * kSinglePassFlux[i] * std::exp(-2.0 * a * thickness) *
                 (std::exp(a * w) - 1.0) / w;
  }
  EXPECT_NEAR(d.generation[0] - incoming, returning, 1e-9 * incoming);
}

// Without back reflection, the second layer starts from the flux that crossed the whole first
// layer, and its boundary node's half box behind the boundary absorbs with its own coefficient.
TEST(SinglePassModel, SecondLayerStartsFromTheFluxThroughTheWholeFirstLayer) {
  const std::vector<Slab> slabs{{0.3, 4.0, {1e5, 2e4, 1e3}}, {0.8, 11.7, {3e4, 8e3, 5e2}}};
  std::unique_ptr<Stack> s = makeStack(slabs, kSinglePassWavelengths, 20);
  const Device& d = s->device;
  const double r0 = 0.1;
  computeGenerationSinglePass(s->device, r0, 0.0, kSinglePassFlux, kSinglePassWavelengths);
  const int m = d.layerEnd[0] + 1;
  const double front = slabs[0].thicknessUm * kCmPerMicron;
  const double w = d.dx[m] / 2;
  double expected = 0.0;
  for (std::size_t i = 0; i < kSinglePassFlux.size(); ++i) {
    const double a0 = slabs[0].alphaPerCm[i];
    const double a1 = slabs[1].alphaPerCm[i];
    const double entering = (1.0 - r0) * kSinglePassFlux[i] * std::exp(-a0 * front);
    expected += entering * (1.0 - std::exp(-a1 * w)) / w;
  }
  EXPECT_NEAR(d.generationAfter[0], expected, 1e-9 * expected);
}

// ---------------------------------------------------------------------------------------
// Failure of the fixed-point sweep and the fallback.

// Mirrors of reflectance 0.9999 on both surfaces, inner interfaces between epsR 1 and 16
// (R = 0.36) and almost no absorption: the light bounces some ten thousand times before it
// is lost, the intensities approach their limit by about 1e-4 of the distance per sweep, and
// the sweep changes them by more than its tolerance for all 5000 sweeps. (With mirrors of
// 0.999999 the change per sweep drops below the tolerance long before the limit is reached,
// so the sweep stops early instead of failing.) The first wavelength is strongly absorbed
// and settles; the second lies beyond every table (alpha = 1e-4 1/cm).
TEST(Generation, StrongReflectionsWithoutAbsorptionFailAndSinglePassTakesOver) {
  const double mirror = 0.9999;
  const std::vector<double> table{300e-9, 500e-9};
  const std::vector<double> lambdas{400e-9, 1000e-9};
  const std::vector<double> flux{1e17, 1e17};
  // Coefficients at the table's two wavelengths, and at the two of the spectrum.
  const std::vector<Slab> tableSlabs{
      {0.3, 1.0, {1e5, 1e5}}, {0.4, 16.0, {1e5, 1e5}}, {0.3, 1.0, {1e5, 1e5}}};
  const std::vector<Slab> slabs{{0.3, 1.0, {1e5, kBeyondTablePerCm}},
                                {0.4, 16.0, {1e5, kBeyondTablePerCm}},
                                {0.3, 1.0, {1e5, kBeyondTablePerCm}}};
  std::unique_ptr<Stack> failing = makeStack(tableSlabs, table, 5);
  std::unique_ptr<Stack> firstOnly = makeStack(tableSlabs, table, 5);
  ASSERT_TRUE(computeGeneration(firstOnly->device, mirror, mirror, {flux[0]}, {lambdas[0]}));
  fillWithNaN(failing->device);
  EXPECT_FALSE(computeGeneration(failing->device, mirror, mirror, flux, lambdas));
  // What is left is the contribution of the wavelength completed before the failing one.
  for (int j = 0; j < failing->device.nodeCount; ++j) {
    EXPECT_EQ(failing->device.generation[j], firstOnly->device.generation[j]) << "node " << j;
  }

  Device& d = failing->device;
  fillWithNaN(d);
  EXPECT_TRUE(computeGenerationSinglePass(d, mirror, mirror, flux, lambdas));
  expectEveryNodeWritten(d);
  const std::vector<double> expected = singlePassProfile(d, slabs, flux, mirror, mirror);
  for (int j = 0; j < d.nodeCount; ++j) {
    EXPECT_NEAR(d.generation[j], expected[j], kTightRel * expected[j]) << "node " << j;
  }
}

}  // namespace
}  // namespace pvstack
