// SPDX-License-Identifier: MIT
#include "solvers/coupled/box_terms.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/test_layers.h"
#include "../../support/trap_term_fixtures.h"
#include "device/mesh.h"
#include "numerics/physical_constants.h"
#include "physics/recombination.h"
#include "physics/trapped_charge.h"

namespace pvstack {
namespace {

using pvstack::testing::addTailStates;
using pvstack::testing::allStateLayers;
using pvstack::testing::biasIterate;
using pvstack::testing::BiasProfile;
using pvstack::testing::carriersAndField;
using pvstack::testing::defect;
using pvstack::testing::expectAllFinite;
using pvstack::testing::kQuantityName;
using pvstack::testing::kStrongField;
using pvstack::testing::kT;
using pvstack::testing::kVariableName;
using pvstack::testing::NodeTerms;
using pvstack::testing::termsOf;
using pvstack::testing::testLayer;
using enum pvstack::testing::Quantity;
using enum pvstack::testing::Variable;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Central differences with a step of about kT/2600: truncation error about (step/kT)^2/6
// relative (observed up to 1.4e-7), rounding noise about (rounding of a value)/step. kFdFloor
// covers derivatives that are small against value/kT, where only that noise remains (observed
// up to 6e-10 for tail charges formed as (states) - (empty states)).
constexpr double kFdStepEv = 1e-5;
constexpr double kFdRel = 1e-6;
constexpr double kFdFloor = 1e-8;
// With field-enhanced capture the band derivatives follow the capture coefficients only through
// A = cn n + cp p, not through the emission terms cn n1(E), cp p1(E). For bands near midgap,
// whose emission terms are below 2e-3 of the capture terms, that leaves an error of about that
// size against value/kT; derivatives that are a near-cancelling difference of the electron and
// hole enhancement (the charges' field derivatives) can be off by more, relative to themselves.
// TermSlopes::kExact follows them there too, and the same bands meet the tolerances of the
// closed forms.
constexpr double kEnhancedBandRel = 1e-2;
constexpr double kEnhancedBandFloor = 2e-3;
// The coupled and decoupled models evaluate the same closed forms with bin and slice edges
// formed in a different order; the results differ by rounding, amplified where a filled-state
// charge is formed as (states) - (empty states).
constexpr double kModelRel = 1e-11;

// Fields between 1e5 and 4.5e5 V/cm: below the threshold everywhere.
constexpr BiasProfile kWeakField{1e5, 4.5e5, 0.3, 0.35, false};
// kStrongField with both levels falling by 0.001 eV per nm: n and p change by 4% per
// interval.
constexpr BiasProfile kStrongFieldWithCurrent{8e5, 4.5e6, 0.3, 0.35, false, 1e4};
// kStrongField with the quasi-Fermi levels 0.013 eV deeper: in kStrongField Efn (0.3 eV below
// Ec) and Efp (0.35 eV above Ev) sit exactly on the centres of a bin of the Gaussian bands of
// gaussianBandLayers, where that bin's tunnelling range switches from its depth to the distance
// of the band edge from the quasi-Fermi level: Gamma has a kink there, and a central difference
// across it takes the mean of the two one-sided slopes. Without a current, as a level falling
// along the mesh crosses bin centres at some nodes.
constexpr BiasProfile kStrongFieldOffBinCentres{8e5, 4.5e6, 0.313, 0.363, false};

// The values as the device holds them after the sweep, the slopes from the node's record.
NodeTerms readNode(const Device& d, int i, const NodeTrapTerms& r,
                   const NeighbourLevelSlopes& levels) {
  NodeTerms t = termsOf(r);
  t.value = {d.nt[i], d.pt[i], d.donorLikeCharge[i], d.acceptorLikeCharge[i], d.recombination[i]};
  t.levelSlope = {levels.nt, levels.pt, levels.donorLike, levels.acceptorLike, levels.rate};
  return t;
}

// A shared-node device over two layers, with the iterate, densities and field of a test
// state. Not copyable: the device refers to the layer list.
class TrapTermsDevice {
 public:
  explicit TrapTermsDevice(std::vector<Layer> layers)
      : layers_(std::move(layers)), d_(buildDevice(layers_, kT)) {}
  TrapTermsDevice(const TrapTermsDevice&) = delete;
  TrapTermsDevice& operator=(const TrapTermsDevice&) = delete;

  Device& device() { return d_; }
  int nodeCount() const { return d_.nodeCount; }
  const std::vector<double>& n() const { return n_; }
  const std::vector<double>& p() const { return p_; }

  std::vector<double> iterate(const BiasProfile& b) const { return biasIterate(d_, b); }

  // n, p and the field of the iterate as the residual assembly forms them, then the trap
  // terms, with every output array first set to NaN.
  void evaluate(const std::vector<double>& it, bool fieldTermsOff,
                TermSlopes slopes = TermSlopes::kFormed) {
    const int count = d_.nodeCount;
    carriersAndField(d_, it, n_, p_);
    for (auto* a : {&d_.donorDensity, &d_.acceptorDensity, &d_.donorLikeCharge,
                    &d_.acceptorLikeCharge, &d_.nt, &d_.pt, &d_.recombination}) {
      a->assign(count, kNaN);
    }
    DefectStateTable table;
    CoupledTrapTermSweep sweep(d_, it, n_, p_, count, fieldTermsOff, table, slopes);
    records_.clear();
    levels_.clear();
    for (int i = 0; i < count; ++i) {
      records_.push_back(sweep.at(i));
      levels_.push_back(opensLayer(d_, i) ? sweep.neighbourLevelSlopes() : NeighbourLevelSlopes{});
    }
  }

  // Node i of the last evaluation.
  NodeTerms node(int i) const { return readNode(d_, i, records_[i], levels_[i]); }

  std::vector<NodeTerms> evaluateAll(const std::vector<double>& it, bool fieldTermsOff,
                                     TermSlopes slopes = TermSlopes::kFormed) {
    evaluate(it, fieldTermsOff, slopes);
    std::vector<NodeTerms> all;
    for (int i = 0; i < d_.nodeCount; ++i) all.push_back(node(i));
    return all;
  }

  // The layer a node belongs to, from the interval count of the first layer: on the shared-node
  // mesh the boundary node carries the second layer.
  const Layer& layerOfNode(int i) const {
    return i < layerMesh(layers_[0]).intervals ? layers_[0] : layers_[1];
  }

 private:
  std::vector<Layer> layers_;
  Device d_;
  std::vector<double> n_, p_;
  std::vector<NodeTrapTerms> records_;
  std::vector<NeighbourLevelSlopes> levels_;
};

// The layers with a band offset at their boundary (Ec 0.05 eV and Ev 0.03 eV higher in front),
// where the boundary node's half boxes integrate their terms by the quadrature (halfBoxRule).
std::vector<Layer> withBandOffset(std::vector<Layer> layers) {
  layers[0].affinity = pvstack::testing::tv(4.0);
  layers[0].bandGap = pvstack::testing::tv(1.14);
  return layers;
}

// Single levels at depths where the tunnelling ranges of both carriers follow the quasi-Fermi
// levels (0.5, 0.7 eV), where the electron range is fixed by the level (0.2 eV: Efn lies below
// it) and where the hole range is (0.95 eV: Efp lies above it); one of each charge type.
std::vector<Layer> singleLevelLayers() {
  Layer front = testLayer(1e16, 0.0);
  front.defects = {defect(0, 0, "1e15", 0.5, 0.0, "1e-15", "1e-14"),
                   defect(1, 0, "2e15", 0.95, 0.0, "1e-14", "1e-15")};
  Layer back = testLayer(0.0, 1e16);
  back.defects = {defect(2, 0, "3e15", 0.2, 0.0, "1e-15", "1e-15"),
                  defect(0, 0, "1e15", 0.7, 0.0, "1e-16", "1e-14"),
                  defect(1, 0, "1e15", 0.25, 0.0, "1e-15", "1e-16")};
  back.radiativeCoefficient = pvstack::testing::tv("1e-10");
  return {front, back};
}

// Uniform bands, one of them wide enough to straddle both quasi-Fermi levels.
std::vector<Layer> uniformBandLayers() {
  Layer front = testLayer(1e16, 0.0);
  front.defects = {defect(0, 1, "1e15", 0.5, 0.2, "1e-15", "1e-14"),
                   defect(1, 1, "2e15", 0.8, 0.3, "1e-14", "1e-15")};
  Layer back = testLayer(0.0, 1e16);
  back.defects = {defect(2, 1, "1e15", 0.6, 0.1, "1e-15", "1e-15"),
                  defect(0, 1, "1e15", 0.6, 0.8, "1e-16", "1e-14")};
  return {front, back};
}

std::vector<Layer> gaussianBandLayers() {
  Layer front = testLayer(1e16, 0.0);
  front.defects = {defect(0, 2, "1e15", 0.45, 0.08, "1e-15", "1e-14"),
                   defect(1, 2, "2e15", 0.75, 0.1, "1e-14", "1e-15")};
  Layer back = testLayer(0.0, 1e16);
  back.defects = {defect(2, 2, "1e15", 0.6, 0.05, "1e-15", "1e-15"),
                  defect(0, 5, "1e15", 0.3, 0.15, "1e-16", "1e-14")};
  return {front, back};
}

// Bands near midgap, where the emission terms are negligible against capture.
std::vector<Layer> midgapBandLayers() {
  Layer front = testLayer(1e16, 0.0);
  front.defects = {defect(0, 1, "1e15", 0.56, 0.1, "1e-15", "1e-15"),
                   defect(1, 2, "2e15", 0.56, 0.03, "1e-15", "1e-15")};
  Layer back = testLayer(0.0, 1e16);
  back.defects = {defect(1, 1, "1e15", 0.58, 0.06, "1e-15", "1e-14"),
                  defect(0, 2, "1e15", 0.55, 0.02, "1e-14", "1e-15")};
  return {front, back};
}

std::vector<Layer> tailLayers(bool midgap) {
  Layer front = testLayer(1e16, 0.0);
  addTailStates(front, midgap);
  Layer back = testLayer(0.0, 1e16);
  addTailStates(back, midgap);
  back.midgapSplit = pvstack::testing::tv(0.45);
  back.cbTailEnergy = pvstack::testing::tv(0.05);
  return {front, back};
}

std::vector<Layer> tailsWithMidgapLayers() { return tailLayers(true); }
std::vector<Layer> tailsWithoutMidgapLayers() { return tailLayers(false); }

struct DerivativeCase {
  const char* name;
  std::vector<Layer> (*layers)();
  bool fieldTermsOff;
  double rel = kFdRel;      // relative tolerance of a derivative
  double floor = kFdFloor;  // absolute tolerance in units of value/kT
  TermSlopes slopes = TermSlopes::kFormed;
  const BiasProfile* bias = &kStrongFieldWithCurrent;
};

void expectSlope(const DerivativeCase& c, double analytic, double difference, double value,
                 int node, int q, int v) {
  EXPECT_NEAR(analytic, difference, c.rel * std::fabs(analytic) + c.floor * std::fabs(value) / kT)
      << "d" << kQuantityName[q] << "/d" << kVariableName[v] << " at node " << node;
}

class TrapTermDerivatives : public ::testing::TestWithParam<DerivativeCase> {};

// On a current-carrying state across a band offset (the boundary node's half boxes see densities
// varying along their intervals, so every point of their quadrature differs) each unknown of node j
// is moved by ±kFdStepEv. E0_j moves n_j, p_j and the field at j - 1 and j + 1, so it gives the
// local E0 derivative of node j and the neighbour derivatives of nodes j - 1 (next) and j + 1
// (previous); the quasi-Fermi levels of node j must leave the neighbours untouched but a layer
// boundary node, whose half boxes' centres see them.
TEST_P(TrapTermDerivatives, AgreeWithCentralDifferences) {
  TrapTermsDevice td(withBandOffset(GetParam().layers()));
  const bool off = GetParam().fieldTermsOff;
  const std::vector<double> it = td.iterate(*GetParam().bias);
  const std::vector<NodeTerms> base = td.evaluateAll(it, off, GetParam().slopes);
  expectAllFinite(base);
  const int count = td.nodeCount();

  for (int j = 0; j < count; ++j) {
    for (int u : {kE0, kEfn, kEfp}) {
      std::vector<double> moved = it;
      moved[3 * j + u] = it[3 * j + u] + kFdStepEv;
      const std::vector<NodeTerms> plus = td.evaluateAll(moved, off);
      moved[3 * j + u] = it[3 * j + u] - kFdStepEv;
      const std::vector<NodeTerms> minus = td.evaluateAll(moved, off);
      for (int q = 0; q < kQuantityCount; ++q) {
        const auto difference = [&](int i) {
          return (plus[i].value[q] - minus[i].value[q]) / (2.0 * kFdStepEv);
        };
        expectSlope(GetParam(), base[j].slope[q][u], difference(j), base[j].value[q], j, q, u);
        // The neighbour i = j -/+ 1 and, for a quasi-Fermi level, the slot of its level slopes.
        const auto expectNeighbour = [&](int i, int e0Slot, int efnSlot) {
          if (u == kE0) {
            expectSlope(GetParam(), base[i].slope[q][e0Slot], difference(i), base[i].value[q], i, q,
                        e0Slot);
          } else if (opensLayer(td.device(), i)) {
            const int slot = efnSlot + (u == kEfn ? 0 : 1);
            EXPECT_NEAR(base[i].levelSlope[q][slot], difference(i),
                        GetParam().rel * std::fabs(base[i].levelSlope[q][slot]) +
                            GetParam().floor * std::fabs(base[i].value[q]) / kT)
                << "d" << kQuantityName[q] << " at the boundary node " << i << " by level " << u
                << " of node " << j;
          } else {
            EXPECT_EQ(plus[i].value[q], base[i].value[q]);
          }
        };
        if (j > 0) expectNeighbour(j - 1, kE0Next, kNextEfn);
        if (j < count - 1) expectNeighbour(j + 1, kE0Prev, kPreviousEfn);
      }
    }
  }
  for (int q = 0; q < kQuantityCount; ++q) {
    EXPECT_EQ(base[0].slope[q][kE0Prev], 0.0);
    EXPECT_EQ(base[count - 1].slope[q][kE0Next], 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, TrapTermDerivatives,
    ::testing::Values(
        DerivativeCase{"SingleLevelsWithFieldEnhancement", singleLevelLayers, false},
        DerivativeCase{"SingleLevelsWithoutFieldTerms", singleLevelLayers, true},
        DerivativeCase{"UniformBands", uniformBandLayers, true},
        DerivativeCase{"GaussianBands", gaussianBandLayers, true},
        DerivativeCase{"TailsAndMidgapStates", tailsWithMidgapLayers, true},
        DerivativeCase{"TailsMeetingWithoutMidgapGroup", tailsWithoutMidgapLayers, true},
        DerivativeCase{"MidgapBandsWithFieldEnhancement", midgapBandLayers, false, kEnhancedBandRel,
                       kEnhancedBandFloor},
        DerivativeCase{"MidgapBandsWithFieldEnhancementExact", midgapBandLayers, false, kFdRel,
                       kFdFloor, TermSlopes::kExact},
        DerivativeCase{"TailsWithFieldEnhancementExact", tailsWithMidgapLayers, false, kFdRel,
                       kFdFloor, TermSlopes::kExact},
        DerivativeCase{"GaussianBandsWithFieldEnhancementExact", gaussianBandLayers, false, kFdRel,
                       kFdFloor, TermSlopes::kExact, &kStrongFieldOffBinCentres}),
    [](const ::testing::TestParamInfo<DerivativeCase>& info) { return info.param.name; });

struct NoFieldCase {
  const char* name;
  BiasProfile bias;
  bool fieldTermsOff;
};

class TrapTermsWithoutField : public ::testing::TestWithParam<NoFieldCase> {};

// Without field-enhanced capture the terms are those of the decoupled defect model, node by
// node with the layer of the shared-node mesh, and nothing depends on the neighbours but at the
// layer boundary node. The layer
// boundary node's box is cut by the boundary (here with a band offset): its terms are the
// width-weighted mean of the front layer's and its own, each the quadrature of its half box
// along its interval's profile.
TEST_P(TrapTermsWithoutField, MatchDecoupledDefectModel) {
  TrapTermsDevice td(withBandOffset(allStateLayers()));
  Device& d = td.device();
  const std::vector<double> it = td.iterate(GetParam().bias);
  td.evaluate(it, GetParam().fieldTermsOff);
  const double vth = thermalVelocity(kT);
  const auto near = [](double coupled, double decoupled, double scale) {
    return std::fabs(coupled - decoupled) <= kModelRel * std::fabs(scale);
  };
  // The decoupled model's terms of one half box (all of a box inside a layer).
  struct Half {
    NodeCharge charge;
    NodeRecombination electronStep, holeStep;
    double weight;
  };
  const auto half = [&](const Layer& layer, int material, double n, double p, double weight) {
    const NodeBands bands = nodeBands(d, material);
    return Half{trappedChargeAtNode(layer, bands, n, p, kT),
                recombinationAtNode(layer, bands, false, n, p, kT, vth),
                recombinationAtNode(layer, bands, true, n, p, kT, vth), weight};
  };
  const int boundary = d.layerEnd[0] + 1;
  int mixed = 0;

  for (int i = 0; i < td.nodeCount(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    const Layer& layer = td.layerOfNode(i);
    std::vector<Half> halves;
    double donors = layer.donorDensity.value;
    double acceptors = layer.acceptorDensity.value;
    if (i == boundary) {
      const Layer& front = td.layerOfNode(i - 1);
      const double hs = d.dx[i - 1] + d.dx[i];
      // Each half box the quadrature of its points along its interval's profile.
      const HalfBoxQuadrature& quadrature = halfBoxRule(d, i);
      for (int k = 0; k < quadrature.count; ++k) {
        const double t = quadrature.t[static_cast<std::size_t>(k)];
        const double weight = quadrature.weight[static_cast<std::size_t>(k)];
        const HalfBoxCentre f = halfBoxPoint(d, it, i, i - 1, t);
        const HalfBoxCentre b = halfBoxPoint(d, it, i, i + 1, t);
        halves.push_back(half(front, i - 1, f.n, f.p, weight * d.dx[i - 1] / hs));
        halves.push_back(half(layer, i, b.n, b.p, weight * d.dx[i] / hs));
      }
      donors = d.dx[i - 1] / hs * front.donorDensity.value + d.dx[i] / hs * donors;
      acceptors = d.dx[i - 1] / hs * front.acceptorDensity.value + d.dx[i] / hs * acceptors;
      ++mixed;
    } else {
      halves.push_back(half(layer, i, td.n()[i], td.p()[i], 1.0));
    }
    const auto sum = [&](auto of) {
      double total = 0.0;
      for (const Half& h : halves) total += h.weight * of(h);
      return total;
    };
    const double donorLike = sum([](const Half& h) { return h.charge.donorLikeCharge; });
    const double acceptorLike = sum([](const Half& h) { return h.charge.acceptorLikeCharge; });
    const double nt = sum([](const Half& h) { return h.charge.nt; });
    const double pt = sum([](const Half& h) { return h.charge.pt; });
    const double rate = sum([](const Half& h) { return h.electronStep.rate; });
    const double dDonorLike = sum([](const Half& h) { return h.charge.dDonorLikeCharge; });
    const double dAcceptorLike = sum([](const Half& h) { return h.charge.dAcceptorLikeCharge; });
    const double dNt = sum([](const Half& h) { return h.charge.dNt; });
    const double dPt = sum([](const Half& h) { return h.charge.dPt; });
    const double dRateEfn = sum([](const Half& h) { return h.electronStep.dRate; });
    const double dRateEfp = sum([](const Half& h) { return h.holeStep.dRate; });
    const NodeTerms t = td.node(i);

    EXPECT_PRED3(near, t.value[kDonorLike], donorLike, donorLike);
    EXPECT_PRED3(near, t.value[kAcceptorLike], acceptorLike, acceptorLike);
    EXPECT_PRED3(near, t.value[kNt], nt, nt);
    EXPECT_PRED3(near, t.value[kPt], pt, pt);
    EXPECT_PRED3(near, t.value[kRate], rate, rate);
    EXPECT_NEAR(d.donorDensity[i], donors + t.value[kDonorLike], kModelRel * std::fabs(donors));
    EXPECT_NEAR(d.acceptorDensity[i], acceptors + t.value[kAcceptorLike],
                kModelRel * std::fabs(acceptors));
    // The boundary node's half boxes' centres move with both neighbours: its slopes are the
    // chain rule through them, which the central differences above check.
    if (i == boundary) continue;
    // The decoupled E0 derivatives hold the quasi-Fermi levels fixed, as the coupled ones do.
    EXPECT_PRED3(near, t.slope[kDonorLike][kE0], dDonorLike, dDonorLike);
    EXPECT_PRED3(near, t.slope[kAcceptorLike][kE0], dAcceptorLike, dAcceptorLike);
    EXPECT_PRED3(near, t.slope[kNt][kE0], dNt, dNt);
    EXPECT_PRED3(near, t.slope[kPt][kE0], dPt, dPt);
    EXPECT_PRED3(near, t.slope[kRate][kEfn], dRateEfn, dRateEfn);
    EXPECT_PRED3(near, t.slope[kRate][kEfp], dRateEfp, dRateEfp);
    for (int q = 0; q < kQuantityCount; ++q) {
      EXPECT_EQ(t.slope[q][kE0Next], 0.0) << kQuantityName[q];
      EXPECT_EQ(t.slope[q][kE0Prev], 0.0) << kQuantityName[q];
    }
  }
  EXPECT_EQ(mixed, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TrapTermsWithoutField,
    ::testing::Values(NoFieldCase{"FieldTermsOffInStrongField", kStrongField, true},
                      NoFieldCase{"FieldsBelowThreshold", kWeakField, false},
                      NoFieldCase{"CurrentCarryingState", kStrongFieldWithCurrent, true}),
    [](const ::testing::TestParamInfo<NoFieldCase>& info) { return info.param.name; });

struct LayerSetCase {
  const char* name;
  std::vector<Layer> (*layers)();
};

class FieldEnhancedCapture : public ::testing::TestWithParam<LayerSetCase> {};

// Field-enhanced capture speeds up recombination through every kind of state at the interior
// nodes and brings in the neighbours; the contact nodes keep the plain cross-sections although
// the field there is as strong.
TEST_P(FieldEnhancedCapture, RaisesInteriorRatesAndSparesContacts) {
  TrapTermsDevice td(GetParam().layers());
  const std::vector<double> it = td.iterate(kStrongField);
  const std::vector<NodeTerms> enhanced = td.evaluateAll(it, false);
  const std::vector<NodeTerms> plain = td.evaluateAll(it, true);
  const int last = td.nodeCount() - 1;
  for (int i : {0, last}) {
    for (int q = 0; q < kQuantityCount; ++q) {
      EXPECT_EQ(enhanced[i].value[q], plain[i].value[q]) << kQuantityName[q] << " at " << i;
      for (int v = 0; v < kVariableCount; ++v) {
        EXPECT_EQ(enhanced[i].slope[q][v], plain[i].slope[q][v])
            << "d" << kQuantityName[q] << "/d" << kVariableName[v] << " at node " << i;
      }
    }
  }
  for (int i = 1; i < last; ++i) {
    EXPECT_GT(enhanced[i].value[kRate], plain[i].value[kRate]) << "node " << i;
    EXPECT_NE(enhanced[i].slope[kRate][kE0Next], 0.0) << "node " << i;
    EXPECT_NE(enhanced[i].slope[kRate][kE0Prev], 0.0) << "node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    States, FieldEnhancedCapture,
    ::testing::Values(LayerSetCase{"SingleLevels", singleLevelLayers},
                      LayerSetCase{"UniformBands", uniformBandLayers},
                      LayerSetCase{"GaussianBands", gaussianBandLayers},
                      LayerSetCase{"TailsAndMidgapStates", tailsWithMidgapLayers}),
    [](const ::testing::TestParamInfo<LayerSetCase>& info) { return info.param.name; });

// A defect of charge type 2 recombines exactly like an acceptor-like one but holds no charge.
TEST(CoupledTrapTerms, RecombinationOnlyDefectsHoldNoCharge) {
  const auto layersOfType = [](int chargeType) {
    Layer front = testLayer(1e16, 0.0);
    front.defects = {defect(chargeType, 0, "1e15", 0.5, 0.0, "1e-15", "1e-14"),
                     defect(chargeType, 1, "1e15", 0.6, 0.2, "1e-15", "1e-14"),
                     defect(chargeType, 2, "1e15", 0.4, 0.1, "1e-14", "1e-15")};
    return std::vector<Layer>{front, testLayer(0.0, 1e16)};
  };
  TrapTermsDevice recombinationOnly(layersOfType(2));
  TrapTermsDevice acceptorLike(layersOfType(0));
  const std::vector<NodeTerms> r =
      recombinationOnly.evaluateAll(recombinationOnly.iterate(kStrongField), false);
  const std::vector<NodeTerms> a =
      acceptorLike.evaluateAll(acceptorLike.iterate(kStrongField), false);
  const Device& d = recombinationOnly.device();
  for (int i = 0; i < recombinationOnly.nodeCount(); ++i) {
    for (int q = 0; q < kRate; ++q) {
      EXPECT_EQ(r[i].value[q], 0.0) << kQuantityName[q] << " at node " << i;
      for (int v = 0; v < kVariableCount; ++v) EXPECT_EQ(r[i].slope[q][v], 0.0);
    }
    // The boundary node's box holds the doping of both layers, each over its half box.
    if (i != d.layerEnd[0] + 1) {
      EXPECT_EQ(d.donorDensity[i], recombinationOnly.layerOfNode(i).donorDensity.value);
      EXPECT_EQ(d.acceptorDensity[i], recombinationOnly.layerOfNode(i).acceptorDensity.value);
    }
    if (&acceptorLike.layerOfNode(i) == &acceptorLike.layerOfNode(0)) {
      EXPECT_GT(a[i].value[kAcceptorLike], 0.0);
    }
    EXPECT_DOUBLE_EQ(r[i].value[kRate], a[i].value[kRate]) << "node " << i;
    for (int v = 0; v < kVariableCount; ++v) {
      EXPECT_DOUBLE_EQ(r[i].slope[kRate][v], a[i].slope[kRate][v])
          << "dR/d" << kVariableName[v] << " at node " << i;
    }
  }
}

// Nodes set by hand away from their layer's values get the trap terms of their own values.
// Device a keeps the layers' gap except at nodes 3 and 4 (front layer) and 14 (back layer),
// which share an altered gap, and has another Nc at node 16. Device b is built from layers of
// the altered gap and given a's node values, so every node that takes its layer's entry in one
// device needs an entry formed for it alone in the other. In a strong field (capture enhanced
// at each band's own depth) both must agree bit for bit at every node.
TEST(CoupledTrapTerms, NodesOffTheirLayerGapGetTheTermsOfTheirOwnGap) {
  constexpr double kAlteredGapEv = 1.3;
  std::vector<Layer> layers = allStateLayers();
  TrapTermsDevice a(layers);
  for (int i : {3, 4, 14}) a.device().bandGap[i] = kAlteredGapEv;
  a.device().nc[16] *= 2.0;
  for (Layer& l : layers) l.bandGap = pvstack::testing::tv(kAlteredGapEv);
  TrapTermsDevice b(layers);
  ASSERT_EQ(a.nodeCount(), b.nodeCount());
  ASSERT_NE(a.device().bandGap[0], b.device().bandGap[0]);
  b.device().bandGap = a.device().bandGap;
  b.device().nc = a.device().nc;
  b.device().nv = a.device().nv;
  b.device().ni = a.device().ni;

  const std::vector<double> it = a.iterate(kStrongField);
  const std::vector<NodeTerms> ta = a.evaluateAll(it, false);
  const std::vector<NodeTerms> tb = b.evaluateAll(it, false);
  expectAllFinite(ta);
  for (int i = 0; i < a.nodeCount(); ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    for (int q = 0; q < kQuantityCount; ++q) {
      EXPECT_EQ(ta[i].value[q], tb[i].value[q]) << kQuantityName[q];
      for (int v = 0; v < kVariableCount; ++v) {
        EXPECT_EQ(ta[i].slope[q][v], tb[i].slope[q][v])
            << kQuantityName[q] << " by " << kVariableName[v];
      }
    }
  }
}

}  // namespace
}  // namespace pvstack
