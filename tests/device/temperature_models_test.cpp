// SPDX-License-Identifier: MIT
#include "device/temperature_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../support/test_layers.h"
#include "device/mesh.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

using testing::siliconLayer;

constexpr double kTightRel = 1e-13;
constexpr double kAlpha = 4.73e-4, kBeta = 636.0, kGammaN = 2.42, kGammaP = 2.2;

// A silicon layer (Eg 1.12 eV, affinity 4.05 eV at 300 K) with its temperature parameters.
Layer siliconWithParameters(const char* share) {
  Layer l = siliconLayer(1.0, 0, 1e16);
  l.name = "base";
  l.varshniAlpha = makeTextValue("4.73e-4");
  l.varshniBeta = makeTextValue("636");
  l.gammaN = makeTextValue("2.42");
  l.gammaP = makeTextValue("2.2");
  if (share != nullptr) l.conductionBandShare = makeTextValue(share);
  return l;
}

LayerAtTemperature at(const Layer& l, double temperatureK) {
  std::vector<LayerAtTemperature> out;
  const auto problem = layersAtTemperature({l}, temperatureK, out);
  EXPECT_FALSE(problem) << *problem;
  return out.at(0);
}

TEST(TemperatureModels, ReferenceTemperatureLeavesEveryValueExactlyAsTheFileGivesIt) {
  const Layer l = siliconWithParameters("0.3");
  const LayerAtTemperature v = at(l, kModelReferenceTemperatureK);
  EXPECT_EQ(v.bandGap, l.bandGap.value);
  EXPECT_EQ(v.affinity, l.affinity.value);
  EXPECT_EQ(v.nc, l.nc.value);
  EXPECT_EQ(v.nv, l.nv.value);
  EXPECT_EQ(v.muN, l.muN.value);
  EXPECT_EQ(v.muP, l.muP.value);
}

struct ModelCase {
  double temperatureK;
  const char* share;  // nullptr: the default
  double expectedShare;
};

class TemperatureModelValues : public ::testing::TestWithParam<ModelCase> {};

// Varshni in its 0 K form, Eg(T) = Eg(0) - alpha T^2/(T + beta) with Eg(0) fixed by the 300 K
// value; the conduction edge Ec = -affinity (vacuum level 0) takes share of the change and the
// valence edge Ec - Eg the rest; parabolic-band densities of states; power-law mobilities.
TEST_P(TemperatureModelValues, FollowTheirClosedForms) {
  const ModelCase& c = GetParam();
  const Layer l = siliconWithParameters(c.share);
  const LayerAtTemperature v = at(l, c.temperatureK);
  const double t = c.temperatureK;
  const double gap0 = 1.12 + kAlpha * 300.0 * 300.0 / (300.0 + kBeta);
  const double gap = gap0 - kAlpha * t * t / (t + kBeta);
  EXPECT_NEAR(v.bandGap, gap, kTightRel * gap);
  const double change = gap - 1.12;
  const double ecShift = -v.affinity - (-4.05);
  const double evShift = (-v.affinity - v.bandGap) - (-4.05 - 1.12);
  EXPECT_NEAR(ecShift, c.expectedShare * change, 1e-12);
  EXPECT_NEAR(evShift, -(1.0 - c.expectedShare) * change, 1e-12);
  EXPECT_EQ(v.conductionBandShare, c.expectedShare);
  const double ratio = t / 300.0;
  EXPECT_NEAR(v.nc, 2.8e19 * ratio * std::sqrt(ratio), kTightRel * v.nc);
  EXPECT_NEAR(v.nv, 1.04e19 * ratio * std::sqrt(ratio), kTightRel * v.nv);
  EXPECT_NEAR(v.muN, 1000.0 * std::exp(-kGammaN * std::log(ratio)), kTightRel * v.muN);
  EXPECT_NEAR(v.muP, 400.0 * std::exp(-kGammaP * std::log(ratio)), kTightRel * v.muP);
}

INSTANTIATE_TEST_SUITE_P(Cases, TemperatureModelValues,
                         ::testing::Values(ModelCase{250.0, nullptr, 0.5},
                                           ModelCase{350.0, nullptr, 0.5},
                                           ModelCase{350.0, "0", 0.0}, ModelCase{350.0, "1", 1.0},
                                           ModelCase{77.0, "0.3", 0.3}));

// A layer without temperature parameters keeps its gap, affinity and mobilities; only the
// densities of states follow the temperature.
TEST(TemperatureModels, LayerWithoutParametersScalesOnlyTheDensitiesOfStates) {
  const Layer l = siliconLayer(1.0, 0, 1e16);
  const LayerAtTemperature v = at(l, 350.0);
  EXPECT_EQ(v.bandGap, 1.12);
  EXPECT_EQ(v.affinity, 4.05);
  EXPECT_EQ(v.muN, 1000.0);
  EXPECT_EQ(v.muP, 400.0);
  EXPECT_NEAR(v.nc, 2.8e19 * std::pow(350.0 / 300.0, 1.5), kTightRel * v.nc);
}

// The device built from the layers at temperature carries their values at every node, and its
// intrinsic density is that of the gap and densities of states at the temperature.
TEST(TemperatureModels, DeviceBuiltFromTheLayersAtTemperatureCarriesTheirValues) {
  const std::vector<Layer> layers{siliconLayer(0.2, 1e18, 0, 1, 10), siliconWithParameters("0.3")};
  constexpr double kTemperatureK = 340.0;
  std::vector<LayerAtTemperature> values;
  ASSERT_FALSE(layersAtTemperature(layers, kTemperatureK, values));
  const std::vector<Layer> warm = withValuesAtTemperature(layers, values);
  const double kT = kBoltzmannEvPerK * kTemperatureK;
  const Device d = buildDevice(warm, kT);
  const int last = d.nodeCount - 1;
  const LayerAtTemperature& base = values[1];
  EXPECT_EQ(d.bandGap[last], base.bandGap);
  EXPECT_EQ(d.affinity[last], base.affinity);
  EXPECT_EQ(d.nv[last], base.nv);
  EXPECT_EQ(d.muN[last], base.muN);
  const double ni2 = base.nc * base.nv * std::exp(-base.bandGap / kT);
  EXPECT_NEAR(d.ni[last] * d.ni[last], ni2, 1e-12 * ni2);
  EXPECT_EQ(d.nc[0], values[0].nc);
  EXPECT_EQ(d.bandGap[0], 1.12);  // the front layer gives no Varshni parameters
}

}  // namespace
}  // namespace pvstack
