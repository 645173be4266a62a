// SPDX-License-Identifier: MIT
#include "physics/trap_terms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>
#include <string>
#include <vector>

#include "../support/test_layers.h"
#include "../support/trap_term_fixtures.h"
#include "device/mesh.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"

namespace pvstack {
namespace {

using pvstack::testing::allStateLayers;
using pvstack::testing::biasIterate;
using pvstack::testing::BiasProfile;
using pvstack::testing::carriersAndField;
using pvstack::testing::defect;
using pvstack::testing::expectAllFinite;
using pvstack::testing::kEquilibrium;
using pvstack::testing::kQuantityName;
using pvstack::testing::kStrongField;
using pvstack::testing::kT;
using pvstack::testing::kVariableName;
using pvstack::testing::NodeTerms;
using pvstack::testing::termsOf;
using pvstack::testing::testLayer;
using enum pvstack::testing::Quantity;
using enum pvstack::testing::Variable;

// A band of width 1e-4 eV against a single level at its centre: the occupancy varies over the
// band by about (w/kT)^2/24 relative; a Gaussian of that standard deviation by about
// (w/kT)^2/2, and its mass is quoted to five digits.
constexpr double kNarrowWidthEv = 1e-4;
constexpr double kNarrowBandRel = 1e-5;
constexpr double kGaussianMass = 0.98360;
constexpr double kNarrowGaussianRel = 3e-5;
// At np = ni^2 only rounding of np - ni^2 is left of the rate: far below the rate of the
// same states at np/ni^2 ~ 1e8.
constexpr double kEquilibriumRateRel = 1e-15;

// A shared-node device over two layers whose nodes are evaluated one by one, each with the states
// of its own layer at its own unknowns and carriers, field-enhanced capture at the interior
// nodes unless switched off. Not copyable: the device refers to the layer list.
class NodeTermsDevice {
 public:
  explicit NodeTermsDevice(std::vector<Layer> layers)
      : layers_(std::move(layers)), d_(buildDevice(layers_, kT)) {}
  NodeTermsDevice(const NodeTermsDevice&) = delete;
  NodeTermsDevice& operator=(const NodeTermsDevice&) = delete;

  int nodeCount() const { return d_.nodeCount; }
  std::vector<double> iterate(const BiasProfile& b) const { return biasIterate(d_, b); }

  std::vector<NodeTerms> evaluateAll(const std::vector<double>& it, bool fieldTermsOff) {
    std::vector<double> n;
    std::vector<double> p;
    carriersAndField(d_, it, n, p);
    DefectStateTable table;
    prepareDefectStateTable(table, layers_, kT, buildCoupledLayerStates);
    const double vth = thermalVelocity(kT);
    std::vector<NodeTerms> all;
    for (int i = 0; i < d_.nodeCount; ++i) {
      const bool fieldGate = !fieldTermsOff && i > 0 && i < d_.nodeCount - 1;
      const NodeInputs s = nodeInputs(d_, i, it[3 * i], it[3 * i + 1], it[3 * i + 2], n[i], p[i],
                                      fieldGate, vth, true, false);
      const std::size_t layer = layerIndexOfNode(i);
      all.push_back(
          termsOf(trapTermsAtNode(layers_[layer], layerStatesAt(table, layer, d_.bandGap[i]), s)));
    }
    return all;
  }

  // The layer a node belongs to, from the interval count of the first layer: on the shared-node
  // mesh the boundary node carries the second layer.
  std::size_t layerIndexOfNode(int i) const { return i < layerMesh(layers_[0]).intervals ? 0 : 1; }
  const Layer& layerOfNode(int i) const { return layers_[layerIndexOfNode(i)]; }

 private:
  std::vector<Layer> layers_;
  Device d_;
};

// With np = ni^2 every SRH and band-to-band contribution vanishes, while the states still hold
// charge; raising Efn (Efp) then drives net recombination (generation).
TEST(TrapTermsAtNode, EquilibriumGivesNoRecombinationButTrappedCharge) {
  NodeTermsDevice td(allStateLayers());
  const std::vector<NodeTerms> forward = td.evaluateAll(td.iterate(kStrongField), false);
  const std::vector<NodeTerms> eq = td.evaluateAll(td.iterate(kEquilibrium), false);
  expectAllFinite(eq);
  const int last = td.nodeCount() - 1;
  for (int i = 0; i <= last; ++i) {
    SCOPED_TRACE("node " + std::to_string(i));
    EXPECT_LE(std::fabs(eq[i].value[kRate]), kEquilibriumRateRel * forward[i].value[kRate]);
    EXPECT_GT(eq[i].slope[kRate][kEfn], 0.0);
    EXPECT_LT(eq[i].slope[kRate][kEfp], 0.0);
    const bool front = &td.layerOfNode(i) == &td.layerOfNode(0);
    if (front) {
      EXPECT_GT(eq[i].value[kDonorLike], 0.0);
      EXPECT_GT(eq[i].value[kAcceptorLike], 0.0);
    } else {
      EXPECT_GT(eq[i].value[kDonorLike], 0.0);
      EXPECT_GT(eq[i].value[kNt], 0.0);
      EXPECT_GT(eq[i].value[kPt], 0.0);
    }
  }
}

// A width of 0 makes a Gaussian defect a single level, field enhancement included.
TEST(TrapTermsAtNode, ZeroWidthGaussianIsASingleLevel) {
  const auto layersOf = [](int distribution) {
    Layer front = testLayer(1e16, 0.0);
    front.defects = {defect(0, distribution, "1e15", 0.5, 0.0, "1e-15", "1e-14"),
                     defect(1, distribution, "1e15", 0.95, 0.0, "1e-14", "1e-15")};
    return std::vector<Layer>{front, testLayer(0.0, 1e16)};
  };
  NodeTermsDevice gaussian(layersOf(2));
  NodeTermsDevice level(layersOf(0));
  const std::vector<NodeTerms> g = gaussian.evaluateAll(gaussian.iterate(kStrongField), false);
  const std::vector<NodeTerms> l = level.evaluateAll(level.iterate(kStrongField), false);
  for (int i = 0; i < gaussian.nodeCount(); ++i) {
    for (int q = 0; q < kQuantityCount; ++q) {
      EXPECT_EQ(g[i].value[q], l[i].value[q]) << kQuantityName[q] << " at node " << i;
      for (int v = 0; v < kVariableCount; ++v) EXPECT_EQ(g[i].slope[q][v], l[i].slope[q][v]);
    }
  }
}

TextValue exactText(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return makeTextValue(text.str());
}

// A Gaussian defect is the sum of its bins: each bin is a uniform band of the bin's states,
// centred at the bin's own depth, whose capture is enhanced there. At 0.15 eV below Ec the
// electron range ends at the level (Efn lies deeper), so the enhancement differs from bin to bin.
TEST(TrapTermsAtNode, GaussianDefectIsTheSumOfItsBinsAsUniformBands) {
  constexpr double kNt = 1e16;
  constexpr double kCentreDepth = 0.15;
  constexpr double kSigma = 0.03;
  constexpr double kSumRel = 1e-11;
  for (int chargeType : {0, 1}) {
    SCOPED_TRACE("charge type " + std::to_string(chargeType));
    Layer gaussian = testLayer(1e16, 0.0);
    gaussian.defects = {defect(chargeType, 2, "1e16", kCentreDepth, kSigma, "1e-15", "1e-14")};
    Layer bins = testLayer(1e16, 0.0);
    for (int k = 0; k < kGaussianBinCount; ++k) {
      const double low = kGaussianBinEdges[k];
      const double high = kGaussianBinEdges[k + 1];
      DefectSpec bin = gaussian.defects[0];
      bin.distribution = 1;
      bin.density = exactText(kGaussianBinWeights[k] * kNt);
      bin.energyLevel = exactText(kCentreDepth + (low + high) / 2.0 * kSigma);
      bin.width = exactText((high - low) * kSigma);
      bins.defects.push_back(bin);
    }
    NodeTermsDevice g({gaussian, testLayer(0.0, 1e16)});
    NodeTermsDevice b({bins, testLayer(0.0, 1e16)});
    const std::vector<NodeTerms> tg = g.evaluateAll(g.iterate(kStrongField), false);
    const std::vector<NodeTerms> tb = b.evaluateAll(b.iterate(kStrongField), false);
    for (int i = 0; i < g.nodeCount(); ++i) {
      for (int q = 0; q < kQuantityCount; ++q) {
        EXPECT_NEAR(tg[i].value[q], tb[i].value[q], kSumRel * std::fabs(tb[i].value[q]))
            << kQuantityName[q] << " at node " << i;
        for (int v = 0; v < kVariableCount; ++v) {
          EXPECT_NEAR(tg[i].slope[q][v], tb[i].slope[q][v],
                      kSumRel * std::fabs(tb[i].value[q]) / kT)
              << "d" << kQuantityName[q] << "/d" << kVariableName[v] << " at node " << i;
        }
      }
    }
  }
}

struct NarrowBandCase {
  const char* name;
  int distribution;
  double width;     // eV
  double fraction;  // share of the defect's states inside the band model
  double relTolerance;
};

class NarrowBands : public ::testing::TestWithParam<NarrowBandCase> {};

// A band much narrower than kT holds and recombines like a single level at its centre: the
// field enhancement must act on the band (at the centre, or on every Gaussian bin at its own
// depth) as on the level. At 0.5 eV below Ec both tunnelling ranges end at the quasi-Fermi
// levels, so all bins see the same enhancement.
TEST_P(NarrowBands, MatchSingleLevelInStrongField) {
  const NarrowBandCase c = GetParam();
  const auto layersOf = [](int distribution, double width) {
    Layer front = testLayer(1e16, 0.0);
    front.defects = {defect(0, distribution, "1e15", 0.5, width, "1e-15", "1e-14"),
                     defect(1, distribution, "1e15", 0.5, width, "1e-14", "1e-15")};
    return std::vector<Layer>{front, testLayer(0.0, 1e16)};
  };
  NodeTermsDevice band(layersOf(c.distribution, c.width));
  NodeTermsDevice level(layersOf(0, 0.0));
  const std::vector<NodeTerms> b = band.evaluateAll(band.iterate(kStrongField), false);
  const std::vector<NodeTerms> l = level.evaluateAll(level.iterate(kStrongField), false);
  const std::vector<NodeTerms> plain = level.evaluateAll(level.iterate(kStrongField), true);
  for (int i = 1; i < band.nodeCount() - 1; ++i) {
    if (&band.layerOfNode(i) != &band.layerOfNode(0)) continue;
    for (int q : {kDonorLike, kAcceptorLike, kRate}) {
      EXPECT_NEAR(b[i].value[q], c.fraction * l[i].value[q],
                  c.relTolerance * std::fabs(l[i].value[q]))
          << kQuantityName[q] << " at node " << i;
    }
    // The comparison is only telling where the field changes the rate.
    EXPECT_GT(l[i].value[kRate], 2.0 * plain[i].value[kRate]) << "node " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, NarrowBands,
    ::testing::Values(NarrowBandCase{"Uniform", 1, kNarrowWidthEv, 1.0, kNarrowBandRel},
                      NarrowBandCase{"Gaussian", 2, kNarrowWidthEv, kGaussianMass,
                                     kNarrowGaussianRel}),
    [](const ::testing::TestParamInfo<NarrowBandCase>& info) { return info.param.name; });

}  // namespace
}  // namespace pvstack
