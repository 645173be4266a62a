// SPDX-License-Identifier: MIT
#include "solvers/coupled/storage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <iostream>
#include <vector>

#include "../../support/test_layers.h"
#include "device/mesh.h"
#include "io/console.h"
#include "numerics/physical_constants.h"
#include "solvers/coupled/assembly.h"
#include "solvers/equilibrium/equilibrium.h"

namespace pvstack {
namespace {

using testing::addTailStates;
using testing::defect;
using testing::siliconLayer;

constexpr double q = kElementaryChargeC;
constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
// Central differences of the box charge: step in eV, and the tolerance relative to the
// derivative plus a floor relative to the largest slope of the same charge at that node (the
// truncation error, (h/kT)^2 of a density's exponential, is near 1e-7).
constexpr double kStepEv = 1e-5;
constexpr double kSlopeRel = 1e-5;
constexpr double kFloorRel = 1e-7;

// A heterojunction whose boundary node's half boxes differ in every material value (gap,
// affinity, densities of states, doping, defects: single levels in front, a Gaussian band and
// tails behind), at an iterate with the quasi-Fermi levels split by up to 0.3 eV.
struct Fixture {
  std::vector<Layer> layers;  // the device points to them
  Device d;
  std::vector<double> x;
  int boundary = -1;
};

void buildHeterojunction(Fixture& f) {
  std::vector<Layer>& layers = f.layers;
  layers = {siliconLayer(0.15, 3e17, 0, 1, 8), siliconLayer(0.5, 0, 2e16, 1, 25)};
  layers[0].bandGap = testing::tv("1.6");
  layers[0].affinity = testing::tv("3.9");
  layers[0].nc = testing::tv("2e18");
  layers[0].nv = testing::tv("1.8e19");
  layers[0].defects = {defect(0, 0, "1e16", 0.6, 0, "1e-14", "1e-15")};
  layers[1].defects = {defect(1, 2, "3e15", 0.5, 0.1, "1e-13", "1e-14")};
  addTailStates(layers[1], true);
  f.d = buildDevice(layers, kT300);
  Device& d = f.d;
  for (int i = 0; i < d.nodeCount; ++i) d.eqVacuumLevel[i] = d.affinity[i] + 0.5 * d.bandGap[i];
  Console console(std::cout);
  EXPECT_TRUE(solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console).has_value());
  f.x.resize(3 * static_cast<std::size_t>(d.nodeCount));
  const double length = d.x[d.nodeCount - 1];
  for (int i = 0; i < d.nodeCount; ++i) {
    const double s = d.x[i] / length;
    f.x[3 * i] = d.vacuumLevel[i] + 0.02 * std::sin(3.0 * s);
    f.x[3 * i + 1] = d.efn[i] - 0.3 * (1 - s) + 0.05 * s * s;
    f.x[3 * i + 2] = d.efp[i] - 0.02 * (1 - s);
    if (f.boundary < 0 && i > 0 && i + 1 < d.nodeCount && opensLayer(d, i)) f.boundary = i;
  }
}

// The charge node i's box stores at the iterate x, per unit volume: the free electrons -q n,
// the free holes +q p (the box's mean carriers) and the trapped charge q Q, after an assembly
// has refreshed the device at x.
std::array<double, 3> boxCharge(Fixture& f, const std::vector<double>& x, int i, AssemblyWork& w) {
  Device& d = f.d;
  const int count = d.nodeCount;
  std::vector<double> cn(count), cp(count), residual(3 * static_cast<std::size_t>(count));
  DefectStateTable defects;
  assembleResidual<3>(d, x, count, cn, cp, false, residual, 0.0, ContactVelocities{}, defects, w);
  const HalfBoxCarriers c = boxCarriers(d, x, i, w.opensLayer[i] != 0);
  const double trapped = d.donorDensity[i] - d.acceptorDensity[i] + d.pt[i] - d.nt[i];
  return {-q * c.n, q * c.p, q * trapped};
}

// Where a node sits in the device.
enum class Place {
  kFrontContact,
  kInterior,
  kBeforeBoundary,
  kBoundary,
  kAfterBoundary,
  kBackContact
};

int nodeAt(const Fixture& f, Place place) {
  switch (place) {
    case Place::kFrontContact:
      return 0;
    case Place::kInterior:
      return f.boundary / 2;
    case Place::kBeforeBoundary:
      return f.boundary - 1;
    case Place::kBoundary:
      return f.boundary;
    case Place::kAfterBoundary:
      return f.boundary + 1;
    case Place::kBackContact:
      return f.d.nodeCount - 1;
  }
  return -1;
}

// The storage term's slope of charge `charge` (0 electrons, 1 holes, 2 trapped) of node i by
// unknown u of node i + offset, read from s as storage.h lays it out.
double storageSlope(const StorageWork<3>& s, const AssemblyWork& w, int i, int charge, int offset,
                    int u) {
  const std::size_t at = static_cast<std::size_t>(i);
  if (charge == 2) {  // slopes of the trapped density Q, cm^-3 eV^-1
    const double* t = s.trappedChargeSlopes.data() + kTermSlopeCount * at;
    if (offset == 0) return q * t[u];
    if (w.opensLayer[i] != 0) return q * s.neighbourChargeSlopes[6 * at + (offset < 0 ? 0 : 3) + u];
    if (u != 0) return 0.0;
    return q * (offset < 0 ? t[kPreviousE0] : t[kNextE0]);
  }
  if (w.opensLayer[i] != 0) {
    const BoundaryBoxCarriers& c = s.boundaryCarriers[at];
    const std::size_t m = static_cast<std::size_t>(offset + 1);
    return charge == 0 ? -q * c.dn[m][u] : q * c.dp[m][u];
  }
  if (offset != 0) return 0.0;
  const double m = charge == 0 ? s.electron[at] : s.hole[at];
  const int own = charge == 0 ? 1 : 2;  // Efn, Efp
  return u == 0 ? m : (u == own ? -m : 0.0);
}

class StorageTerm : public ::testing::TestWithParam<Place> {};

// Every slope of the three charges of the node's box by every unknown of the node and its
// neighbours, against central differences of the box charge: a missing or misplaced entry,
// a sign, a wrong node's carriers or a contact left out all show.
TEST_P(StorageTerm, MatchesFiniteDifferencesOfTheBoxCharge) {
  Fixture f;
  buildHeterojunction(f);
  ASSERT_GT(f.boundary, 2);
  ASSERT_LT(f.boundary, f.d.nodeCount - 3);
  Device& d = f.d;
  const int count = d.nodeCount;
  const int i = nodeAt(f, GetParam());

  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  StorageWork<3> storage(count);
  std::vector<double> cn(count), cp(count), residual(3 * static_cast<std::size_t>(count));
  std::vector<double> lower(9 * static_cast<std::size_t>(count)), diagonal(lower.size()),
      upper(lower.size());
  DefectStateTable defects;
  assembleSystem(d, f.x, count, cn, cp, false, residual, lower, diagonal, upper, 0.0,
                 ContactVelocities{}, defects, w, storage, TermSlopes::kExact);
  const bool boundary = w.opensLayer[i] != 0;
  EXPECT_EQ(boundary, GetParam() == Place::kBoundary);
  if (boundary) {
    EXPECT_EQ(storage.electron[i], 0.0);
    EXPECT_EQ(storage.hole[i], 0.0);
  } else {
    EXPECT_GT(storage.electron[i], 0.0);
    EXPECT_GT(storage.hole[i], 0.0);
  }

  std::array<std::array<double, 9>, 3> numeric{};
  std::array<std::array<double, 9>, 3> analytic{};
  for (int offset = -1; offset <= 1; ++offset) {
    const int j = i + offset;
    if (j < 0 || j >= count) continue;
    for (int u = 0; u < 3; ++u) {
      std::vector<double> shifted = f.x;
      shifted[3 * j + u] = f.x[3 * j + u] + kStepEv;
      const std::array<double, 3> plus = boxCharge(f, shifted, i, w);
      shifted[3 * j + u] = f.x[3 * j + u] - kStepEv;
      const std::array<double, 3> minus = boxCharge(f, shifted, i, w);
      for (int charge = 0; charge < 3; ++charge) {
        const std::size_t k = static_cast<std::size_t>(3 * (offset + 1) + u);
        numeric[charge][k] = (plus[charge] - minus[charge]) / (2 * kStepEv);
        analytic[charge][k] = storageSlope(storage, w, i, charge, offset, u);
      }
    }
  }
  for (int charge = 0; charge < 3; ++charge) {
    double scale = 0.0;
    for (double v : numeric[charge]) scale = std::max(scale, std::fabs(v));
    EXPECT_GT(scale, 0.0) << "charge " << charge;
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_NEAR(analytic[charge][k], numeric[charge][k],
                  kSlopeRel * std::fabs(numeric[charge][k]) + kFloorRel * scale)
          << "node " << i << ", charge " << charge << ", neighbour " << static_cast<int>(k / 3) - 1
          << ", unknown " << k % 3;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Nodes, StorageTerm,
                         ::testing::Values(Place::kFrontContact, Place::kInterior,
                                           Place::kBeforeBoundary, Place::kBoundary,
                                           Place::kAfterBoundary, Place::kBackContact));

}  // namespace
}  // namespace pvstack
