// SPDX-License-Identifier: MIT
// Interface tunnelling factors. Energies in eV (electron energies), lengths in cm, kT in eV.
#include "solvers/quasifermi/tunnelling.h"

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

// Trapezoid of sqrt(height) over one interval; NaN when a height is negative.
double trapezoid(double heightA, double heightB, double width) {
  return 0.5 * (std::sqrt(heightA) + std::sqrt(heightB)) * width;
}

// The scan state of one carrier while the nodes are walked from front to back.
struct SpikeScan {
  bool pending = false;
  bool rightCase = false;
  double low = 0.0, high = 0.0;  // energy window, eV
  int recent = 0;                // h: the most recent interface
  int bound = 0;                 // b: how far back a left scan may reach
  double area = 0.0;             // running WKB integral of a right scan, eV^(1/2) cm
  double kappa = 0.0;            // of the spike layer of a right scan
};

// A right scan integrates from the first node of the layer after the most recent interface.
void restartRightScan(SpikeScan& s, double densityOfStates, double kT) {
  s.area = 0.0;
  s.kappa = wkbKappa(densityOfStates, kT);
}

bool isInterface(const Device& d, int i) { return d.dx[i] == 0.0; }

// ---- electrons: a spike of the conduction band Ec = E0 - chi ----

void electronLeftScan(Device& d, std::span<const double> e0, int I, double kT, SpikeScan& s) {
  if (I - 1 < s.bound) return;
  const double kappa = wkbKappa(d.nc[I], kT);
  double area = 0.0;  // S from node k to the top I, grown one interval per scanned node
  for (int k = I - 1; k >= s.bound; --k) {
    const double ec = e0[k] - d.affinity[k];
    if (!(s.low < ec && ec <= s.high)) {
      s.pending = false;
      return;
    }
    area += trapezoid(e0[I] - e0[k + 1], e0[I] - e0[k], d.x[k + 1] - d.x[k]);
    const double t = transmission(kappa, area);
    if (t == 0.0) {
      s.pending = false;
      return;
    }
    d.tunnelFactorN[I] += t * safeExp((e0[I] - e0[k]) / kT) * (e0[k + 1] - e0[k]) / kT;
  }
}

void electronsAtInterface(Device& d, std::span<const double> e0, int I, double kT, SpikeScan& s) {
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
    electronLeftScan(d, e0, I, kT, s);
  }
  s.bound = s.recent;
  s.recent = I;
  // The right scan (new, or still open from an earlier interface) integrates from node I+1.
  if (s.pending && s.rightCase) restartRightScan(s, d.nc[I + 1], kT);
}

void electronRightStep(Device& d, std::span<const double> e0, int j, double kT, SpikeScan& s) {
  const int h = s.recent;
  const double ec = e0[j] - d.affinity[j];
  if (!(s.low < ec && ec <= s.high)) {
    s.pending = false;
    return;
  }
  s.area += trapezoid(e0[h + 1] - e0[j - 1], e0[h + 1] - e0[j], d.x[j] - d.x[j - 1]);
  const double t = transmission(s.kappa, s.area);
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

void holeLeftScan(Device& d, std::span<const double> e0, int I, double kT, SpikeScan& s) {
  if (I - 1 < s.bound) return;
  const double kappa = wkbKappa(d.nv[I], kT);
  double area = 0.0;
  for (int k = I - 1; k >= s.bound; --k) {
    const double ev = valenceEdge(d, e0, k);
    if (!(s.low <= ev && ev < s.high)) {
      s.pending = false;
      return;
    }
    area += trapezoid(e0[k + 1] - e0[I], e0[k] - e0[I], d.x[k + 1] - d.x[k]);
    const double t = transmission(kappa, area);
    if (t == 0.0) {
      s.pending = false;
      return;
    }
    d.tunnelFactorP[I] += t * safeExp((e0[k] - e0[I]) / kT) * (e0[k] - e0[k + 1]) / kT;
  }
}

void holesAtInterface(Device& d, std::span<const double> e0, int I, double kT, SpikeScan& s) {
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
    holeLeftScan(d, e0, I, kT, s);
  }
  s.bound = s.recent;
  s.recent = I;
  if (s.pending && s.rightCase) restartRightScan(s, d.nv[I + 1], kT);
}

void holeRightStep(Device& d, std::span<const double> e0, int j, double kT, SpikeScan& s) {
  const int h = s.recent;
  const double ev = valenceEdge(d, e0, j);
  if (!(s.low <= ev && ev < s.high)) {
    s.pending = false;
    return;
  }
  s.area += trapezoid(e0[j - 1] - e0[h + 1], e0[j] - e0[h + 1], d.x[j] - d.x[j - 1]);
  const double t = transmission(s.kappa, s.area);
  if (t == 0.0) {
    s.pending = false;
    return;
  }
  d.tunnelFactorP[h] += t * safeExp((e0[j] - e0[h + 1]) / kT) * (e0[j] - e0[j - 1]) / kT;
}

}  // namespace

double tunnelTransmissionN(const Device& d, std::span<const double> e0, int a, int c, double kT) {
  double area = 0.0;
  for (int j = c; j < a; ++j)
    area += trapezoid(e0[a] - e0[j + 1], e0[a] - e0[j], d.x[j + 1] - d.x[j]);
  return transmission(wkbKappa(d.nc[a], kT), area);
}

double tunnelTransmissionP(const Device& d, std::span<const double> e0, int a, int c, double kT) {
  double area = 0.0;
  for (int j = c; j < a; ++j)
    area += trapezoid(e0[j + 1] - e0[a], e0[j] - e0[a], d.x[j + 1] - d.x[j]);
  return transmission(wkbKappa(d.nv[a], kT), area);
}

double tunnelTransmissionRightN(const Device& d, std::span<const double> e0, int t, int j,
                                double kT) {
  double area = 0.0;
  for (int m = t; m < j; ++m)
    area += trapezoid(e0[t] - e0[m + 1], e0[t] - e0[m], d.x[m + 1] - d.x[m]);
  return transmission(wkbKappa(d.nc[t], kT), area);
}

double tunnelTransmissionRightP(const Device& d, std::span<const double> e0, int t, int j,
                                double kT) {
  double area = 0.0;
  for (int m = t; m < j; ++m)
    area += trapezoid(e0[m + 1] - e0[t], e0[m] - e0[t], d.x[m + 1] - d.x[m]);
  return transmission(wkbKappa(d.nv[t], kT), area);
}

void computeTunnelFactors(Device& d, std::span<const double> e0, double kT) {
  SpikeScan electrons, holes;
  for (int i = 0; i <= d.nodeCount - 2; ++i) {
    d.tunnelFactorN[i] = 0.0;
    if (isInterface(d, i)) {
      electronsAtInterface(d, e0, i, kT, electrons);
    } else if (electrons.pending && electrons.rightCase) {
      electronRightStep(d, e0, i + 1, kT, electrons);
    }
    d.tunnelFactorP[i] = 0.0;
    if (isInterface(d, i)) {
      holesAtInterface(d, e0, i, kT, holes);
    } else if (holes.pending && holes.rightCase) {
      holeRightStep(d, e0, i + 1, kT, holes);
    }
  }
}

}  // namespace pvstack
