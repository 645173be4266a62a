// SPDX-License-Identifier: MIT
#include "device/device.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "device/mesh.h"
#include "layer_fixtures.h"

namespace pvstack {
namespace {

using test::makeLayer;

constexpr double kT = 8.617343e-05 * 300.0;  // eV at 300 K
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPositionAbsCm = 1e-16;

// Three uniform 10 nm layers with 4, 2 and 6 intervals: the shared mesh has 13 nodes with
// layerEnd (3, 5, 13), the split mesh 15 nodes with layer end nodes 4, 7 and 14.
std::vector<Layer> threeLayerStack() {
  return {makeLayer("0.045", "10", "10", test::kCadmiumSulfide), makeLayer("0.025", "10", "10"),
          makeLayer("0.065", "10", "10")};
}

// The shared node at the same position as split node j.
int sharedNodeAt(const Device& shared, const Device& split, int j) {
  for (int d = 0; d < shared.nodeCount; ++d) {
    if (std::fabs(shared.x[d] - split.x[j]) <= kPositionAbsCm) return d;
  }
  ADD_FAILURE() << "no shared node at split node " << j;
  return 0;
}

bool isLayerEndBeforeAnotherLayer(const Device& split, int j) {
  return split.dx[j] == 0.0 && j + 1 < split.nodeCount;
}

// Source of shared node d in a split-to-shared copy: the split node at the same place that
// is not the end node of the layer in front.
int splitSourceOf(const Device& shared, const Device& split, int d) {
  for (int j = 0; j < split.nodeCount; ++j) {
    if (std::fabs(shared.x[d] - split.x[j]) <= kPositionAbsCm &&
        !isLayerEndBeforeAnotherLayer(split, j)) {
      return j;
    }
  }
  ADD_FAILURE() << "no split node for shared node " << d;
  return 0;
}

// offset + node index: distinct values whose differences survive rounding.
void fill(std::vector<double>& a, double offset) {
  for (std::size_t i = 0; i < a.size(); ++i) a[i] = offset + static_cast<double>(i);
}

void fillNaN(Device& d) {
  for (auto* a : {&d.vacuumLevel, &d.efn, &d.efp, &d.eqVacuumLevel, &d.refVacuumLevel, &d.refEfn,
                  &d.refEfp, &d.generation}) {
    a->assign(a->size(), kNaN);
  }
}

class MeshCopies : public testing::Test {
 protected:
  MeshCopies()
      : layers_(threeLayerStack()),
        shared_(buildDevice(layers_, kT)),
        split_(buildSplitDevice(layers_, kT)) {}

  void SetUp() override {
    ASSERT_EQ(shared_.nodeCount, 13);
    ASSERT_EQ(shared_.layerEnd, (std::vector<int>{3, 5, 13}));
    ASSERT_EQ(split_.nodeCount, 15);
  }

  std::vector<Layer> layers_;
  Device shared_;
  Device split_;
};

// The solution is copied by position: both split nodes of a boundary take the shared boundary
// node's values, so that the vacuum level starts continuous across every interface.
TEST_F(MeshCopies, SharedToSplitGivesBothNodesOfABoundaryTheBoundaryNodeValues) {
  fill(shared_.vacuumLevel, 100.0);
  fill(shared_.efn, 200.0);
  fill(shared_.efp, 300.0);
  shared_.nLeft = 1e17;
  shared_.pLeft = 2e3;
  shared_.nRight = 3e4;
  shared_.pRight = 4e16;
  fillNaN(split_);

  copySharedToSplit(shared_, split_);

  EXPECT_EQ(split_.nLeft, 1e17);
  EXPECT_EQ(split_.pLeft, 2e3);
  EXPECT_EQ(split_.nRight, 3e4);
  EXPECT_EQ(split_.pRight, 4e16);
  for (int j = 0; j < split_.nodeCount; ++j) {
    const int d = sharedNodeAt(shared_, split_, j);
    SCOPED_TRACE("split node " + std::to_string(j) + " from shared node " + std::to_string(d));
    EXPECT_EQ(split_.vacuumLevel[j], shared_.vacuumLevel[d]);
    EXPECT_EQ(split_.efn[j], shared_.efn[d]);
    EXPECT_EQ(split_.efp[j], shared_.efp[d]);
    EXPECT_EQ(split_.eqVacuumLevel[j], shared_.vacuumLevel[d]);
  }
  // The layer end nodes 4 and 7 take shared boundary nodes 4 and 6, as do the next layers'
  // first nodes 5 and 8; the last node is the last.
  EXPECT_EQ(split_.vacuumLevel[4], 104.0);
  EXPECT_EQ(split_.vacuumLevel[5], 104.0);
  EXPECT_EQ(split_.vacuumLevel[7], 106.0);
  EXPECT_EQ(split_.vacuumLevel[8], 106.0);
  EXPECT_EQ(split_.vacuumLevel[14], 112.0);
  EXPECT_EQ(split_.refVacuumLevel, split_.vacuumLevel);
  EXPECT_EQ(split_.refEfn, split_.efn);
  EXPECT_EQ(split_.refEfp, split_.efp);
}

TEST_F(MeshCopies, SplitToSharedDropsTheLayerEndNodes) {
  fill(split_.vacuumLevel, 100.0);
  fill(split_.efn, 200.0);
  fill(split_.efp, 300.0);
  fillNaN(shared_);

  copySplitToShared(split_, shared_);

  for (int d = 0; d < shared_.nodeCount; ++d) {
    const int j = splitSourceOf(shared_, split_, d);
    SCOPED_TRACE("shared node " + std::to_string(d) + " from split node " + std::to_string(j));
    EXPECT_EQ(shared_.vacuumLevel[d], split_.vacuumLevel[j]);
    EXPECT_EQ(shared_.efn[d], split_.efn[j]);
    EXPECT_EQ(shared_.efp[d], split_.efp[j]);
  }
  // The boundary nodes 4 and 6 take the next layer's first nodes 5 and 8.
  EXPECT_EQ(shared_.vacuumLevel[4], 105.0);
  EXPECT_EQ(shared_.vacuumLevel[6], 108.0);
  EXPECT_EQ(shared_.vacuumLevel[12], 114.0);
  EXPECT_EQ(shared_.refVacuumLevel, shared_.vacuumLevel);
  EXPECT_EQ(shared_.refEfn, shared_.efn);
  EXPECT_EQ(shared_.refEfp, shared_.efp);
}

// A split node inside a layer takes the whole-box mean of the shared node at its place; at a
// boundary the layer's end node takes the mean over the half box in front of the boundary and the
// next layer's first node the one behind it, since each split node's box is that half box.
TEST_F(MeshCopies, GenerationTakesEachSplitNodesOwnHalfBoxAtABoundary) {
  fill(shared_.generation, 1000.0);
  fill(shared_.generationBefore, 2000.0);
  fill(shared_.generationAfter, 3000.0);
  fillNaN(split_);

  copyGenerationToSplit(shared_, split_);

  std::size_t boundary = 0;
  for (int j = 0; j < split_.nodeCount; ++j) {
    const int d = sharedNodeAt(shared_, split_, j);
    const bool opensLayer = j > 0 && isLayerEndBeforeAnotherLayer(split_, j - 1);
    double expected = shared_.generation[d];
    if (isLayerEndBeforeAnotherLayer(split_, j)) expected = shared_.generationBefore[boundary];
    if (opensLayer) expected = shared_.generationAfter[boundary++];
    EXPECT_EQ(split_.generation[j], expected) << "split node " << j;
    EXPECT_TRUE(std::isnan(split_.vacuumLevel[j])) << "split node " << j;
  }
  EXPECT_EQ(boundary, 2u);
}

TEST_F(MeshCopies, SharedToSplitToSharedIsTheIdentity) {
  fill(shared_.vacuumLevel, 0.5);
  fill(shared_.efn, -0.25);
  fill(shared_.efp, 0.125);
  const Device original = shared_;
  copySharedToSplit(shared_, split_);
  fillNaN(shared_);
  copySplitToShared(split_, shared_);
  EXPECT_EQ(shared_.vacuumLevel, original.vacuumLevel);
  EXPECT_EQ(shared_.efn, original.efn);
  EXPECT_EQ(shared_.efp, original.efp);
}

TEST_F(MeshCopies, SplitToSharedToSplitKeepsAllButTheLayerEndNodes) {
  fill(split_.vacuumLevel, 100.0);
  fill(split_.efn, 200.0);
  fill(split_.efp, 300.0);
  const Device original = split_;
  copySplitToShared(split_, shared_);
  fillNaN(split_);
  copySharedToSplit(shared_, split_);
  for (int j = 0; j < split_.nodeCount; ++j) {
    // A layer end node gets the value of the next layer's first node, at the same place.
    const int source = isLayerEndBeforeAnotherLayer(split_, j) ? j + 1 : j;
    EXPECT_EQ(split_.vacuumLevel[j], original.vacuumLevel[source]) << "split node " << j;
    EXPECT_EQ(split_.efn[j], original.efn[source]) << "split node " << j;
    EXPECT_EQ(split_.efp[j], original.efp[source]) << "split node " << j;
  }
}

TEST(MeshCopiesOneLayer, MapEveryNodeToItself) {
  const std::vector<Layer> layers{makeLayer("0.065", "10", "10")};
  Device shared = buildDevice(layers, kT);
  Device split = buildSplitDevice(layers, kT);
  ASSERT_EQ(shared.nodeCount, split.nodeCount);
  fill(shared.vacuumLevel, 1.0);
  fill(shared.generation, 1000.0);
  copySharedToSplit(shared, split);
  copyGenerationToSplit(shared, split);
  EXPECT_EQ(split.vacuumLevel, shared.vacuumLevel);
  EXPECT_EQ(split.generation, shared.generation);
  fill(split.efn, 7.0);
  copySplitToShared(split, shared);
  EXPECT_EQ(shared.efn, split.efn);
}

// ---- Terminal current -------------------------------------------------------------------

struct CurrentCase {
  const char* label;
  std::vector<double> total;  // jp + jn of each interval, A/cm^2
  double expected;
};

void PrintTo(const CurrentCase& c, std::ostream* os) { *os << c.label; }

class TerminalCurrent : public testing::TestWithParam<CurrentCase> {};

TEST_P(TerminalCurrent, IsTheFirstTotalFromTheMiddleThatItsNeighbourConfirms) {
  const CurrentCase& c = GetParam();
  const int n = static_cast<int>(c.total.size());
  // Split each total unevenly between electrons and holes: only the sum may matter.
  std::vector<double> jn(n), jp(n);
  for (int i = 0; i < n; ++i) {
    jn[i] = -0.5 * i;
    jp[i] = c.total[i] - jn[i];
  }
  EXPECT_NEAR(terminalCurrent(n, jp, jn), c.expected, 1e-12);
}

INSTANTIATE_TEST_SUITE_P(
    Sweeps, TerminalCurrent,
    testing::Values(CurrentCase{"ConstantTotal", {3, 3, 3, 3, 3, 3, 3, 3, 3, 3}, 3.0},
                    // Nodes before N/2 are not searched, even where they agree.
                    CurrentCase{
                        "AgreementOnlyFurtherBack", {0, 0, 0, 0, 0, 1, 2, 2.0005, 2.0005, 7}, 2.0},
                    CurrentCase{"WithinTolerance", {0, 0, 0, 0, 0, 1, 1.0009, 5, 6, 7}, 1.0},
                    // No agreement from the middle on: the last interval's total, J_(N-2).
                    CurrentCase{"NoAgreement", {0, 0, 0, 0, 0, 1, 2, 3, 4, 5}, 4.0},
                    CurrentCase{"JustOutsideTolerance", {0, 0, 0, 0, 0, 1, 1.0011, 5, 6, 7}, 6.0},
                    // N = 7 starts at c = 3: the agreement at c = 2 is not seen.
                    CurrentCase{"OddNodeCount", {0, 0, 5, 5.0001, 7, 8, 9}, 8.0},
                    CurrentCase{"ThreeNodes", {0, 4, 9}, 4.0}),
    [](const testing::TestParamInfo<CurrentCase>& info) { return info.param.label; });

}  // namespace
}  // namespace pvstack
