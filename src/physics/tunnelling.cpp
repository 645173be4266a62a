// SPDX-License-Identifier: MIT
// Interface tunnelling factors. Energies in eV (electron energies), lengths in cm, kT in eV.
#include "physics/tunnelling.h"

#include <algorithm>
#include <cmath>

#include "numerics/bernoulli.h"

namespace pvstack {
namespace {

// kappa = 2 sqrt(2 m*) / hbar in eV^(-1/2) cm^(-1), with m* from the effective density of
// states: Nc = 2 (2 pi m* kT / h^2)^(3/2) gives sqrt(m*) ~ (Nc/2)^(1/3) sqrt(1/kT), and the
// constants fold into 4 sqrt(pi / kT).
constexpr double kPi = 3.14159265;
double wkbKappa(double densityOfStates, double kT) {
  return 4.0 * std::sqrt(kPi / kT) * std::cbrt(densityOfStates / 2.0);
}

// Beyond this exponent the transmission is taken as exactly 0, which ends a scan.
constexpr double kOpaqueExponent = 400.0;
double transmission(double kappa, double area) {
  const double u = kappa * area;
  if (u < kOpaqueExponent) return std::exp(-u);
  return 0.0;  // also for a NaN exponent
}

// WKB transmission of a carrier at the band edge of node `carrier` through the barrier between
// it and node `top` of the same layer (either order): exp(-kappa S), S the trapezoidal integral
// of sqrt(barrier) over the nodes from the one to the other, with barrier_j = sign (E0_j -
// E0_carrier) how far the band edge at node j lies beyond the carrier's energy into the gap
// (above it for electrons, sign +1; below it for holes, sign -1). Within a layer the affinity
// and the gap are constant, so band-edge differences are vacuum-level differences. A node of
// the path where the carrier would be free (barrier_j < 0) makes the result 0 (NaN exponent).
// The sum stops once the exponent is opaque: further terms are >= 0 and cannot bring it back.
double wkbTransmission(const Device& d, std::span<const double> e0, int top, int carrier,
                       double sign, double kappa) {
  const int first = std::min(top, carrier), last = std::max(top, carrier);
  const double energy = e0[carrier];
  double area = 0.0;
  double root = std::sqrt(sign * (e0[first] - energy));  // NaN for a negative barrier
  for (int j = first; j < last && kappa * area < kOpaqueExponent; ++j) {
    const double nextRoot = std::sqrt(sign * (e0[j + 1] - energy));
    area += 0.5 * (root + nextRoot) * (d.x[j + 1] - d.x[j]);  // trapezoid of sqrt(barrier)
    root = nextRoot;
  }
  return transmission(kappa, area);
}

// The scan state of one carrier while the nodes are walked from front to back.
struct SpikeScan {
  bool pending = false;
  bool rightCase = false;
  double low = 0.0, high = 0.0;  // energy window, eV
  int recent = 0;                // h: the most recent interface
  int bound = 0;                 // b: how far back a left scan may reach
};

bool isInterface(const Device& d, int i) { return d.dx[i] == 0.0; }

// ---- electrons: a spike of the conduction band Ec = E0 - chi ----

void electronLeftScan(Device& d, std::span<const double> e0, int I, SpikeScan& s) {
  const double kT = d.kT;
  if (I - 1 < s.bound) return;
  for (int k = I - 1; k >= s.bound; --k) {
    const double ec = e0[k] - d.affinity[k];
    if (!(s.low < ec && ec <= s.high)) {
      s.pending = false;
      return;
    }
    const double t = tunnelTransmissionN(d, e0, I, k);
    if (t == 0.0) {
      s.pending = false;
      return;
    }
    d.tunnelFactorN[I] += t * safeExp((e0[I] - e0[k]) / kT) * (e0[k + 1] - e0[k]) / kT;
  }
}

void electronsAtInterface(Device& d, std::span<const double> e0, int I, SpikeScan& s) {
  const double chiBefore = d.affinity[I], chiAfter = d.affinity[I + 1];
  if (chiAfter < chiBefore && e0[I] < e0[I - 1]) {
    s.pending = true;
    s.rightCase = true;
    s.low = e0[I] - chiBefore;
    s.high = e0[I] - chiAfter;  // the top on the far side of the interface
  }
  if (chiAfter > chiBefore && e0[I] > e0[I - 1]) {
    s.pending = true;
    s.rightCase = false;
    s.low = e0[I] - chiAfter;
    s.high = e0[I] - chiBefore;
    electronLeftScan(d, e0, I, s);
  }
  s.bound = s.recent;
  s.recent = I;
}

void electronRightStep(Device& d, std::span<const double> e0, int j, SpikeScan& s) {
  const double kT = d.kT;
  const int h = s.recent;
  const double ec = e0[j] - d.affinity[j];
  if (!(s.low < ec && ec <= s.high)) {
    s.pending = false;
    return;
  }
  const double t = tunnelTransmissionRightN(d, e0, h + 1, j);
  if (t == 0.0) {
    s.pending = false;
    return;
  }
  d.tunnelFactorN[h] += t * safeExp((e0[h + 1] - e0[j]) / kT) * (e0[j - 1] - e0[j]) / kT;
}

// ---- holes: a dip of the valence band Ev = E0 - chi - Eg ----

double valenceEdge(const Device& d, std::span<const double> e0, int i) {
  return e0[i] - d.affinity[i] - d.bandGap[i];
}

void holeLeftScan(Device& d, std::span<const double> e0, int I, SpikeScan& s) {
  const double kT = d.kT;
  if (I - 1 < s.bound) return;
  for (int k = I - 1; k >= s.bound; --k) {
    const double ev = valenceEdge(d, e0, k);
    if (!(s.low <= ev && ev < s.high)) {
      s.pending = false;
      return;
    }
    const double t = tunnelTransmissionP(d, e0, I, k);
    if (t == 0.0) {
      s.pending = false;
      return;
    }
    d.tunnelFactorP[I] += t * safeExp((e0[k] - e0[I]) / kT) * (e0[k] - e0[k + 1]) / kT;
  }
}

void holesAtInterface(Device& d, std::span<const double> e0, int I, SpikeScan& s) {
  const double evBefore = valenceEdge(d, e0, I), evAfter = valenceEdge(d, e0, I + 1);
  if (evAfter < evBefore && e0[I] > e0[I - 1]) {
    s.pending = true;
    s.rightCase = true;
    s.low = evAfter;
    s.high = evBefore;
  }
  if (evAfter > evBefore && e0[I] < e0[I - 1]) {
    s.pending = true;
    s.rightCase = false;
    s.low = evBefore;
    s.high = evAfter;
    holeLeftScan(d, e0, I, s);
  }
  s.bound = s.recent;
  s.recent = I;
}

void holeRightStep(Device& d, std::span<const double> e0, int j, SpikeScan& s) {
  const double kT = d.kT;
  const int h = s.recent;
  const double ev = valenceEdge(d, e0, j);
  if (!(s.low <= ev && ev < s.high)) {
    s.pending = false;
    return;
  }
  const double t = tunnelTransmissionRightP(d, e0, h + 1, j);
  if (t == 0.0) {
    s.pending = false;
    return;
  }
  d.tunnelFactorP[h] += t * safeExp((e0[j] - e0[h + 1]) / kT) * (e0[j] - e0[j - 1]) / kT;
}

}  // namespace

double tunnelTransmissionN(const Device& d, std::span<const double> e0, int a, int c) {
  return wkbTransmission(d, e0, a, c, 1.0, wkbKappa(d.nc[a], d.kT));
}

double tunnelTransmissionP(const Device& d, std::span<const double> e0, int a, int c) {
  return wkbTransmission(d, e0, a, c, -1.0, wkbKappa(d.nv[a], d.kT));
}

double tunnelTransmissionRightN(const Device& d, std::span<const double> e0, int t, int j) {
  return wkbTransmission(d, e0, t, j, 1.0, wkbKappa(d.nc[t], d.kT));
}

double tunnelTransmissionRightP(const Device& d, std::span<const double> e0, int t, int j) {
  return wkbTransmission(d, e0, t, j, -1.0, wkbKappa(d.nv[t], d.kT));
}

void computeTunnelFactors(Device& d, std::span<const double> e0) {
  SpikeScan electrons, holes;
  for (int i = 0; i <= d.nodeCount - 2; ++i) {
    d.tunnelFactorN[i] = 0.0;
    if (isInterface(d, i)) {
      electronsAtInterface(d, e0, i, electrons);
    } else if (electrons.pending && electrons.rightCase) {
      electronRightStep(d, e0, i + 1, electrons);
    }
    d.tunnelFactorP[i] = 0.0;
    if (isInterface(d, i)) {
      holesAtInterface(d, e0, i, holes);
    } else if (holes.pending && holes.rightCase) {
      holeRightStep(d, e0, i + 1, holes);
    }
  }
}

}  // namespace pvstack
