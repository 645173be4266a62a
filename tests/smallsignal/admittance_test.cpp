// SPDX-License-Identifier: MIT
#include "smallsignal/admittance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "../support/test_layers.h"
#include "device/mesh.h"
#include "io/console.h"
#include "numerics/physical_constants.h"
#include "smallsignal/capacitance_table.h"
#include "solvers/coupled/coupled.h"
#include "solvers/equilibrium/equilibrium.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
}  // namespace

namespace pvstack {
namespace {

using testing::defect;
using testing::siliconLayer;

constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
constexpr double kEpsSi = 11.7 * kVacuumPermittivityFPerCm;
constexpr double kThermionicVelocity = 1e7;  // cm/s
const ContactVelocities kContacts{kThermionicVelocity, kThermionicVelocity, kThermionicVelocity,
                                  kThermionicVelocity};

// A device solved at thermal equilibrium, then swept to bias points by the coupled solver.
struct BiasedDevice {
  std::vector<Layer> layers;
  Device d;
  double voltage = 0.0;
  BiasedDevice(std::vector<Layer> l, double barrierLeft, double barrierRight, double kT = kT300)
      : layers(std::move(l)), d(buildDevice(layers, kT)) {
    d.limits.tolerance = 1e-11;
    for (int i = 0; i < d.nodeCount; ++i) d.eqVacuumLevel[i] = d.affinity[i] + 0.5 * d.bandGap[i];
    const Contacts contacts{
        .hasBarriers = barrierLeft > 0.0, .barrierLeft = barrierLeft, .barrierRight = barrierRight};
    EXPECT_TRUE(solveEquilibrium(d, contacts, HalfBoxSampling::kCentre, console).has_value());
  }
  // Moves to the solver voltage v (applied at x = 0) in steps of at most 0.1 V.
  void biasTo(double v) {
    while (std::fabs(v - voltage) > 1e-15) {
      const double next = voltage + std::clamp(v - voltage, -0.1, 0.1);
      ASSERT_TRUE(solveCoupled(d, FieldEnhancedCapture::kOn, voltage, next, kContacts, console)
                      .has_value());
      voltage = next;
    }
  }
};

// Schottky contact (Ec - EF = 0.7 eV) at x = 0 on n-type silicon, ohmic back contact at the
// Fermi level of the neutral bulk (net donors less the acceptor-like traps, all filled there).
constexpr double kSchottkyBarrier = 0.7;
constexpr double kDonors = 1e16;
double neutralDepth(double netDonors, double kT = kT300) {
  return kT * std::log(2.8e19 / netDonors);
}

BiasedDevice schottkyDiode(std::vector<DefectSpec> defects = {}, double trapped = 0.0,
                           double kT = kT300) {
  std::vector<Layer> layers{siliconLayer(2.0, kDonors, 0, 2, 20)};
  layers[0].defects = std::move(defects);
  return BiasedDevice(std::move(layers), kSchottkyBarrier, neutralDepth(kDonors - trapped, kT), kT);
}

// The deep acceptor of the admittance-spectroscopy tests: 0.4 eV below Ec, 5e15 cm^-3.
constexpr double kDeepLevel = 0.4;
constexpr double kDeepDensity = 5e15;
BiasedDevice deepLevelDiode(double kT = kT300) {
  return schottkyDiode({defect(0, 0, "5e15", kDeepLevel, 0, "1e-15", "1e-15")}, kDeepDensity, kT);
}

// The frequency where -w dC/dw peaks, on a grid of 20 per decade refined by the parabola
// through the peak and its neighbours (in ln f).
double stepFrequency(const Device& d, SmallSignalWork& w, double fLow, double fHigh) {
  const double ratio = std::pow(10.0, 0.05);
  std::vector<double> f, slope;
  for (double x = fLow; x < fHigh; x *= ratio) {
    f.push_back(x);
    slope.push_back(
        -(admittanceAt(d, w, x * ratio).capacitance - admittanceAt(d, w, x / ratio).capacitance));
  }
  const std::size_t k = static_cast<std::size_t>(
      std::max_element(slope.begin() + 1, slope.end() - 1) - slope.begin());
  const double a = slope[k - 1], b = slope[k], c = slope[k + 1];
  const double offset = 0.5 * (a - c) / (a - 2 * b + c);  // in grid steps
  return f[k] * std::pow(ratio, offset);
}

SmallSignalWork linearised(BiasedDevice& b, TrapResponse traps = TrapResponse::kKinetic) {
  SmallSignalWork w(b.d.nodeCount);
  lineariseBiasPoint(b.d, kContacts, traps, w);
  return w;
}

Admittance analyse(BiasedDevice& b, double frequencyHz,
                   TrapResponse traps = TrapResponse::kKinetic) {
  SmallSignalWork w = linearised(b, traps);
  return admittanceAt(b.d, w, frequencyHz);
}

struct Line {
  double slope;
  double intercept;
};
// The least-squares line y = intercept + slope x.
Line leastSquaresLine(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t k = 0; k < x.size(); ++k) {
    sx += x[k];
    sy += y[k];
    sxx += x[k] * x[k];
    sxy += x[k] * y[k];
  }
  const double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  return Line{slope, (sy - slope * sx) / n};
}

// Mott-Schottky: 1/C^2 = 2 (Vbi - kT/q - V)/(q eps N) for a Schottky contact on uniform
// n-type silicon (the majority-carrier tail of the depletion edge gives the kT/q; minority holes
// at the surface are 1e-4 of the doping here, so there is no spill-over).
TEST(Admittance, MottSchottkyLineGivesTheDopingAndTheBuiltInVoltage) {
  BiasedDevice b = schottkyDiode();
  std::vector<double> v, y;
  for (double u = 0.0; u >= -1.0 - 1e-9; u -= 0.1) {
    b.biasTo(u);
    const double c = analyse(b, 1e5).capacitance;
    v.push_back(u);
    y.push_back(1.0 / (c * c));
  }
  const auto [slope, intercept] = leastSquaresLine(v, y);
  const double doping = -2.0 / (kElementaryChargeC * kEpsSi * slope);
  const double builtIn = kSchottkyBarrier - neutralDepth(kDonors);
  EXPECT_NEAR(doping / kDonors, 1.0, 1e-3);
  EXPECT_NEAR(-intercept / slope, builtIn - kT300, 5e-3);
}

// An n+ p+ junction (n side at x = 0, so V > 0 is reverse bias) whose field passes 1e6 V/cm
// where the p side's trap states sit: their capture is field-enhanced (Hurkx), and the
// generation current through them is enhanced severalfold.
BiasedDevice fieldEnhancedJunction(const DefectSpec& states) {
  std::vector<Layer> layers{siliconLayer(0.08, 5e18, 0, 0.5, 4),
                            siliconLayer(0.12, 0, 2e18, 0.5, 4)};
  layers[1].defects = {states};
  return BiasedDevice(std::move(layers), 0.0, 0.0);
}
const DefectSpec kEnhancedLevel = defect(1, 0, "1e17", 0.7, 0, "1e-14", "1e-15");
const DefectSpec kEnhancedGaussian = defect(0, 2, "1e17", 0.5, 0.1, "1e-14", "1e-15");

// A thin n-type window on a p-type absorber with a 0.95 eV valence-band cliff between them
// (Ev 6.6 eV against 5.65 eV below vacuum, Ec nearly level) and acceptor-like states near the
// window's midgap (a single level, or a Gaussian band), which the holes drained by the cliff
// leave filled only near the interface: the boundary node's half boxes take their carriers and
// trapped charge inside the half boxes, so its storage and trap states move with the
// neighbours' unknowns.
// With strongField both sides are doped 5e18 cm^-3, so that the field at the boundary passes
// 1e6 V/cm in reverse bias and the window's states at the boundary node's half boxes capture
// field-enhanced.
BiasedDevice cliffHeterojunction(bool band, bool strongField = false) {
  std::vector<Layer> layers{siliconLayer(0.05, strongField ? 5e18 : 1e17, 0, 1, 10),
                            siliconLayer(1.0, 0, strongField ? 5e18 : 2e16, 1, 25)};
  layers[0].bandGap = testing::tv("2.15");
  layers[0].affinity = testing::tv("4.45");
  layers[0].nc = testing::tv("2.2e18");
  layers[0].nv = testing::tv("1.8e19");
  layers[1].bandGap = testing::tv("1.15");
  layers[1].affinity = testing::tv("4.5");
  layers[0].defects = {band ? defect(0, 2, "5e16", 1.2, 0.1, "1e-15", "1e-13")
                            : defect(0, 0, "5e16", 1.2, 0, "1e-15", "1e-13")};
  layers[1].defects = {defect(1, 0, "2e14", 0.6, 0, "1e-14", "1e-15")};
  return BiasedDevice(std::move(layers), 0.0, 0.0);
}

// At w -> 0 the response is the quasi-static one of two DC solves at V +- dV: the state moves
// by dx/dV at every node, the conductance is dJ/dV of the DC terminal current, and the
// capacitance is the change of the displacement eps dE0/dx on the interval where the current is
// read, up to the charge stored beyond it that reaches it through that interval's conduction
// current (minority holes, a few 1e-4 of C in the Schottky diode; in the junction the electrons
// that the acceptor band captures on the p side of the read interval, 1.4e-3; at the cliff the
// holes the window's states at the interface take from the absorber in reverse bias, about
// 1.1e-3). With trap states the trap charge follows the bias, so it is part of both. With
// field-enhanced capture the DC states carry Gamma, so the linearisation must follow Gamma
// through the field (E0 of the neighbours), the tunnelling ranges (E0, quasi-Fermi levels) and,
// for a band, through the capture coefficients inside the band integrals. At the cliff
// heterojunction the boundary node's box reaches its neighbours' unknowns; a linearisation that
// took its half boxes at the node would move the state by up to 3e-4 off dx/dV.
TEST(Admittance, LowFrequencyLimitIsTheDerivativeOfTwoDcSolves) {
  enum class Fixture {
    kSchottky,
    kDeepLevel,
    kEnhancedLevel,
    kEnhancedGaussian,
    kCliffLevel,
    kCliffBand,
    kCliffBandInStrongField
  };
  struct Case {
    const char* name;
    Fixture fixture;
    double bias;          // V at x = 0, the n side: > 0 reverse
    double chargeBeyond;  // bound of the relative share of C carried by conduction at the read
  };
  for (const Case c : {Case{"schottky", Fixture::kSchottky, -0.5, 1e-3},
                       Case{"deep level", Fixture::kDeepLevel, -0.5, 1e-3},
                       Case{"field-enhanced level", Fixture::kEnhancedLevel, 0.3, 1e-3},
                       Case{"field-enhanced Gaussian band", Fixture::kEnhancedGaussian, 0.3, 2e-3},
                       Case{"cliff level, reverse", Fixture::kCliffLevel, 0.4, 2e-3},
                       Case{"cliff level, forward", Fixture::kCliffLevel, -0.3, 1e-3},
                       Case{"cliff band, reverse", Fixture::kCliffBand, 0.4, 2e-3},
                       Case{"cliff band, forward", Fixture::kCliffBand, -0.3, 1e-3},
                       Case{"cliff band in a strong field, reverse",
                            Fixture::kCliffBandInStrongField, 0.4, 2e-3}}) {
    BiasedDevice b = [&] {
      switch (c.fixture) {
        case Fixture::kSchottky:
          return schottkyDiode();
        case Fixture::kDeepLevel:
          return deepLevelDiode();
        case Fixture::kEnhancedLevel:
          return fieldEnhancedJunction(kEnhancedLevel);
        case Fixture::kEnhancedGaussian:
          return fieldEnhancedJunction(kEnhancedGaussian);
        case Fixture::kCliffLevel:
          return cliffHeterojunction(false);
        case Fixture::kCliffBand:
          return cliffHeterojunction(true);
        case Fixture::kCliffBandInStrongField:
          return cliffHeterojunction(true, true);
      }
      return schottkyDiode();
    }();
    constexpr double step = 1e-4;
    b.biasTo(c.bias);
    SmallSignalWork w = linearised(b);
    const Admittance a = admittanceAt(b.d, w, 1e-3);
    const int k = w.readInterval;
    struct Dc {
      std::vector<double> e0, efn, efp;
      double current;
    };
    auto solveAt = [&](double v) {
      b.biasTo(v);
      return Dc{b.d.vacuumLevel, b.d.efn, b.d.efp, b.d.jn[k] + b.d.jp[k]};
    };
    const Dc plus = solveAt(c.bias + step);
    const Dc minus = solveAt(c.bias - step);
    double worst = 0.0;
    for (int i = 0; i < b.d.nodeCount; ++i) {
      worst =
          std::max({worst, std::fabs(w.solution[i][0].re - (plus.e0[i] - minus.e0[i]) / (2 * step)),
                    std::fabs(w.solution[i][1].re - (plus.efn[i] - minus.efn[i]) / (2 * step)),
                    std::fabs(w.solution[i][2].re - (plus.efp[i] - minus.efp[i]) / (2 * step))});
    }
    if (c.fixture == Fixture::kCliffBandInStrongField) {
      // Both features at once: the boundary node's half boxes in a field above the former limit.
      const int boundary = b.d.layerEnd[0] + 1;
      EXPECT_GT(std::fabs(b.d.field[boundary]), 5e5) << c.name;
    }
    EXPECT_LT(worst, 1e-6) << c.name;
    const double dJdV = (plus.current - minus.current) / (2 * step);
    EXPECT_NEAR(a.conductance / dJdV, 1.0, 1e-5) << c.name;
    const double dDdV = w.permittivityOverWidth[k] *
                        ((plus.e0[k + 1] - plus.e0[k]) - (minus.e0[k + 1] - minus.e0[k])) /
                        (2 * step);
    EXPECT_NEAR(a.capacitance / dDdV, 1.0, c.chargeBeyond) << c.name;
  }
}

// An n-type wide-gap layer on a p-type absorber, deep levels in both and in the contacts' half
// boxes: the boundary node's box stores carriers and trapped charge of both layers.
BiasedDevice heterojunctionDiode() {
  std::vector<Layer> layers{siliconLayer(0.3, 5e16, 0, 1, 10), siliconLayer(1.0, 0, 2e16, 1, 25)};
  layers[0].bandGap = testing::tv("1.5");
  layers[0].affinity = testing::tv("3.95");
  layers[0].nc = testing::tv("4e18");
  layers[0].defects = {defect(0, 0, "3e15", 0.5, 0, "1e-15", "1e-14")};
  layers[1].defects = {defect(1, 0, "2e15", 0.6, 0, "1e-14", "1e-15")};
  return BiasedDevice(std::move(layers), 0.0, 0.0);
}

// A p-n junction of a 3 eV gap without trap states at 1 V reverse bias is a lossless
// capacitor behind the resistance R of its neutral layers: G = w^2 R C^2 (no generation current
// to speak of, n_i^2 ~ 1e-31 cm^-6). At 1 Hz and above that G is resolved and follows w^2; at
// 0.01 Hz it is 1e-22 S/cm^2, below what the current's spread and rounding resolve, and the
// table writes it as 0 while C, frequency-independent, stays as computed.
TEST(Admittance, ConductanceBelowTheResolutionIsWrittenAsZero) {
  std::vector<Layer> layers{siliconLayer(0.3, 1e18, 0, 0.5, 10), siliconLayer(1.0, 0, 1e16, 1, 20)};
  for (Layer& l : layers) l.bandGap = testing::tv("3.0");
  BiasedDevice b(std::move(layers), 0.0, 0.0);
  b.biasTo(1.0);  // n side at x = 0: reverse bias
  SmallSignalWork w = linearised(b);
  const Admittance reference = admittanceAt(b.d, w, 1e3);
  const double omega3 = 2 * std::numbers::pi * 1e3;
  const double resistance = reference.conductance / std::pow(omega3 * reference.capacitance, 2);
  struct Case {
    double f;
    bool resolved;
  };
  for (const Case c : {Case{1e-2, false}, Case{1.0, true}, Case{1e4, true}}) {
    const Admittance a = admittanceAt(b.d, w, c.f);
    const double omega = 2 * std::numbers::pi * c.f;
    EXPECT_NEAR(a.capacitance / reference.capacitance, 1.0, 1e-9) << c.f;
    // The resolution is the round-off of a current of size |Y|, not a blanket share of it.
    EXPECT_LT(a.resolution, 1e-9 * omega * a.capacitance) << c.f;
    EXPECT_EQ(std::fabs(a.conductance) >= a.resolution, c.resolved) << c.f;
    if (c.resolved) {
      EXPECT_NEAR(a.conductance / (omega * omega * resistance * a.capacitance * a.capacitance), 1.0,
                  1e-3)
          << c.f;
    }
    SmallSignalRun run;
    run.request.cvFrequencyHz = c.f;
    run.cv.push_back(AdmittanceRow{1.0, a, kEpsSi, 0});
    std::istringstream table(cvText(run));
    std::string header, row, cell;
    std::getline(table, header);
    std::getline(table, row);
    std::vector<std::string> cells;
    std::istringstream fields(row);
    while (std::getline(fields, cell, ',')) cells.push_back(cell);
    ASSERT_GE(cells.size(), 5u);
    EXPECT_NEAR(std::stod(cells[2]) / (a.capacitance * 1e9), 1.0, 1e-5) << c.f;
    if (c.resolved) {
      EXPECT_NEAR(std::stod(cells[3]) / a.conductance, 1.0, 1e-5) << c.f;
    } else {
      EXPECT_EQ(cells[3], "0") << c.f;
      EXPECT_EQ(cells[4], "0") << c.f;
    }
    const BelowResolution below = belowResolution(run.cv);
    EXPECT_EQ(below.conductances, c.resolved ? 0 : 1) << c.f;
    EXPECT_EQ(below.capacitances, 0) << c.f;
  }
}

// The total current (electrons + holes + displacement) is the same on every interval, beyond
// the rounding of the terms each is summed from, at every frequency, in forward and reverse
// bias, with and without kinetic traps; for a band, whose sub-levels are a quadrature, and across
// a heterojunction, whose boundary node's box spans two layers, too.
TEST(Admittance, TotalCurrentIsConservedOnEveryInterval) {
  enum class States { kNone, kDeepLevel, kGaussianBand, kHeterojunction, kEnhanced };
  struct Case {
    States states;
    double bias;
    TrapResponse response;
  };
  for (const Case c : {Case{States::kNone, 0.3, TrapResponse::kKinetic},
                       Case{States::kDeepLevel, -1.0, TrapResponse::kKinetic},
                       Case{States::kDeepLevel, 0.2, TrapResponse::kKinetic},
                       Case{States::kDeepLevel, -0.5, TrapResponse::kFrozen},
                       Case{States::kGaussianBand, -0.5, TrapResponse::kKinetic},
                       Case{States::kHeterojunction, -0.4, TrapResponse::kKinetic},
                       Case{States::kHeterojunction, 0.5, TrapResponse::kFrozen},
                       Case{States::kEnhanced, 0.5, TrapResponse::kKinetic},
                       Case{States::kEnhanced, 0.0, TrapResponse::kFrozen}}) {
    BiasedDevice b = c.states == States::kEnhanced ? fieldEnhancedJunction(kEnhancedGaussian)
                     : c.states == States::kHeterojunction ? heterojunctionDiode()
                     : c.states == States::kNone           ? schottkyDiode()
                     : c.states == States::kDeepLevel
                         ? deepLevelDiode()
                         : schottkyDiode({defect(0, 2, "2e15", 0.4, 0.06, "1e-15", "1e-15")}, 2e15);
    b.biasTo(c.bias);
    SmallSignalWork w = linearised(b, c.response);
    for (double f : {1.0, 1e4, 1e8}) {
      EXPECT_LT(admittanceAt(b.d, w, f).spread, 1e-9) << "bias " << c.bias << " f " << f;
    }
  }
}

// Depletion formulas of a Schottky contact on n-type material with a deep acceptor level Et
// below Ec: the traps are emptied where Ec - EF > Et, within x_t of the contact, and filled
// (net doping N2 = Nd - Nt) over the transition length lambda, q N2 lambda^2/(2 eps) = Et -
// (Ec - EF)_bulk, before the depletion edge W = x_t + lambda. With the band bending
// psi = Vbi - V - kT/q,
//   psi = Delta + q N2 lambda x_t/eps + q Nd x_t^2/(2 eps).
// Frozen traps leave only the free-carrier edge to move: C_HF = eps/W. At low frequency the
// traps at x_t follow too: C_LF = dQ/dpsi = eps Nd/(N2 lambda + Nd x_t).
TEST(Admittance, DeepLevelStepsFromTheLowToTheHighFrequencyDepletionCapacitance) {
  BiasedDevice b = deepLevelDiode();
  constexpr double bias = -1.0;
  b.biasTo(bias);
  const double q = kElementaryChargeC;
  const double n2 = kDonors - kDeepDensity;
  const double bulkDepth = neutralDepth(n2);
  const double delta = kDeepLevel - bulkDepth;
  const double lambda = std::sqrt(2 * kEpsSi * delta / (q * n2));
  const double psi = kSchottkyBarrier - bulkDepth - bias - kT300;
  const double a = q * kDonors / (2 * kEpsSi);
  const double bq = q * n2 * lambda / kEpsSi;
  const double xt = (-bq + std::sqrt(bq * bq + 4 * a * (psi - delta))) / (2 * a);
  const double highFrequency = kEpsSi / (xt + lambda);
  const double lowFrequency = kEpsSi * kDonors / (n2 * lambda + kDonors * xt);

  SmallSignalWork w = linearised(b);
  EXPECT_NEAR(admittanceAt(b.d, w, 1.0).capacitance / lowFrequency, 1.0, 0.02);
  EXPECT_NEAR(admittanceAt(b.d, w, 1e8).capacitance / highFrequency, 1.0, 0.02);

  // The step: the inflection of C against ln w, where -w dC/dw peaks, lies near the
  // frequency 2 e_n/(2 pi) of the electron emission rate e_n = sigma_n vth n1.
  const double vth = std::sqrt(kThermalVelocitySquaredCm2PerS2PerEv * kT300);
  const double emission = 1e-15 * vth * 2.8e19 * std::exp(-kDeepLevel / kT300);
  const double expected = 2 * emission / (2 * std::numbers::pi);
  const double peakFrequency = stepFrequency(b.d, w, 10.0, 1e7);
  EXPECT_GT(peakFrequency, expected / 2);
  EXPECT_LT(peakFrequency, expected * 2);
}

// Far above every trap's response frequency the kinetic traps answer as frozen ones.
TEST(Admittance, HighFrequencyLimitIsTheFrozenTrapResponse) {
  BiasedDevice b = deepLevelDiode();
  b.biasTo(-0.5);
  SmallSignalWork kinetic = linearised(b);
  SmallSignalWork frozen = linearised(b, TrapResponse::kFrozen);
  for (double f : {1e9, 1e10}) {
    EXPECT_NEAR(
        admittanceAt(b.d, kinetic, f).capacitance / admittanceAt(b.d, frozen, f).capacitance, 1.0,
        1e-5);
  }
  // ...and far below, frozen traps miss the trap charge that kinetic ones add.
  EXPECT_GT(admittanceAt(b.d, kinetic, 1.0).capacitance,
            1.1 * admittanceAt(b.d, frozen, 1.0).capacitance);
}

// Admittance spectroscopy: the step frequency follows the emission rate,
// f ~ e_n ~ vth Nc exp(-Et/kT) with vth ~ T^(1/2) (Nc is a fixed material value here), so the
// Arrhenius line of ln(f/T^(1/2)) against 1/kT over 260-340 K has the slope -Et.
TEST(Admittance, ArrheniusFitOfTheStepFrequencyReturnsTheLevel) {
  std::vector<double> x, y;
  for (double t : {260.0, 280.0, 300.0, 320.0, 340.0}) {
    const double kT = t * kBoltzmannEvPerK;
    BiasedDevice b = deepLevelDiode(kT);
    b.biasTo(-1.0);
    SmallSignalWork w = linearised(b);
    const double f = stepFrequency(b.d, w, 1.0, 1e8);
    x.push_back(1.0 / kT);
    y.push_back(std::log(f / std::sqrt(t)));
  }
  EXPECT_NEAR(-leastSquaresLine(x, y).slope, kDeepLevel, 0.02);
}

// A p+ i n+ diode: once the intrinsic layer is depleted, the capacitance is that of a plate
// capacitor of its thickness, approached from above as the reverse bias pushes the depletion
// edges into the heavily doped layers by a few nanometres.
TEST(Admittance, FullyDepletedPinApproachesThePlateCapacitanceFromAbove) {
  constexpr double intrinsic = 1.0;  // um
  BiasedDevice b({siliconLayer(0.2, 0, 1e18, 1, 10), siliconLayer(intrinsic, 1e13, 0, 2, 20),
                  siliconLayer(0.2, 1e18, 0, 1, 10)},
                 0.0, 0.0);
  const double plate = kEpsSi / (intrinsic * kCmPerMicron);
  double previous = HUGE_VAL;
  for (double v : {0.0, -1.0, -2.0, -4.0}) {
    b.biasTo(v);
    const double c = analyse(b, 1e5).capacitance;
    EXPECT_GT(c, plate) << v;
    EXPECT_LT(c, previous) << v;
    previous = c;
  }
  EXPECT_LT(previous / plate, 1.03);
}

// Forward-biased n+ p diode with a base much shorter than its diffusion length and an ohmic
// back contact: the electrons stored in the base give, at low frequency, 2/3 of the
// charge-control capacitance (q/kT) J W^2/(2 Dn) (a third of the stored charge leaves through
// the back contact). The depletion capacitance, eps/W_dep from the depletion approximation,
// is taken off first.
TEST(Admittance, ShortBaseDiffusionCapacitanceIsTwoThirdsOfTheChargeControlValue) {
  constexpr double base = 20.0;  // um
  constexpr double acceptors = 1e16;
  BiasedDevice b({siliconLayer(0.2, 1e19, 0, 1, 10), siliconLayer(base, 0, acceptors, 2, 200)}, 0.0,
                 0.0);
  constexpr double forward = 0.62;  // low injection: n(0) about 1e14 in 1e16
  b.biasTo(-forward);               // n side at x = 0: forward bias lowers it
  const Admittance a = analyse(b, 1.0);
  const double current = std::fabs(terminalCurrent(b.d.nodeCount, b.d.jp, b.d.jn));
  const double q = kElementaryChargeC;
  const double ni2 = 2.8e19 * 1.04e19 * std::exp(-1.12 / kT300);
  const double builtIn = kT300 * std::log(1e19 * acceptors / ni2);
  const double depletion =
      std::sqrt(2 * kEpsSi * (builtIn - forward - 2 * kT300) / (q * acceptors));
  const double width = base * kCmPerMicron - depletion;
  const double diffusivity = 1000.0 * kT300;
  const double chargeControl = current / kT300 * width * width / (2 * diffusivity);
  const double diffusion = a.capacitance - kEpsSi / depletion;
  EXPECT_NEAR(diffusion / chargeControl, 2.0 / 3.0, 0.05 * 2.0 / 3.0);
}

}  // namespace
}  // namespace pvstack
