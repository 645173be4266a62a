// SPDX-License-Identifier: MIT
#include "device/terminal_current.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pvstack {
namespace {

constexpr double q = 1.60218e-19;            // C
constexpr double kT = 8.617343e-05 * 300.0;  // eV at 300 K
constexpr double kTightRel = 1e-12;

// A state on a split-interface mesh (dx = 0 at the end of the first layer, node 3) whose currents
// satisfy every interior box balance exactly for rates that vary from node to node: the total
// jn + jp is then the same on every interval. Densities: electrons scarce at the front (p-type
// there), holes scarce at the back, and majority densities middleDensity in the middle.
Device balancedState(double middleDensity) {
  Device d;
  d.kT = kT;
  d.nodeCount = 9;
  d.dx = {1e-6, 2e-6, 1e-6, 0.0, 1.5e-6, 1e-6, 3e-6, 1e-6, 0.0};
  d.x.assign(d.nodeCount, 0.0);
  for (int i = 1; i < d.nodeCount; ++i) d.x[i] = d.x[i - 1] + d.dx[i - 1];
  d.recombination = {7e20, 3e21, 5e20, 2e22, 9e21, 4e20, 1e21, 6e20, 8e20};
  d.generation = {1e20, 0.0, 2e21, 1e21, 0.0, 3e19, 0.0, 5e20, 2e20};
  d.muN.assign(d.nodeCount, 100.0);
  d.muP.assign(d.nodeCount, 40.0);
  d.affinity.assign(d.nodeCount, 4.0);
  d.bandGap.assign(d.nodeCount, 1.5);
  d.vacuumLevel.assign(d.nodeCount, 4.5);
  d.efn.assign(d.nodeCount, -0.3);
  d.efp.assign(d.nodeCount, -0.6);
  d.ni.assign(d.nodeCount, 1e6);
  d.n = {1e2, 1e3, 1e5, middleDensity, middleDensity, middleDensity, 1e17, 1e18, 1e18};
  d.p = {1e18, 1e18, 1e17, middleDensity, middleDensity, middleDensity, 1e5, 1e3, 1e2};
  const int last = d.nodeCount - 2;
  d.jn.assign(d.nodeCount, 0.0);
  d.jp.assign(d.nodeCount, 0.0);
  d.jn[0] = -2.5e-3;
  d.jp[last] = 4e-4;
  for (int i = 1; i <= last; ++i) {
    d.jn[i] = d.jn[i - 1] + q * boxWidth(d, i) * (d.recombination[i] - d.generation[i]);
  }
  for (int i = last; i >= 1; --i) {
    d.jp[i - 1] = d.jp[i] + q * boxWidth(d, i) * (d.recombination[i] - d.generation[i]);
  }
  d.jn[last + 1] = d.jn[last];
  d.jp[last + 1] = d.jp[last];
  return d;
}

TEST(BoxWidth, IsHalfTheIntervalsBesideTheNodeAndOneHalfIntervalAtEndsAndSplitBoundaries) {
  const Device d = balancedState(1e10);
  EXPECT_DOUBLE_EQ(boxWidth(d, 0), 0.5e-6);
  EXPECT_DOUBLE_EQ(boxWidth(d, 1), 1.5e-6);
  EXPECT_DOUBLE_EQ(boxWidth(d, 3), 0.5e-6);   // layer end: only the interval inside its layer
  EXPECT_DOUBLE_EQ(boxWidth(d, 4), 0.75e-6);  // next layer's first node
  EXPECT_DOUBLE_EQ(boxWidth(d, d.nodeCount - 1), 0.5e-6);
}

TEST(ContactRateReading, BothFormsEqualTheConservedTotalOfEveryInterval) {
  const Device d = balancedState(1e10);
  const double total = d.jn[0] + d.jp[0];
  for (int k = 1; k + 1 < d.nodeCount; ++k) {
    ASSERT_NEAR(d.jn[k] + d.jp[k], total, kTightRel * 1e-2) << "interval " << k;
  }
  for (const bool frontElectrons : {true, false}) {
    const CurrentReading r = contactRateReading(d, frontElectrons);
    EXPECT_NEAR(r.value, total, kTightRel * std::fabs(total)) << frontElectrons;
    EXPECT_GT(r.rounding, 0.0);
  }
  // Electrons are scarce at the front and holes at the back: that form reads to round-off, the
  // other one through the majority carriers' terms.
  EXPECT_LT(contactRateReading(d, true).rounding, 1e-12 * std::fabs(total));
  EXPECT_GT(contactRateReading(d, false).rounding, 1e-6 * std::fabs(total));
}

// With few carriers in the middle, the interval reading is accurate and is kept to the bit;
// with majority densities of 1e20 there its terms reach 1e5 A/cm^2 and its round-off exceeds
// the allowed fraction, so the well-conditioned form is read: that of the carriers that are
// scarce at the contacts (electrons at the front, holes at the back).
TEST(TerminalCurrent, KeepsAnAccurateIntervalReadingElseReadsTheScarceCarriersForm) {
  Device sparse = balancedState(1e10);
  const int c = terminalCurrentInterval(sparse.nodeCount, sparse.jp, sparse.jn);
  sparse.jn[c] += 1e-12;  // an offset the interval reading alone shows
  EXPECT_EQ(terminalCurrent(sparse), sparse.jp[c] + sparse.jn[c]);

  Device dense = balancedState(1e20);
  dense.jn[c] += 1e-6;  // round-off of majority terms
  const CurrentReading interval = intervalReading(dense);
  EXPECT_GT(interval.rounding, kAccurateReadingFraction * std::fabs(interval.value));
  const CurrentReading front = contactRateReading(dense, true);
  EXPECT_LT(front.rounding, contactRateReading(dense, false).rounding);
  EXPECT_EQ(terminalCurrent(dense), front.value);
}

// A reading no larger than its round-off is a vanishing current: rates and currents of a state in
// thermal equilibrium, all round-off of np - ni^2 and of flat levels.
TEST(TerminalCurrent, ReadsZeroWhereTheBestReadingIsWithinItsRoundOff) {
  Device d = balancedState(1e20);
  for (int i = 0; i < d.nodeCount; ++i) {
    d.n[i] = 1e6;
    d.p[i] = 1e6 * (1.0 + 1e-15 * (i % 3));
    d.recombination[i] = 1e5 * (i % 3) * (i % 2 == 0 ? 1.0 : -1.0);
    d.generation[i] = 0.0;
    d.jn[i] = 1e-30 * i;
    d.jp[i] = -1e-30;
  }
  EXPECT_EQ(terminalCurrent(d), 0.0);
}

}  // namespace
}  // namespace pvstack
