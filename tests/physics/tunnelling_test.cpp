// SPDX-License-Identifier: MIT
#include "physics/tunnelling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/test_layers.h"
#include "device/mesh.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

using testing::siliconLayer;

constexpr double kRoomTemperatureK = 300.0;
constexpr double kT = kBoltzmannEvPerK * kRoomTemperatureK;  // eV
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Effective densities of states (cm^-3): silicon-like and CdTe-like conduction bands, and the
// value given to every density the spike does not use, so that a factor taken from the wrong
// band or the wrong side of the interface shows.
constexpr double kSiliconDos = 2.8e19;
constexpr double kLightBandDos = 8.0e17;
constexpr double kUnusedDos = 1.0e18;

// Vacuum level at the interface (eV) and the affinity of the spike layer.
constexpr double kTopEv = 0.5;
constexpr double kSpikeAffinityEv = 4.0;
// Hole devices are the electron devices mirrored in energy: E0 -> -E0, and chi + Eg of each
// layer is 9.5 eV - chi of the electron device (spike layer chi 4.0, Eg 1.5; the other layer
// the gap smaller by the window), so that Ev(x) of the one is -Ec(x) - 9.5 eV of the other.
constexpr double kHoleSpikeGapEv = 1.5;

// Energy step (eV) between neighbouring nodes of a resolved triangular spike. The factor is a
// Riemann sum in energy of (1/kT) T(u) e^(u/kT) du, so its relative error is about
// step / (2 min(kT, u_t)) with u_t = (3F / 2 kappa)^(2/3) the depth over which T falls, plus at
// most one missing step at the window's far edge: at most 4e-4 for the fields used here (the
// weakest field, u_t = 0.013 eV).
constexpr double kResolvedStepEv = 1e-5;
constexpr double kTfeRel = 2e-3;
// The WKB exponent by trapezoids of sqrt(u) on a resolved spike: the square-root corner at the
// top costs about 0.3 (h / depth)^1.5 of the exponent, ~1e-7 here.
constexpr double kWkbRel = 1e-5;
// Mirror images in x differ only by the rounding of the node positions; mirror images in
// energy compute the same differences of E0.
constexpr double kMirrorRel = 1e-10;

// Composite Simpson intervals of the reference quadrature.
constexpr int kSimpsonIntervals = 20000;

TextValue number(double v) {
  std::ostringstream s;
  s.precision(17);
  s << v;
  return makeTextValue(s.str());
}

// ---- Independent reference: the thermionic-field emission integral of a triangular spike ----

// kappa = 2 sqrt(2 m*) / hbar in cm^-1 eV^-1/2, with the effective mass that gives the density
// of states dos (cm^-3): Nc = 2 (2 pi m* kT / h^2)^(3/2). Worked in SI; Planck's constant
// cancels between m* and hbar.
double kappaFromDensityOfStates(double dos) {
  constexpr double kCubicCmPerCubicMetre = 1e6;
  constexpr double kCmPerMetre = 100.0;
  const double kTJ = kT * kElementaryChargeC;
  const double hbar = kPlanckJs / (2.0 * std::numbers::pi);
  const double mass = std::pow(dos * kCubicCmPerCubicMetre / 2.0, 2.0 / 3.0) * kPlanckJs *
                      kPlanckJs / (2.0 * std::numbers::pi * kTJ);
  const double kappaPerMetrePerRootJoule = 2.0 * std::sqrt(2.0 * mass) / hbar;
  return kappaPerMetrePerRootJoule * std::sqrt(kElementaryChargeC) / kCmPerMetre;
}

// WKB exponent of a carrier at depth u (eV) below the top of a spike of constant field F
// (V/cm): kappa * integral_0^(u/F) sqrt(u - F y) dy = kappa (2/3) u^(3/2) / F.
double triangularWkbExponent(double kappa, double u, double field) {
  return kappa * (2.0 / 3.0) * std::pow(u, 1.5) / field;
}

// WKB exponent at depth u (eV) below the top, for one barrier shape.
using WkbExponent = std::function<double(double u)>;

// delta = (1/kT) integral_0^W T(u) e^(u/kT) du over the window of height W below the top.
// With u = v^2 the integrand 2 v T(v^2) e^(v^2/kT) is smooth, so Simpson's rule converges fast.
double tfeReference(double window, const WkbExponent& exponent) {
  const auto f = [&](double v) {
    const double u = v * v;
    return 2.0 * v * std::exp(u / kT - exponent(u));
  };
  const double b = std::sqrt(window);
  const double h = b / kSimpsonIntervals;
  double sum = f(0.0) + f(b);
  for (int i = 1; i < kSimpsonIntervals; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f(i * h);
  return sum * h / 3.0 / kT;
}

double tfeReference(double window, double field, double dos) {
  const double kappa = kappaFromDensityOfStates(dos);
  return tfeReference(window, [&](double u) { return triangularWkbExponent(kappa, u, field); });
}

// A depletion-shaped spike beside a uniformly doped layer: at distance s from the interface
// the band edge lies u(s) = V (1 - (1 - s/W)^2) below the top (V beyond the depletion width
// W). With y = 1 - s/W, a carrier at depth u sees the barrier V y^2 - (V - u) = V (y^2 - a^2),
// a^2 = 1 - u/V, between y = 1 and y = a, so its exponent is
// kappa W sqrt(V) integral_a^1 sqrt(y^2 - a^2) dy
//   = kappa W sqrt(V) / 2 (b - a^2 ln((1 + b) / a)), b = sqrt(1 - a^2) = sqrt(u / V).
struct Parabola {
  double bendingEv;  // V
  double widthCm;    // W
  double depth(double s) const {
    const double y = 1.0 - std::min(s, widthCm) / widthCm;
    return bendingEv * (1.0 - y * y);
  }
  double wkbExponent(double kappa, double u) const {
    const double a2 = 1.0 - u / bendingEv;
    const double b = std::sqrt(u / bendingEv);
    return kappa * widthCm * std::sqrt(bendingEv) / 2.0 *
           (b - a2 * std::log((1.0 + b) / std::sqrt(a2)));
  }
  // The exponent of the depth below the top, sqrt(u(s')) integrated from the top to the
  // carrier: kappa W sqrt(V) integral_a^1 sqrt(1 - y^2) dy. Equal to the WKB exponent for a
  // straight band edge only; here larger, so it underestimates the tunnelling.
  double depthBelowTopExponent(double kappa, double u) const {
    const double a = std::sqrt(1.0 - u / bendingEv);
    return kappa * widthCm * std::sqrt(bendingEv) / 2.0 *
           (std::numbers::pi / 2.0 - std::asin(a) - a * std::sqrt(1.0 - a * a));
  }
};

// ---- Two-layer split devices with a spike next to their interface ----

enum class Carrier { kElectron, kHole };
// kLeft: the spike layer comes before the interface; kRight: after it.
enum class Side { kLeft, kRight };

struct SpikeGeometry {
  double windowEv;     // band offset: height of the energy window below the top
  double dos;          // Nc (electrons) or Nv (holes) of the spike layer, cm^-3
  double spikeUm;      // thickness of the spike layer
  double spikeStepNm;  // its uniform mesh step
  double otherUm = 0.01;
  double otherStepNm = 1.0;
};

Layer uniformLayer(double thicknessUm, double stepNm, double affinity, double gap, double nc,
                   double nv) {
  Layer l = siliconLayer(1.0, 0.0, 0.0);
  l.thickness = number(thicknessUm);
  l.meshMin = number(stepNm);
  l.meshMax = number(stepNm);
  l.affinity = number(affinity);
  l.bandGap = number(gap);
  l.nc = number(nc);
  l.nv = number(nv);
  return l;
}

// The device, its vacuum level, and node numbering counted from the interface: spike node m
// lies m nodes into the spike layer (m = 0 is the top, at the interface), other node m as far
// into the other layer.
struct SpikeDevice {
  std::unique_ptr<std::vector<Layer>> layers;  // on the heap: the device points at it
  Device d;
  std::vector<double> e0;
  Carrier carrier = Carrier::kElectron;
  Side side = Side::kLeft;
  int interface = -1;
  int spikeNodes = 0;
  int otherNodes = 0;

  int spikeNode(int m) const { return side == Side::kLeft ? interface - m : interface + 1 + m; }
  int otherNode(int m) const { return side == Side::kLeft ? interface + 1 + m : interface - m; }
  double distance(int node) const { return std::fabs(d.x[node] - d.x[interface]); }
  // First node of the spike layer's side at the interface: the top the WKB integral starts from.
  int top() const { return spikeNode(0); }
  double factor() const {
    return carrier == Carrier::kElectron ? d.tunnelFactorN[interface] : d.tunnelFactorP[interface];
  }
};

// Electrons: the spike layer has the smaller affinity, so its conduction band is the barrier.
// Holes: the energy mirror image, a valence-band dip of the same depth in the spike layer.
SpikeDevice buildSpikeDevice(const SpikeGeometry& g, Carrier carrier, Side side) {
  Layer spike, other;
  if (carrier == Carrier::kElectron) {
    spike = uniformLayer(g.spikeUm, g.spikeStepNm, kSpikeAffinityEv, 1.12, g.dos, kUnusedDos);
    other = uniformLayer(g.otherUm, g.otherStepNm, kSpikeAffinityEv + g.windowEv, 1.12, kUnusedDos,
                         kUnusedDos);
  } else {
    spike = uniformLayer(g.spikeUm, g.spikeStepNm, kSpikeAffinityEv, kHoleSpikeGapEv, kUnusedDos,
                         g.dos);
    other = uniformLayer(g.otherUm, g.otherStepNm, kSpikeAffinityEv, kHoleSpikeGapEv - g.windowEv,
                         kUnusedDos, kUnusedDos);
  }
  SpikeDevice s;
  s.carrier = carrier;
  s.side = side;
  s.layers = std::make_unique<std::vector<Layer>>();
  if (side == Side::kLeft) {
    *s.layers = {spike, other};
  } else {
    *s.layers = {other, spike};
  }
  s.d = buildSplitDevice(*s.layers, kT);
  for (int i = 0; i <= s.d.nodeCount - 2; ++i) {
    if (s.d.dx[i] == 0.0) {
      s.interface = i;
      break;
    }
  }
  const int before = s.interface + 1;
  const int after = s.d.nodeCount - before;
  s.spikeNodes = side == Side::kLeft ? before : after;
  s.otherNodes = side == Side::kLeft ? after : before;
  s.e0.assign(static_cast<std::size_t>(s.d.nodeCount), kNaN);
  return s;
}

// Band profile given as the carrier's depth below the top in the spike layer and its height
// above the top in the other layer, both >= 0 for a spike; E0 is continuous at the interface.
using NodeProfile = std::function<double(int m, double distanceCm)>;

void applyProfile(SpikeDevice& s, const NodeProfile& spikeDepth, const NodeProfile& otherRise) {
  const double sign = s.carrier == Carrier::kElectron ? 1.0 : -1.0;
  for (int m = 0; m < s.spikeNodes; ++m) {
    const int i = s.spikeNode(m);
    s.e0[i] = sign * (kTopEv - spikeDepth(m, s.distance(i)));
  }
  for (int m = 0; m < s.otherNodes; ++m) {
    const int i = s.otherNode(m);
    s.e0[i] = sign * (kTopEv + otherRise(m, s.distance(i)));
  }
}

NodeProfile ramp(double field) {
  return [field](int, double distanceCm) { return field * distanceCm; };
}
NodeProfile flat() {
  return [](int, double) { return 0.0; };
}

// A triangular spike of field F (V/cm), meshed with kResolvedStepEv per node and a little
// thicker than the window, so that the window ends inside it; the field continues into the
// other layer.
SpikeDevice triangularSpike(double windowEv, double field, double dos, Carrier carrier, Side side) {
  const double spikeDepthCm = windowEv / field;
  SpikeGeometry g{windowEv, dos, 1.05 * spikeDepthCm * kMicronPerCm,
                  kResolvedStepEv / field * kMicronPerCm / kMicronPerNanometre};
  SpikeDevice s = buildSpikeDevice(g, carrier, side);
  applyProfile(s, ramp(field), ramp(field));
  return s;
}

// The same with its tunnelling factors computed.
SpikeDevice resolvedTriangularSpike(double windowEv, double field, double dos, Carrier carrier,
                                    Side side) {
  SpikeDevice s = triangularSpike(windowEv, field, dos, carrier, side);
  computeTunnelFactors(s.d, s.e0);
  return s;
}

// The depletion-shaped spike beside a 1e18 cm^-3 layer (CdS-like, eps_r 10): V = 0.3 eV over
// W = sqrt(2 eps V / q N) = 18 nm, with the window (0.25 eV) ending inside it. Nodes 0.005 nm
// apart: energy steps of at most 2 V / W * h = 1.7e-4 eV (at the top), which keeps the Riemann
// sum within about step / 2 kT = 3e-3 of the integral; the field at the top continues into the
// other layer.
constexpr Parabola kDepletionSpike{0.3, 18e-7};
constexpr double kDepletionWindowEv = 0.25;
constexpr double kDepletionDos = 2.2e18;
constexpr double kDepletionStepNm = 0.005;
constexpr double kDepletionRel = 3e-3;

SpikeDevice depletionSpike(Carrier carrier, Side side) {
  const SpikeGeometry g{kDepletionWindowEv, kDepletionDos, kDepletionSpike.widthCm * kMicronPerCm,
                        kDepletionStepNm};
  SpikeDevice s = buildSpikeDevice(g, carrier, side);
  const double fieldAtTop = 2.0 * kDepletionSpike.bendingEv / kDepletionSpike.widthCm;
  applyProfile(
      s, [](int, double distanceCm) { return kDepletionSpike.depth(distanceCm); },
      ramp(fieldAtTop));
  return s;
}

// ---- The factor of a resolved triangular spike is the thermionic-field emission integral ----

struct TfeCase {
  const char* name;
  double windowEv;
  double field;  // V/cm
  double dos;
};

TEST(TunnelFactor, TriangularSpikeConvergesToTheThermionicFieldEmissionIntegral) {
  // Fields ascending for the silicon-like band: the thinner the spike, the more tunnels.
  const std::vector<TfeCase> siliconFields = {
      {"weak field, shallow window", 0.15, 1e5, kSiliconDos},
      {"moderate field", 0.25, 3e5, kSiliconDos},
      {"thin spike, deep tunnelling", 0.25, 1e6, kSiliconDos},
  };
  double previous = 0.0;
  for (const TfeCase& c : siliconFields) {
    SCOPED_TRACE(c.name);
    const double delta = tfeReference(c.windowEv, c.field, c.dos);
    const SpikeDevice s =
        resolvedTriangularSpike(c.windowEv, c.field, c.dos, Carrier::kElectron, Side::kLeft);
    EXPECT_NEAR(s.factor(), delta, kTfeRel * delta);
    EXPECT_GT(s.factor(), previous);
    previous = s.factor();
  }
  // A lighter effective mass (smaller Nc) tunnels through the same spike more easily.
  const TfeCase light{"light band", 0.25, 3e5, kLightBandDos};
  SCOPED_TRACE(light.name);
  const double delta = tfeReference(light.windowEv, light.field, light.dos);
  const SpikeDevice heavy = resolvedTriangularSpike(light.windowEv, light.field, kSiliconDos,
                                                    Carrier::kElectron, Side::kLeft);
  const SpikeDevice s = resolvedTriangularSpike(light.windowEv, light.field, light.dos,
                                                Carrier::kElectron, Side::kLeft);
  EXPECT_NEAR(s.factor(), delta, kTfeRel * delta);
  EXPECT_GT(s.factor(), heavy.factor());
}

// ---- Right spikes and holes: mirror images of the left electron spike ----

struct MirrorCase {
  const char* name;
  Carrier carrier;
  Side side;
};

void PrintTo(const MirrorCase& c, std::ostream* os) { *os << c.name; }

const std::vector<MirrorCase> kEveryCarrierAndSide = {
    {"ElectronLeft", Carrier::kElectron, Side::kLeft},
    {"ElectronRight", Carrier::kElectron, Side::kRight},
    {"HoleLeft", Carrier::kHole, Side::kLeft},
    {"HoleRight", Carrier::kHole, Side::kRight}};

class TunnelFactorMirror : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(TunnelFactorMirror, EqualsTheLeftElectronSpikeItMirrors) {
  constexpr double kWindowEv = 0.25;
  constexpr double kField = 3e5;
  // A light band in the spike layer, kUnusedDos everywhere else: a factor that took its kappa
  // from the other band or from the other layer would differ.
  const SpikeDevice reference =
      resolvedTriangularSpike(kWindowEv, kField, kLightBandDos, Carrier::kElectron, Side::kLeft);
  const SpikeDevice mirror = resolvedTriangularSpike(kWindowEv, kField, kLightBandDos,
                                                     GetParam().carrier, GetParam().side);
  ASSERT_GT(reference.factor(), 1.0);
  ASSERT_EQ(mirror.spikeNodes, reference.spikeNodes);
  EXPECT_NEAR(mirror.factor(), reference.factor(), kMirrorRel * reference.factor());
}

INSTANTIATE_TEST_SUITE_P(
    Tunnelling, TunnelFactorMirror,
    ::testing::Values(MirrorCase{"ElectronRightSpike", Carrier::kElectron, Side::kRight},
                      MirrorCase{"HoleLeftDip", Carrier::kHole, Side::kLeft},
                      MirrorCase{"HoleRightDip", Carrier::kHole, Side::kRight}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- A depletion-shaped spike: the barrier is measured from the carrier's energy ----

class TunnelFactorDepletionSpike : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(TunnelFactorDepletionSpike, MatchesTheThermionicFieldEmissionIntegralOfTheParabola) {
  const double kappa = kappaFromDensityOfStates(kDepletionDos);
  const double delta = tfeReference(
      kDepletionWindowEv, [&](double u) { return kDepletionSpike.wkbExponent(kappa, u); });
  // The case tells the integrands apart: the depth below the top gives about 11 % less.
  const double depthBelowTop = tfeReference(kDepletionWindowEv, [&](double u) {
    return kDepletionSpike.depthBelowTopExponent(kappa, u);
  });
  ASSERT_GT(delta - depthBelowTop, 10.0 * kDepletionRel * delta);
  SpikeDevice s = depletionSpike(GetParam().carrier, GetParam().side);
  computeTunnelFactors(s.d, s.e0);
  EXPECT_NEAR(s.factor(), delta, kDepletionRel * delta);
}

INSTANTIATE_TEST_SUITE_P(Tunnelling, TunnelFactorDepletionSpike,
                         ::testing::ValuesIn(kEveryCarrierAndSide),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The public transmissions are the WKB transmissions of their barrier ----

// For a straight band edge the barrier's height above the carrier and its depth below the top
// integrate to the same exponent; for the parabola only the former is the WKB exponent.
class TunnelTransmission : public ::testing::TestWithParam<MirrorCase> {};

double transmissionThrough(const SpikeDevice& s, int node) {
  const bool electron = s.carrier == Carrier::kElectron;
  if (s.side == Side::kLeft) {
    return electron ? tunnelTransmissionN(s.d, s.e0, s.top(), node)
                    : tunnelTransmissionP(s.d, s.e0, s.top(), node);
  }
  return electron ? tunnelTransmissionRightN(s.d, s.e0, s.top(), node)
                  : tunnelTransmissionRightP(s.d, s.e0, s.top(), node);
}

// The first spike node at least `depth` below the top.
int nodeAtDepth(const SpikeDevice& s, const std::function<double(double)>& depthAt, double depth) {
  int m = 0;
  while (depthAt(s.distance(s.spikeNode(m))) < depth) ++m;
  return s.spikeNode(m);
}

TEST_P(TunnelTransmission, MatchesTheExactWkbExponentOfATriangularAndAParabolicBarrier) {
  constexpr double kProbeDepthEv = 0.2;
  {
    SCOPED_TRACE("triangular");
    constexpr double kWindowEv = 0.25;
    constexpr double kField = 1e6;  // exponent ~6 at the probe: T ~ 2e-3
    const SpikeDevice s =
        triangularSpike(kWindowEv, kField, kSiliconDos, GetParam().carrier, GetParam().side);
    const auto depthAt = [&](double distanceCm) { return kField * distanceCm; };
    const int node = nodeAtDepth(s, depthAt, kProbeDepthEv);
    const double exponent = triangularWkbExponent(kappaFromDensityOfStates(kSiliconDos),
                                                  depthAt(s.distance(node)), kField);
    EXPECT_NEAR(transmissionThrough(s, node), std::exp(-exponent),
                kWkbRel * exponent * std::exp(-exponent));
  }
  {
    SCOPED_TRACE("parabolic");
    const SpikeDevice s = depletionSpike(GetParam().carrier, GetParam().side);
    const auto depthAt = [](double distanceCm) { return kDepletionSpike.depth(distanceCm); };
    const int node = nodeAtDepth(s, depthAt, kProbeDepthEv);  // exponent ~7
    const double exponent = kDepletionSpike.wkbExponent(kappaFromDensityOfStates(kDepletionDos),
                                                        depthAt(s.distance(node)));
    EXPECT_NEAR(transmissionThrough(s, node), std::exp(-exponent),
                kWkbRel * exponent * std::exp(-exponent));
  }
}

INSTANTIATE_TEST_SUITE_P(Tunnelling, TunnelTransmission, ::testing::ValuesIn(kEveryCarrierAndSide),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Window edges: a node whose band edge lies on the far edge of the window ends the scan ----

class TunnelWindowEdge : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(TunnelWindowEdge, NodeOnTheBarrierBottomIsOutsideTheWindow) {
  // Window 0.25 eV, spike nodes 1 nm apart at depths 0, 1/8, d2, 3/8, 1/2 eV: all dyadic, so
  // a band edge at depth 1/4 equals the window's far edge exactly.
  constexpr double kWindowEv = 0.25;
  constexpr double kNudgeEv = 0x1p-20;
  const SpikeGeometry g{kWindowEv, kSiliconDos, 0.004, 1.0};
  const auto factorWithSecondNodeAt = [&](double depth2) {
    SpikeDevice s = buildSpikeDevice(g, GetParam().carrier, GetParam().side);
    applyProfile(
        s, [depth2](int m, double) { return m == 2 ? depth2 : 0.125 * m; },
        [](int m, double) { return 0.125 * m; });
    computeTunnelFactors(s.d, s.e0);
    return s.factor();
  };
  const double beyond = factorWithSecondNodeAt(kWindowEv + kNudgeEv);
  const double onEdge = factorWithSecondNodeAt(kWindowEv);
  const double inside = factorWithSecondNodeAt(kWindowEv - kNudgeEv);
  EXPECT_GT(beyond, 0.0);  // the first node below the top, at 1/8 eV, always counts
  EXPECT_EQ(onEdge, beyond);
  EXPECT_GT(inside, onEdge);  // the node just inside adds its term
}

INSTANTIATE_TEST_SUITE_P(Tunnelling, TunnelWindowEdge, ::testing::ValuesIn(kEveryCarrierAndSide),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- A scan ends where a carrier would be free on its way to the top ----

class TunnelScanEnd : public ::testing::TestWithParam<MirrorCase> {};

TEST_P(TunnelScanEnd, EndsAtANodeWhoseBandEdgeLiesBeyondTheNextOneTowardsTheTop) {
  // Spike nodes 1 nm apart at depths 0, 1/8, then node 2 back up at 1/16: a carrier at node 2's
  // energy is free at node 1, so the spike below node 1 is not one barrier for it, and the
  // factor is that of the spike cut off after node 1 (node 2 outside the window).
  constexpr double kWindowEv = 0.25;
  const SpikeGeometry g{kWindowEv, kSiliconDos, 0.004, 1.0};
  const auto factorWithSecondNodeAt = [&](double depth2) {
    SpikeDevice s = buildSpikeDevice(g, GetParam().carrier, GetParam().side);
    applyProfile(
        s, [depth2](int m, double) { return m == 2 ? depth2 : 0.125 * m; },
        [](int m, double) { return 0.125 * m; });
    computeTunnelFactors(s.d, s.e0);
    return s.factor();
  };
  const double cutOff = factorWithSecondNodeAt(kWindowEv);
  ASSERT_GT(cutOff, 0.0);
  EXPECT_EQ(factorWithSecondNodeAt(0.0625), cutOff);
}

INSTANTIATE_TEST_SUITE_P(Tunnelling, TunnelScanEnd, ::testing::ValuesIn(kEveryCarrierAndSide),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- No spike, no tunnelling ----

struct NoSpikeCase {
  const char* name;
  SpikeGeometry geometry;
  NodeProfile spikeDepth;
  NodeProfile otherRise;
};

TEST(TunnelFactor, IsExactlyZeroWithoutBandBendingAtACliffOrForAnOpaqueSpike) {
  constexpr double kWindowEv = 0.25;
  const SpikeGeometry fine{kWindowEv, kSiliconDos, 0.02, 1.0};
  // 250 nm steps with 0.2 eV per step: already the first node below the top has
  // kappa S = kappa 0.5 sqrt(0.2 eV) 250 nm ~ 600 > 400, so its transmission is exactly 0.
  const SpikeGeometry coarse{kWindowEv, kSiliconDos, 1.0, 250.0, 1.0, 250.0};
  const std::vector<NoSpikeCase> cases = {
      {"flat bands", fine, flat(), flat()},
      {"conduction band falls towards its offset: a cliff", fine, ramp(-3e5), ramp(-3e5)},
      {"opaque spike", coarse, ramp(0.2 / 250e-7), flat()},
  };
  for (const NoSpikeCase& c : cases) {
    SCOPED_TRACE(c.name);
    SpikeDevice s = buildSpikeDevice(c.geometry, Carrier::kElectron, Side::kLeft);
    applyProfile(s, c.spikeDepth, c.otherRise);
    s.d.tunnelFactorN.assign(s.d.tunnelFactorN.size(), kNaN);
    s.d.tunnelFactorP.assign(s.d.tunnelFactorP.size(), kNaN);
    computeTunnelFactors(s.d, s.e0);
    EXPECT_EQ(s.d.tunnelFactorN[s.interface], 0.0);
    EXPECT_EQ(s.d.tunnelFactorP[s.interface], 0.0);
  }
}

// ---- Every entry is written; only interfaces with a spike carry a factor ----

TEST(TunnelFactor, WritesEveryEntryAndLeavesNodesOtherThanSpikedInterfacesAtZero) {
  // Three silicon-gap layers with affinities 4.0 | 4.25 | 4.0 and E0 peaking at the first
  // interface: there electrons meet a left spike; at the second E0 falls, so electrons meet a
  // right spike in the third layer and holes a left dip in the second.
  const std::vector<Layer> layers = {uniformLayer(0.02, 1.0, 4.0, 1.12, kSiliconDos, kSiliconDos),
                                     uniformLayer(0.02, 1.0, 4.25, 1.12, kSiliconDos, kSiliconDos),
                                     uniformLayer(0.02, 1.0, 4.0, 1.12, kSiliconDos, kSiliconDos)};
  Device d = buildSplitDevice(layers, kT);
  std::vector<int> interfaces;
  for (int i = 0; i <= d.nodeCount - 2; ++i) {
    if (d.dx[i] == 0.0) interfaces.push_back(i);
  }
  ASSERT_EQ(interfaces.size(), 2u);
  const int first = interfaces[0];
  const int second = interfaces[1];
  constexpr double kField = 3e5;
  std::vector<double> e0(static_cast<std::size_t>(d.nodeCount));
  for (int i = 0; i < d.nodeCount; ++i) {
    e0[i] = kTopEv - kField * std::fabs(d.x[i] - d.x[first]);
  }
  d.tunnelFactorN.assign(d.tunnelFactorN.size(), kNaN);
  d.tunnelFactorP.assign(d.tunnelFactorP.size(), kNaN);
  computeTunnelFactors(d, e0);
  for (int i = 0; i <= d.nodeCount - 2; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    ASSERT_TRUE(std::isfinite(d.tunnelFactorN[i]));
    ASSERT_TRUE(std::isfinite(d.tunnelFactorP[i]));
    if (i != first && i != second) {
      EXPECT_EQ(d.tunnelFactorN[i], 0.0);
      EXPECT_EQ(d.tunnelFactorP[i], 0.0);
    }
  }
  EXPECT_GT(d.tunnelFactorN[first], 0.0);
  EXPECT_GT(d.tunnelFactorN[second], 0.0);
  EXPECT_GT(d.tunnelFactorP[second], 0.0);
  EXPECT_EQ(d.tunnelFactorP[first], 0.0);  // the valence band bends away from its offset
}

}  // namespace
}  // namespace pvstack
