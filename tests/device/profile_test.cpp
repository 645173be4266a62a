// SPDX-License-Identifier: MIT
#include "device/profile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "device/mesh.h"
#include "layer_fixtures.h"

namespace pvstack {
namespace {

using test::makeLayer;

constexpr double kT = 8.617343e-05 * 300.0;  // eV at 300 K
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTightRel = 1e-12;

// Gives every per-node array of d its own recognisable values, so that a profile column
// filled from the wrong array shows.
void fillDistinct(Device& d) {
  double offset = 0.0;
  for (auto* a : {&d.vacuumLevel, &d.efn, &d.efp, &d.n, &d.p, &d.nt, &d.pt, &d.donorLikeCharge,
                  &d.acceptorLikeCharge, &d.recombination, &d.generation, &d.jn, &d.jp,
                  &d.tunnelFactorN, &d.tunnelFactorP}) {
    offset += 1000.0;
    for (std::size_t i = 0; i < a->size(); ++i) (*a)[i] = offset + 0.5 * static_cast<double>(i);
  }
  d.ec.assign(d.ec.size(), kNaN);
  d.ev.assign(d.ev.size(), kNaN);
}

void expectColumn(const std::vector<double>& column, const std::vector<double>& source,
                  const char* name) {
  EXPECT_EQ(column, source) << name;
}

TEST(FillProfile, CopiesEveryNodeAndWritesTheBandEdgesBack) {
  const std::vector<Layer> layers{makeLayer("1", "10", "10", test::kCadmiumSulfide),
                                  makeLayer("1", "1", "10")};
  Device d = buildDevice(layers, kT);
  fillDistinct(d);
  const int n = d.nodeCount;
  Profile p;
  p.voltage = 0.4;

  fillProfile(d, p, n);

  EXPECT_EQ(p.voltage, 0.4);
  for (int i = 0; i < n; ++i) {
    const double ec = d.vacuumLevel[i] - d.affinity[i];  // Ec = E0 - chi
    const double ev = ec - d.bandGap[i];                 // Ev = Ec - Eg
    EXPECT_NEAR(d.ec[i], ec, kTightRel * std::fabs(ec)) << "node " << i;
    EXPECT_NEAR(d.ev[i], ev, kTightRel * std::fabs(ev)) << "node " << i;
  }
  ASSERT_EQ(static_cast<int>(p.x.size()), n);
  for (int i = 0; i < n; ++i) EXPECT_NEAR(p.x[i], d.x[i] * 1e4, 1e-12) << "node " << i;
  EXPECT_NEAR(p.x.back(), 2.0, 1e-12);  // µm
  expectColumn(p.ec, d.ec, "ec");
  expectColumn(p.ev, d.ev, "ev");
  expectColumn(p.efn, d.efn, "efn");
  expectColumn(p.efp, d.efp, "efp");
  expectColumn(p.n, d.n, "n");
  expectColumn(p.p, d.p, "p");
  expectColumn(p.nt, d.nt, "nt");
  expectColumn(p.pt, d.pt, "pt");
  expectColumn(p.donorLikeCharge, d.donorLikeCharge, "donorLikeCharge");
  expectColumn(p.acceptorLikeCharge, d.acceptorLikeCharge, "acceptorLikeCharge");
  expectColumn(p.recombination, d.recombination, "recombination");
  expectColumn(p.generation, d.generation, "generation");
  expectColumn(p.jn, d.jn, "jn");
  expectColumn(p.jp, d.jp, "jp");
  // On the shared-node mesh only the last node has dx = 0.
  EXPECT_EQ(p.tunnelFactorN, (std::vector<double>{d.tunnelFactorN[n - 1]}));
  EXPECT_EQ(p.tunnelFactorP, (std::vector<double>{d.tunnelFactorP[n - 1]}));
  EXPECT_TRUE(p.field.empty());
}

TEST(FillProfile, SplitMeshGivesOneTunnelFactorPerLayerAndRepeatedBoundaryPositions) {
  const std::vector<Layer> layers{makeLayer("0.045", "10", "10", test::kCadmiumSulfide),
                                  makeLayer("0.025", "10", "10"), makeLayer("1", "1", "10")};
  Device d = buildSplitDevice(layers, kT);
  fillDistinct(d);
  const int n = d.nodeCount;
  ASSERT_EQ(n, 5 + 3 + 255);
  Profile p;

  fillProfile(d, p, n);

  // Layer end nodes 4, 7 and the last node, in order.
  const std::vector<int> ends{4, 7, n - 1};
  ASSERT_EQ(p.tunnelFactorN.size(), 3u);
  ASSERT_EQ(p.tunnelFactorP.size(), 3u);
  for (std::size_t k = 0; k < ends.size(); ++k) {
    EXPECT_EQ(p.tunnelFactorN[k], d.tunnelFactorN[ends[k]]) << "layer " << k;
    EXPECT_EQ(p.tunnelFactorP[k], d.tunnelFactorP[ends[k]]) << "layer " << k;
  }
  // Each of the two boundaries appears twice in x: the end node and the next first node.
  int repeated = 0;
  for (int i = 0; i + 1 < n; ++i) {
    if (std::fabs(p.x[i + 1] - p.x[i]) < 1e-12) {
      ++repeated;
      EXPECT_TRUE(i == 4 || i == 7) << "node " << i;
    }
  }
  EXPECT_EQ(repeated, 2);

  // A second call appends after the first snapshot.
  fillProfile(d, p, n);
  EXPECT_EQ(static_cast<int>(p.x.size()), 2 * n);
  EXPECT_EQ(static_cast<int>(p.jn.size()), 2 * n);
  EXPECT_EQ(p.tunnelFactorN.size(), 6u);
  EXPECT_EQ(p.jn[n], d.jn[0]);
}

}  // namespace
}  // namespace pvstack
