// SPDX-License-Identifier: MIT
#include "device/terminal_current.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

constexpr double q = kElementaryChargeC;
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
// Units in the last place that the arithmetic of one term (a few products, an exponential) adds
// on top of the rounding of the energies it is formed from.
constexpr double kArithmeticUnits = 16.0;

// Relative rounding of the densities of node i: the energies they are formed from (vacuum
// level, affinity, gap, quasi-Fermi levels, each rounded to its last place) enter as exp(E/kT),
// so each carries |E|/kT units of its last place. A bound: it adds the energies' magnitudes.
double densityRounding(const Device& d, int i) {
  const double energies = std::fabs(d.vacuumLevel[i]) + std::fabs(d.affinity[i]) +
                          std::fabs(d.bandGap[i]) + std::fabs(d.efn[i]) + std::fabs(d.efp[i]);
  return kEpsilon * (kArithmeticUnits + energies / d.kT);
}

// Size of the Scharfetter-Gummel terms of interval i (dx > 0) for one carrier of densities c and
// mobilities mu across a band-edge step of dE (eV): q mu (kT + |dE|)/h (c_i + c_(i+1)), since
// B(x) and B(-x) = B(x) + x are at most 1 + |x|.
double termSize(const Device& d, int i, const std::vector<double>& c, const std::vector<double>& mu,
                double dE) {
  return q * std::max(mu[i], mu[i + 1]) * (d.kT + std::fabs(dE)) / d.dx[i] * (c[i] + c[i + 1]);
}

// Round-off of one carrier's current on interval i (dx > 0), formed as
// C u (exp((level_(i+1) - level_i)/kT) - 1). The rows that fix the levels are formed from the
// band edges E0 - affinity, so a solved state places its levels only to the last places of
// those energies: the current it carries is resolved to the terms times that rounding.
double carrierRounding(const Device& d, int i, const std::vector<double>& c,
                       const std::vector<double>& mu, double dE) {
  const double rounding = std::max(densityRounding(d, i), densityRounding(d, i + 1));
  return termSize(d, i, c, mu, dE) * rounding;
}

double conductionEdge(const Device& d, int i) { return d.vacuumLevel[i] - d.affinity[i]; }

double electronRounding(const Device& d, int i) {
  const double step = conductionEdge(d, i + 1) - conductionEdge(d, i);
  return carrierRounding(d, i, d.n, d.muN, step);
}

double holeRounding(const Device& d, int i) {
  const double step =
      conductionEdge(d, i + 1) - d.bandGap[i + 1] - conductionEdge(d, i) + d.bandGap[i];
  return carrierRounding(d, i, d.p, d.muP, step);
}

// Round-off of the total current of interval i. A zero-width interval (thermionic emission
// across a split layer boundary) carries the current of the intervals beside it, and their
// terms bound its own.
double totalIntervalRounding(const Device& d, int i) {
  if (d.dx[i] == 0.0) {
    const double before = i > 0 ? totalIntervalRounding(d, i - 1) : 0.0;
    const double after = i + 2 < d.nodeCount ? totalIntervalRounding(d, i + 1) : 0.0;
    return std::max(before, after);
  }
  return electronRounding(d, i) + holeRounding(d, i);
}

// How much the relative rounding of n and p grows in np - ni^2 near equilibrium:
// np/|np - ni^2|, at most the inverse of that rounding (a difference that is all round-off).
double excessAmplification(const Device& d, int i, double rounding) {
  const double np = d.n[i] * d.p[i];
  const double excess = std::fabs(np - d.ni[i] * d.ni[i]);
  return np / std::max(excess, rounding * np);
}

}  // namespace

double boxWidth(const Device& d, int i) {
  const double left = i > 0 ? d.dx[i - 1] : 0.0;
  const double right = i + 1 < d.nodeCount ? d.dx[i] : 0.0;
  return 0.5 * (left + right);
}

CurrentReading interiorRateIntegral(const Device& d) {
  CurrentReading r;
  for (int i = 1; i + 1 < d.nodeCount; ++i) {
    const double w = q * boxWidth(d, i);
    const double rho = densityRounding(d, i);
    r.value += w * (d.recombination[i] - d.generation[i]);
    r.rounding += w * (std::fabs(d.recombination[i]) * rho * excessAmplification(d, i, rho) +
                       std::fabs(d.generation[i]) * kEpsilon * kArithmeticUnits);
  }
  return r;
}

CurrentReading contactRateReading(const Device& d, bool frontElectrons) {
  const int last = d.nodeCount - 2;
  const CurrentReading rates = interiorRateIntegral(d);
  CurrentReading r;
  if (frontElectrons) {
    r.value = d.jn[0] + d.jp[last] + rates.value;
    r.rounding = electronRounding(d, 0) + holeRounding(d, last);
  } else {
    r.value = d.jp[0] + d.jn[last] - rates.value;
    r.rounding = holeRounding(d, 0) + electronRounding(d, last);
  }
  r.rounding += rates.rounding;
  return r;
}

CurrentReading intervalReading(const Device& d) {
  const int c = terminalCurrentInterval(d.nodeCount, d.jp, d.jn);
  return CurrentReading{d.jp[c] + d.jn[c], totalIntervalRounding(d, c)};
}

double terminalCurrent(const Device& d) {
  const CurrentReading interval = intervalReading(d);
  if (interval.rounding <= kAccurateReadingFraction * std::fabs(interval.value)) {
    return interval.value;
  }
  CurrentReading best = interval;
  for (const bool frontElectrons : {true, false}) {
    const CurrentReading r = contactRateReading(d, frontElectrons);
    if (r.rounding < best.rounding) best = r;
  }
  return std::fabs(best.value) <= best.rounding ? 0.0 : best.value;
}

}  // namespace pvstack
