// SPDX-License-Identifier: MIT
#pragma once

// Shared fixtures of the trap-term tests: two-layer silicon stacks on a fine shared-node mesh,
// test iterates with a given field and quasi-Fermi level profile, and the node terms in the
// order the Jacobian reads them.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "device/device.h"
#include "numerics/physical_constants.h"
#include "physics/trap_terms.h"
#include "test_layers.h"

namespace pvstack::testing {

inline constexpr double kRoomTemperatureK = 300.0;
inline const double kT = kBoltzmannEvPerK * kRoomTemperatureK;

// Two layers of 10 nm with 1 nm steps: 21 nodes, fields of 1e6 V/cm need only 0.2 eV between
// the neighbours of a node.
inline constexpr double kLayerThicknessMicron = 0.01;
inline constexpr double kMeshStepNm = 1.0;

inline Layer testLayer(double donors, double acceptors) {
  return siliconLayer(kLayerThicknessMicron, donors, acceptors, kMeshStepNm, kMeshStepNm);
}

// The band profile of a test iterate: E0 has a field growing linearly from fieldFront at x = 0
// to fieldBack at the back; the quasi-Fermi levels follow the bands, so n and p are uniform,
// unless both levels fall along x by levelGradient (a current-carrying state: n falls and p
// rises along the mesh, so a layer boundary node's half boxes see densities that vary along
// their intervals).
struct BiasProfile {
  double fieldFront;           // V/cm
  double fieldBack;            // V/cm
  double efnBelowEc;           // eV
  double efpAboveEv;           // eV; ignored when atEquilibrium
  bool atEquilibrium;          // Efp = Efn, so np = ni^2
  double levelGradient = 0.0;  // eV/cm
};

// Fields between 8e5 and 4.5e6 V/cm: all above the enhancement threshold, below the limit, on
// both sides of the switch between the two forms of the enhancement factor. n ~ 2.6e14 and
// p ~ 1.4e13 cm^-3 (np/ni^2 ~ 1e8); Efn lies 0.3 eV below Ec, Efp 0.35 eV above Ev.
inline constexpr BiasProfile kStrongField{8e5, 4.5e6, 0.3, 0.35, false};
inline constexpr BiasProfile kEquilibrium{8e5, 4.5e6, 0.3, 0.0, true};

// The five node terms and their derivatives, in the layout the Jacobian reads.
enum Quantity : int { kNt, kPt, kDonorLike, kAcceptorLike, kRate, kQuantityCount };
enum Variable : int { kE0, kEfn, kEfp, kE0Next, kE0Prev, kVariableCount };
inline const std::array<const char*, kQuantityCount> kQuantityName = {"nt", "pt", "donorLikeCharge",
                                                                      "acceptorLikeCharge", "R"};
inline const std::array<const char*, kVariableCount> kVariableName = {"E0_i", "Efn_i", "Efp_i",
                                                                      "E0_i+1", "E0_i-1"};

struct NodeTerms {
  std::array<double, kQuantityCount> value{};
  std::array<std::array<double, kVariableCount>, kQuantityCount> slope{};
  // A layer boundary node's slopes by Efn, Efp of node i-1 and of node i+1 (kPreviousEfn ..).
  std::array<std::array<double, 4>, kQuantityCount> levelSlope{};
};

// The record's values and slopes (the level slopes stay zero).
inline NodeTerms termsOf(const NodeTrapTerms& r) {
  NodeTerms t;
  const std::array<const TermWithSlopes*, kQuantityCount> terms = {&r.nt, &r.pt, &r.donorLike,
                                                                   &r.acceptorLike, &r.rate};
  for (int k = 0; k < kQuantityCount; ++k) {
    t.value[k] = terms[k]->value;
    for (int v = 0; v < kVariableCount; ++v) t.slope[k][v] = terms[k]->d[v];
  }
  return t;
}

// The iterate (E0, Efn, Efp per node) of bias profile b on device d.
inline std::vector<double> biasIterate(const Device& d, const BiasProfile& b) {
  const double length = d.x.back();
  std::vector<double> it(3 * static_cast<std::size_t>(d.nodeCount));
  for (int i = 0; i < d.nodeCount; ++i) {
    const double x = d.x[i];
    const double e0 = b.fieldFront * x + (b.fieldBack - b.fieldFront) * x * x / (2.0 * length);
    const double ec = e0 - d.affinity[i];
    const double ev = ec - d.bandGap[i];
    it[3 * i] = e0;
    it[3 * i + 1] = ec - b.efnBelowEc - b.levelGradient * x;
    it[3 * i + 2] = b.atEquilibrium ? it[3 * i + 1] : ev + b.efpAboveEv - b.levelGradient * x;
  }
  return it;
}

// n, p (into n, p) and the field (into d.field) of the iterate as the residual assembly forms
// them.
inline void carriersAndField(Device& d, const std::vector<double>& it, std::vector<double>& n,
                             std::vector<double>& p) {
  const int count = d.nodeCount;
  n.assign(count, 0.0);
  p.assign(count, 0.0);
  for (int i = 0; i < count; ++i) {
    const double ec = it[3 * i] - d.affinity[i];
    const double ev = ec - d.bandGap[i];
    n[i] = d.nc[i] * std::exp((it[3 * i + 1] - ec) / kT);
    p[i] = d.nv[i] * std::exp((ev - it[3 * i + 2]) / kT);
  }
  for (int i = 1; i < count - 1; ++i) {
    d.field[i] = (it[3 * (i + 1)] - it[3 * (i - 1)]) / (d.dx[i - 1] + d.dx[i]);
  }
  d.field[0] = d.field[1];
  d.field[count - 1] = d.field[count - 2];
}

// Every kind of state: defects of each distribution in the front layer, tails with midgap
// states, a single level and band-to-band recombination in the back layer.
std::vector<Layer> allStateLayers() {
  Layer front = testLayer(1e16, 0.0);
  front.defects = {defect(0, 0, "1e15", 0.5, 0.0, "1e-15", "1e-14"),
                   defect(1, 1, "2e15", 0.8, 0.3, "1e-14", "1e-15"),
                   defect(0, 2, "1e15", 0.45, 0.08, "1e-15", "1e-14"),
                   defect(2, 2, "1e15", 0.6, 0.05, "1e-15", "1e-15")};
  Layer back = testLayer(0.0, 1e16);
  addTailStates(back, true);
  back.defects = {defect(1, 0, "1e15", 0.95, 0.0, "1e-14", "1e-15")};
  back.radiativeCoefficient = pvstack::testing::tv("1e-10");
  return {front, back};
}

inline void expectAllFinite(const std::vector<NodeTerms>& terms) {
  for (std::size_t i = 0; i < terms.size(); ++i) {
    for (int q = 0; q < kQuantityCount; ++q) {
      ASSERT_TRUE(std::isfinite(terms[i].value[q])) << kQuantityName[q] << " at node " << i;
      for (int v = 0; v < kVariableCount; ++v) {
        ASSERT_TRUE(std::isfinite(terms[i].slope[q][v]))
            << "d" << kQuantityName[q] << "/d" << kVariableName[v] << " at node " << i;
      }
    }
  }
}

}  // namespace pvstack::testing
