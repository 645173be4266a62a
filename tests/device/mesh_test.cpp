// SPDX-License-Identifier: MIT
#include "device/mesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "layer_fixtures.h"

namespace pvstack {
namespace {

using test::kCadmiumSulfide;
using test::kSilicon;
using test::makeLayer;
using test::MaterialTexts;

constexpr double kBoltzmannEvPerK = 8.617343e-05;
constexpr double kRoomTemperatureK = 300.0;
constexpr double kT = kBoltzmannEvPerK * kRoomTemperatureK;
constexpr double kCmPerMicron = 1e-4;
constexpr double kTightRel = 1e-12;
// Positions are sums of a few hundred steps: allow for their rounding.
constexpr double kPositionAbsCm = 1e-16;

// ---- Interval counts -------------------------------------------------------------------

struct CountCase {
  std::string label;
  std::string thicknessUm, meshMinNm, meshMaxNm;
  int intervals;
  double ratio;  // checked when the layer has intervals
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class LayerMeshCount : public testing::TestWithParam<CountCase> {};

TEST_P(LayerMeshCount, FollowsThicknessAndMeshSizes) {
  const CountCase& c = GetParam();
  const LayerMesh m = layerMesh(makeLayer(c.thicknessUm, c.meshMinNm, c.meshMaxNm));
  EXPECT_EQ(m.intervals, c.intervals);
  if (c.intervals > 0) {
    EXPECT_NEAR(m.ratio, c.ratio, kTightRel * c.ratio);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layers, LayerMeshCount,
    testing::Values(
        // 1 µm in 10 nm steps: 2 · trunc(500 nm / 10 nm) = 100.
        CountCase{"UniformOneMicronTenNm", "1", "10", "10", 100, 1.0},
        // r = (1 - 0.002)/(1 - 0.02); m = trunc(ln 10 / ln r + 1) = trunc(127.51) = 127.
        CountCase{"GradedOneMicronOneToTenNm", "1", "1", "10", 254, 0.998 / 0.98},
        // meshMax below meshMin: uniform, and the count follows meshMax.
        CountCase{"MeshMaxBelowMeshMin", "1", "10", "5", 200, 1.0},
        CountCase{"MeshMaxBelowMeshMinTruncated", "1", "20", "3", 332, 1.0},
        // Three 10 nm steps would fit, but each half holds trunc(1.5) = 1: always even.
        CountCase{"OddFitRoundsDownToEven", "0.03", "10", "10", 2, 1.0},
        // Graded layer thinner than twice meshMax: no interval.
        CountCase{"GradedThinnerThanTwoMeshMax", "0.015", "1", "10", 0, 0.0},
        CountCase{"GradedWithZeroMeshMin", "1", "0", "10", 0, 0.0},
        CountCase{"UniformWithZeroMeshMax", "1", "10", "0", 0, 0.0},
        CountCase{"NegativeMeshSizes", "1", "-1", "-2", 0, 0.0},
        CountCase{"UniformThinnerThanTwoSteps", "0.0005", "10", "10", 0, 0.0}),
    [](const testing::TestParamInfo<CountCase>& info) { return info.param.label; });

// ---- Steps -----------------------------------------------------------------------------

struct GradedCase {
  std::string thicknessUm, meshMinNm, meshMaxNm;
};

void PrintTo(const GradedCase& c, std::ostream* os) {
  *os << c.thicknessUm << " um, " << c.meshMinNm << ".." << c.meshMaxNm << " nm";
}

class GradedSteps : public testing::TestWithParam<GradedCase> {};

// The steps grow geometrically from a at both faces; before scaling each half is the
// geometric sum a (r^m - 1)/(r - 1), so the first scaled step is a t / (2 a (r^m - 1)/(r - 1)).
TEST_P(GradedSteps, AreGeometricMirroredAndAddUpToTheThickness) {
  const GradedCase& c = GetParam();
  const Layer layer = makeLayer(c.thicknessUm, c.meshMinNm, c.meshMaxNm);
  const LayerMesh mesh = layerMesh(layer);
  const std::vector<double> h = layerSteps(layer);
  const double t = layer.thickness.value;
  const double aUm = 1e-3 * layer.meshMin.value;
  const int c2 = mesh.intervals;
  ASSERT_GT(c2, 0);
  ASSERT_EQ(static_cast<int>(h.size()), c2);
  const int half = c2 / 2;
  const double r = mesh.ratio;

  const double halfSum = aUm * (std::pow(r, half) - 1.0) / (r - 1.0);
  EXPECT_NEAR(h[0], aUm * t / (2.0 * halfSum), kTightRel * h[0]);
  double sum = 0.0;
  for (int i = 0; i < c2; ++i) {
    sum += h[i];
    EXPECT_EQ(h[i], h[c2 - 1 - i]) << "step " << i;  // mirror image
    if (i + 1 < half) {
      EXPECT_NEAR(h[i + 1] / h[i], r, kTightRel * r) << "step " << i;
    }
  }
  EXPECT_NEAR(sum, t, kTightRel * t);
  // The truncated count keeps each half below t/2 before scaling, so scaling only enlarges
  // the steps: the smallest is at least meshMin.
  EXPECT_GE(h[0], aUm);
}

INSTANTIATE_TEST_SUITE_P(Layers, GradedSteps,
                         testing::Values(GradedCase{"1", "1", "10"}, GradedCase{"2.5", "0.5", "20"},
                                         GradedCase{"0.05", "1", "5"},
                                         GradedCase{"100", "10", "1000"}));

TEST(LayerSteps, GradedOneMicronLayerMatchesTheWorkedExample) {
  const std::vector<double> h = layerSteps(makeLayer("1", "1", "10"));
  ASSERT_EQ(h.size(), 254u);
  // Unscaled the steps add up to about 0.98974 µm; scaled, the first is about 1.0104 nm
  // and the middle ones about 10.01 nm.
  EXPECT_NEAR(h[0], 1.0104e-3, 1e-4 * 1.0104e-3);
  EXPECT_NEAR(h[126], 10.01e-3, 1e-3 * 10.01e-3);
  EXPECT_EQ(h[126], h[127]);
}

TEST(LayerSteps, UniformLayerHasEqualSteps) {
  const std::vector<double> h = layerSteps(makeLayer("1", "10", "10"));
  ASSERT_EQ(h.size(), 100u);
  for (double step : h) EXPECT_NEAR(step, 0.01, kTightRel * 0.01);
  // The unscaled step is meshMin, whatever meshMax: the scaling alone sets its size.
  const std::vector<double> g = layerSteps(makeLayer("1", "10", "4"));
  ASSERT_EQ(g.size(), 250u);
  for (double step : g) EXPECT_NEAR(step, 0.004, kTightRel * 0.004);
}

TEST(LayerSteps, LayerWithoutIntervalsHasNoSteps) {
  EXPECT_TRUE(layerSteps(makeLayer("0.015", "1", "10")).empty());
}

// ---- Mesh checks -----------------------------------------------------------------------

TEST(MeshProblem, AcceptsMeshableLayers) {
  const std::vector<Layer> layers{makeLayer("1", "10", "10"), makeLayer("1", "1", "10")};
  EXPECT_EQ(meshProblem(layers), std::nullopt);
}

TEST(MeshProblem, ReportsAnEmptyListALayerWithoutIntervalsAndAnOversizedMesh) {
  EXPECT_TRUE(meshProblem({}).has_value());

  const std::vector<Layer> thin{makeLayer("1", "10", "10"), makeLayer("0.015", "1", "10")};
  const std::optional<std::string> problem = meshProblem(thin);
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("layer 2"), std::string::npos) << *problem;

  // 1 mm in 0.01 nm steps: 1e8 intervals.
  EXPECT_TRUE(meshProblem({makeLayer("1000", "0.01", "0.01")}).has_value());
}

// ---- Shared-node mesh ------------------------------------------------------------------

double intrinsicDensity(const MaterialTexts& m) {
  // ni = sqrt(Nc Nv) exp(-Eg / 2kT).
  return std::sqrt(std::atof(m.nc.c_str()) * std::atof(m.nv.c_str())) *
         std::exp(-std::atof(m.bandGap.c_str()) / (2.0 * kT));
}

void expectMaterial(const Device& d, int i, const MaterialTexts& m) {
  SCOPED_TRACE("node " + std::to_string(i));
  EXPECT_EQ(d.epsR[i], std::atof(m.epsR.c_str()));
  EXPECT_EQ(d.bandGap[i], std::atof(m.bandGap.c_str()));
  EXPECT_EQ(d.affinity[i], std::atof(m.affinity.c_str()));
  EXPECT_EQ(d.nc[i], std::atof(m.nc.c_str()));
  EXPECT_EQ(d.nv[i], std::atof(m.nv.c_str()));
  EXPECT_EQ(d.muN[i], std::atof(m.muN.c_str()));
  EXPECT_EQ(d.muP[i], std::atof(m.muP.c_str()));
  EXPECT_EQ(d.donorDensity[i], std::atof(m.donorDensity.c_str()));
  EXPECT_EQ(d.acceptorDensity[i], std::atof(m.acceptorDensity.c_str()));
  EXPECT_NEAR(d.ni[i], intrinsicDensity(m), kTightRel * intrinsicDensity(m));
}

void expectAllZero(const std::vector<double>& a, int n, const char* name) {
  ASSERT_EQ(static_cast<int>(a.size()), n) << name;
  for (int i = 0; i < n; ++i) {
    if (a[i] != 0.0) {
      ADD_FAILURE() << name << "[" << i << "] = " << a[i];
      return;
    }
  }
}

// Every array that a builder leaves at zero, on both meshes.
void expectCommonArraysZero(const Device& d) {
  const int n = d.nodeCount;
  expectAllZero(d.n, n, "n");
  expectAllZero(d.p, n, "p");
  expectAllZero(d.donorLikeCharge, n, "donorLikeCharge");
  expectAllZero(d.acceptorLikeCharge, n, "acceptorLikeCharge");
  expectAllZero(d.dDonorLikeCharge, n, "dDonorLikeCharge");
  expectAllZero(d.dAcceptorLikeCharge, n, "dAcceptorLikeCharge");
  expectAllZero(d.nt, n, "nt");
  expectAllZero(d.pt, n, "pt");
  expectAllZero(d.dNt, n, "dNt");
  expectAllZero(d.dPt, n, "dPt");
  expectAllZero(d.jn, n, "jn");
  expectAllZero(d.jp, n, "jp");
  expectAllZero(d.generation, n, "generation");
  expectAllZero(d.recombination, n, "recombination");
}

// Positions increase and every dx is the distance to the next node, 0 at the last.
void expectConsistentSteps(const Device& d) {
  ASSERT_EQ(static_cast<int>(d.x.size()), d.nodeCount);
  ASSERT_EQ(static_cast<int>(d.dx.size()), d.nodeCount);
  EXPECT_EQ(d.x[0], 0.0);
  for (int i = 0; i + 1 < d.nodeCount; ++i) {
    EXPECT_NEAR(d.dx[i], d.x[i + 1] - d.x[i], kPositionAbsCm) << "node " << i;
    EXPECT_GE(d.dx[i], 0.0) << "node " << i;
  }
  EXPECT_EQ(d.dx[d.nodeCount - 1], 0.0);
}

TEST(BuildDevice, OneUniformLayerHasEqualStepsAndDefaultSettings) {
  const std::vector<Layer> layers{makeLayer("1", "10", "10")};
  const Device d = buildDevice(layers, kT);
  ASSERT_EQ(d.nodeCount, 101);
  EXPECT_EQ(d.layerEnd, (std::vector<int>{101}));
  EXPECT_EQ(d.kT, kT);
  EXPECT_EQ(d.layers, &layers);
  expectConsistentSteps(d);
  for (int i = 0; i < 100; ++i) {
    EXPECT_NEAR(d.x[i], i * 1e-6, kPositionAbsCm) << "node " << i;
    EXPECT_NEAR(d.dx[i], 1e-6, kTightRel * 1e-6) << "node " << i;
  }
  EXPECT_NEAR(d.x[100], 1e-4, kPositionAbsCm);
  for (int i = 0; i < d.nodeCount; ++i) expectMaterial(d, i, kSilicon);
  EXPECT_EQ(d.muN0, d.muN);
  EXPECT_EQ(d.muP0, d.muP);
  EXPECT_EQ(d.limits.tolerance, 1e-6);
  EXPECT_EQ(d.limits.stepLimit, 0.1);
  EXPECT_EQ(d.limits.maxIterations, 300.0);
  EXPECT_EQ(d.limits.fieldScale, 200000.0);
  expectCommonArraysZero(d);
  for (const auto* a : {&d.eqVacuumLevel, &d.vacuumLevel, &d.efn, &d.efp, &d.ec, &d.ev,
                        &d.dRecombination, &d.field, &d.nEq, &d.pEq, &d.refVacuumLevel, &d.refEfn,
                        &d.refEfp, &d.tunnelFactorN, &d.tunnelFactorP}) {
    EXPECT_EQ(static_cast<int>(a->size()), d.nodeCount);
  }
}

// Window 1 µm uniform 10 nm (100 intervals) on a graded 1 µm absorber (254 intervals).
std::vector<Layer> twoLayerStack() {
  return {makeLayer("1", "10", "10", kCadmiumSulfide), makeLayer("1", "1", "10", kSilicon)};
}

TEST(BuildDevice, BoundaryNodeBelongsToTheLayerBehindIt) {
  const std::vector<Layer> layers = twoLayerStack();
  const Device d = buildDevice(layers, kT);
  ASSERT_EQ(d.nodeCount, 355);
  EXPECT_EQ(d.layerEnd, (std::vector<int>{99, 355}));
  expectConsistentSteps(d);
  EXPECT_NEAR(d.x[100], 1e-4, kPositionAbsCm);
  EXPECT_NEAR(d.x[354], 2e-4, kPositionAbsCm);
  for (int i = 0; i < 100; ++i) expectMaterial(d, i, kCadmiumSulfide);
  for (int i = 100; i < 355; ++i) expectMaterial(d, i, kSilicon);
  // The absorber's nodes follow its own graded steps.
  const std::vector<double> h = layerSteps(layers[1]);
  for (int i = 0; i < 254; ++i) {
    EXPECT_NEAR(d.dx[100 + i], h[i] * kCmPerMicron, kTightRel * h[i] * kCmPerMicron);
  }
}

TEST(BuildDevice, LastNodeCopiesTheMaterialOfTheNodeBeforeIt) {
  const std::vector<Layer> layers = twoLayerStack();
  const Device d = buildDevice(layers, kT);
  const int last = d.nodeCount - 1;
  EXPECT_EQ(d.dx[last], 0.0);
  for (const auto* a : {&d.epsR, &d.bandGap, &d.affinity, &d.nc, &d.nv, &d.muN, &d.muP,
                        &d.donorDensity, &d.acceptorDensity, &d.ni}) {
    EXPECT_EQ((*a)[last], (*a)[last - 1]);
  }
}

// A layer too thin for its mesh sizes gets neither nodes nor thickness.
std::vector<Layer> stackWithUnmeshableMiddle() {
  return {makeLayer("1", "10", "10", kCadmiumSulfide), makeLayer("0.015", "1", "10"),
          makeLayer("1", "10", "10", kSilicon)};
}

TEST(BuildDevice, LayerWithoutIntervalsTakesNoNodesAndNoThickness) {
  const std::vector<Layer> layers = stackWithUnmeshableMiddle();
  const Device d = buildDevice(layers, kT);
  ASSERT_EQ(d.nodeCount, 201);
  EXPECT_EQ(d.layerEnd, (std::vector<int>{99, 99, 201}));
  expectConsistentSteps(d);
  EXPECT_NEAR(d.x[100], 1e-4, kPositionAbsCm);
  EXPECT_NEAR(d.x[200], 2e-4, kPositionAbsCm);
  expectMaterial(d, 99, kCadmiumSulfide);
  expectMaterial(d, 100, kSilicon);
  EXPECT_EQ(buildSplitDevice(layers, kT).nodeCount, 202);
}

// ---- Split-interface mesh ----------------------------------------------------------------

TEST(BuildSplitDevice, EveryLayerEndsOnItsOwnNodeWithZeroStep) {
  const std::vector<Layer> layers = twoLayerStack();
  const Device t = buildSplitDevice(layers, kT);
  const Device s = buildDevice(layers, kT);
  ASSERT_EQ(t.nodeCount, 356);
  EXPECT_TRUE(t.layerEnd.empty());
  EXPECT_EQ(t.kT, s.kT);  // bit for bit the shared-node device's: both take the given kT
  EXPECT_EQ(t.layers, &layers);
  EXPECT_EQ(t.limits.tolerance, 1e-6);
  expectConsistentSteps(t);
  // Node 100 ends the window, node 101 starts the absorber at the same place.
  EXPECT_EQ(t.dx[100], 0.0);
  EXPECT_NEAR(t.x[100], 1e-4, kPositionAbsCm);
  EXPECT_DOUBLE_EQ(t.x[101], t.x[100]);
  for (int i = 0; i <= 100; ++i) expectMaterial(t, i, kCadmiumSulfide);
  for (int i = 101; i < 356; ++i) expectMaterial(t, i, kSilicon);
  EXPECT_NEAR(t.x[355], 2e-4, kPositionAbsCm);
  // Without the window's end node, the nodes are those of the shared-node mesh.
  for (int i = 0; i < s.nodeCount; ++i) {
    const int j = i < 100 ? i : i + 1;
    EXPECT_NEAR(t.x[j], s.x[i], kPositionAbsCm) << "node " << i;
  }
  expectCommonArraysZero(t);
  expectAllZero(t.tunnelFactorN, t.nodeCount, "tunnelFactorN");
  expectAllZero(t.tunnelFactorP, t.nodeCount, "tunnelFactorP");
  expectAllZero(t.field, t.nodeCount, "field");
  EXPECT_TRUE(t.muN0.empty());
}

TEST(BuildSplitDevice, OneLayerGivesTheSameNodesAsTheSharedMesh) {
  const std::vector<Layer> layers{makeLayer("1", "1", "10")};
  const Device t = buildSplitDevice(layers, kT);
  const Device s = buildDevice(layers, kT);
  ASSERT_EQ(t.nodeCount, 255);
  ASSERT_EQ(s.nodeCount, 255);
  for (int i = 0; i < 255; ++i) {
    EXPECT_EQ(t.x[i], s.x[i]) << "node " << i;
    EXPECT_EQ(t.dx[i], s.dx[i]) << "node " << i;
  }
}

}  // namespace
}  // namespace pvstack
