// SPDX-License-Identifier: MIT
#include "smallsignal/trap_kinetics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "../support/test_layers.h"
#include "device/mesh.h"
#include "numerics/physical_constants.h"
#include "solvers/coupled/box_terms.h"

namespace pvstack {
namespace {

using testing::defect;
using testing::siliconLayer;

constexpr double kT300 = 300.0 * kBoltzmannEvPerK;

// The sub-levels' quasi-static responses, summed, are the closed-form derivatives of the
// trapped charge that the Newton Jacobian holds (a midpoint quadrature of the band integrals):
// the trapped electrons change by -d(donorLike - acceptorLike + pt - nt).
TEST(TrapKinetics, SubLevelsAddUpToTheClosedFormChargeDerivatives) {
  struct Case {
    const char* name;
    DefectSpec defect;
    bool tails;
  };
  const std::vector<Case> cases{
      {"single acceptor", defect(0, 0, "1e15", 0.45, 0, "1e-15", "1e-14"), false},
      {"uniform donor band", defect(1, 1, "1e15", 0.5, 0.3, "1e-14", "1e-15"), false},
      {"gaussian acceptor", defect(0, 2, "1e15", 0.35, 0.08, "1e-15", "1e-15"), false},
      {"tails and midgap", defect(2, 0, "1e14", 0.5, 0, "1e-15", "1e-15"), true}};
  for (const Case& c : cases) {
    std::vector<Layer> layers{siliconLayer(0.1, 1e16, 0, 5, 20)};
    layers[0].defects = {c.defect};
    if (c.tails) testing::addTailStates(layers[0], true);
    Device d = buildDevice(layers, kT300);
    const int i = d.nodeCount / 2;
    // A node with both carriers present: n = 1e14, p = 1e12.
    std::vector<double> x(3 * d.nodeCount), n(d.nodeCount, 1e14), p(d.nodeCount, 1e12);
    const double ec = 0.0;
    for (int k = 0; k < d.nodeCount; ++k) {
      x[3 * k] = ec + d.affinity[k];
      x[3 * k + 1] = ec + kT300 * std::log(1e14 / d.nc[k]);
      x[3 * k + 2] = ec - d.bandGap[k] - kT300 * std::log(1e12 / d.nv[k]);
      d.field[k] = 0.0;
    }
    DefectStateTable table;
    NodeTrapTerms closedForms;
    CoupledTrapTermSweep sweep(d, x, n, p, d.nodeCount, true, table, TermSlopes::kFormed);
    for (int k = 0; k <= i; ++k) closedForms = sweep.at(k);
    const KineticNode node{1e14,
                           1e12,
                           d.nc[i],
                           d.nv[i],
                           d.bandGap[i],
                           kT300,
                           std::sqrt(kThermalVelocitySquaredCm2PerS2PerEv * kT300)};
    std::vector<KineticState> states;
    appendKineticStates(layers[0], layerStatesAt(table, 0, d.bandGap[i]), node, states);
    ASSERT_FALSE(states.empty()) << c.name;
    double sums[3] = {0, 0, 0};
    for (const KineticState& s : states) {
      EXPECT_GT(s.tau, 0.0);
      EXPECT_GE(s.phiN, 0.0);
      EXPECT_LE(s.phiN, 1.0);
      sums[0] += s.dE0;
      sums[1] += s.dEfn;
      sums[2] += s.dEfp;
    }
    for (int u = 0; u < 3; ++u) {
      const double closedForm = -trappedChargeSlope(closedForms, u);
      EXPECT_NEAR(sums[u], closedForm, 2e-3 * std::fabs(closedForm) + 1e-6)
          << c.name << " unknown " << u;
    }
  }
}

// A single level's response time and occupancy slopes, against the SRH expressions written
// out: 1/tau = vth (sn (n + n1) + sp (p + p1)), d nt/dn = Nt sn (1 - f)/D, d nt/dp = -Nt sp f/D.
TEST(TrapKinetics, SingleLevelFollowsShockleyReadHall) {
  const KineticNode node{1e15, 1e10, 2.8e19, 1.04e19, 1.12, kT300, 1e7};
  const double n1 = 1e12, p1 = 1e8, Nt = 1e14, sn = 1e-15, sp = 1e-14;
  const KineticState s = singleLevelState(node, Nt, sn, sp, n1, p1);
  const double D = sn * (node.n + n1) + sp * (node.p + p1);
  const double f = (sn * node.n + sp * p1) / D;
  EXPECT_NEAR(s.tau * node.vth * D, 1.0, 1e-14);
  EXPECT_NEAR(s.phiN, sn * (node.n + n1) / D, 1e-14);
  EXPECT_NEAR(s.dEfn, Nt * sn * (1 - f) / D * node.n / kT300, 1e-12 * std::fabs(s.dEfn));
  EXPECT_NEAR(s.dEfp, Nt * sp * f / D * node.p / kT300, 1e-12 * std::fabs(s.dEfp));
  EXPECT_NEAR(s.dE0, -(s.dEfn + s.dEfp), 1e-12 * std::fabs(s.dE0));
}

}  // namespace
}  // namespace pvstack
