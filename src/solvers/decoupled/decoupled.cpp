// SPDX-License-Identifier: MIT
// Decoupled bias-point solver: electron step, hole step, Poisson step and the Gummel loop.
//
// Layout. Each step has one unknown per node, in node order: Efn (electron step), Efp (hole
// step) or E0 (Poisson step), all in eV. Row i of the band matrix (4 slots per row: columns
// i-2, i-1, i, i+1) is the equation of node i; rows 0 and N-1 are the contacts. Interval
// values (dx, the coefficients c, jn, jp) belong to the interval from node i to i+1 and are
// stored at index i; the entry at N-1 closes the array (dx = 0, c = 0, J copied from N-2).
//
// Split interface: a layer ends on node i with dx_i = 0, and node i+1, at the same position,
// starts the next layer. Three kinds of interior row follow:
//   regular node (dx_{i-1}, dx_i > 0): box of width (dx_{i-1} + dx_i)/2;
//   layer end (dx_i = 0): half box dx_{i-1}/2 on its own side; the continuity currents across
//     the zero-width interval are thermionic emission over the band step, and the Poisson row
//     is E0_i = E0_{i+1};
//   layer start (dx_{i-1} = 0): half box dx_i/2; the Poisson row is the flux balance over
//     both half boxes, which reaches back to node i-2, with the charge of each interface node
//     over its own half box.
// Scharfetter-Gummel currents are written through exp(Efn/kT) and exp(-Efp/kT), so that a
// coefficient per interval, fixed during a continuity step, carries the band edges.
#include "solvers/decoupled/decoupled.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "numerics/bernoulli.h"
#include "numerics/physical_constants.h"
#include "numerics/vector_ops.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"
#include "physics/trapped_charge.h"

namespace pvstack {
namespace {

constexpr double q = kElementaryChargeC;
// 2 eps0, kept as its own constant of the box discretisation.
constexpr double kTwoVacuumPermittivityFPerCm = 1.770836e-13;
static_assert(kTwoVacuumPermittivityFPerCm == 2.0 * kVacuumPermittivityFPerCm);

// The Richardson constant scales with the effective mass, i.e. with (Nc/2)^(2/3).
constexpr double kRichardsonDensityExponent = 2.0 / 3.0;

// Each Newton step may take up to half the device's iteration limit, the Gummel loop up to a
// fiftieth of it (compared as doubles).
constexpr double kStepIterationDivisor = 2.0;
constexpr double kPassIterationDivisor = 50.0;
// Fixed convergence thresholds (eV) of the electron step and of the Gummel loop; the hole and
// Poisson steps use the device tolerance instead.
constexpr double kElectronStepChangeEv = 1e-6;
constexpr double kGummelChangeEv = 1e-6;
// A device tolerance at or above this skips the hole and Poisson iterations.
constexpr double kSkipTolerance = 1.0;
// A polished iteration goes on while each change is at most this share of the one before.
constexpr double kPolishingRatio = 0.5;
// The round-off floor is probed only where the update shrank by less than this share of the
// previous one: quadratic convergence shrinks it far more, a state at the floor does not.
constexpr double kStalledContraction = 0.5;

bool stepLimitReached(int iterations, const Device& d) {
  return static_cast<double>(iterations) > d.limits.maxIterations / kStepIterationDivisor;
}

// Control-volume width (twice the box) of interior node i: both adjacent intervals at a
// regular node, only the one inside its own layer at a split layer end or start.
double boxWidth(const Device& d, int i) {
  if (d.dx[i - 1] != 0.0 && d.dx[i] != 0.0) return d.dx[i - 1] + d.dx[i];
  if (d.dx[i] == 0.0) return d.dx[i - 1];
  return d.dx[i];
}

// Thermionic emission of electrons over the higher conduction-band edge between the layer end
// node i and node i+1: J = H [f(i+1) - f(i)] with f(k) = exp((Efn_k - E0_k + chiMin)/kT).
// The prefactor takes Nc of the node before the boundary.
struct ElectronBoundary {
  double prefactor;    // H, A/cm^2
  double affinityMin;  // chi*, eV
};

ElectronBoundary electronBoundary(const Device& d, int i) {
  return {kTwoQSquaredOverHAPerV * d.kT * std::pow(d.nc[i] / 2.0, kRichardsonDensityExponent),
          std::min(d.affinity[i], d.affinity[i + 1])};
}

double electronEmission(const Device& d, std::span<const double> e0, int k,
                        const ElectronBoundary& b) {
  return safeExp((d.efn[k] - e0[k] + b.affinityMin) / d.kT);
}

// Thermionic emission of holes over the lower valence-band edge between the layer end node i
// and node i+1: J = H [g(i) - g(i+1)] with g(k) = exp((E0_k - X* - Efp_k)/kT), X* the larger
// of chi + Eg. The prefactor takes the smaller Nv and the tunnelling enhancement of node i.
struct HoleBoundary {
  double prefactor;    // H, A/cm^2
  double bandEdgeMax;  // X*, eV
};

HoleBoundary holeBoundary(const Device& d, int i) {
  const double nvMin = std::min(d.nv[i], d.nv[i + 1]);
  return {(1.0 + d.tunnelFactorP[i]) * kTwoQSquaredOverHAPerV * d.kT *
              std::pow(nvMin / 2.0, kRichardsonDensityExponent),
          std::max(d.affinity[i] + d.bandGap[i], d.affinity[i + 1] + d.bandGap[i + 1])};
}

double holeEmission(const Device& d, std::span<const double> e0, int k, const HoleBoundary& b) {
  return safeExp((e0[k] - b.bandEdgeMax - d.efp[k]) / d.kT);
}

// Net charge density (cm^-3) of node i and its derivative with respect to E0_i (cm^-3/eV),
// from the n, p and trapped charge of the last Poisson residual.
double netCharge(const Device& d, int i) {
  return d.donorDensity[i] - d.n[i] + d.p[i] - d.acceptorDensity[i] + d.pt[i] - d.nt[i];
}

double netChargeSlope(const Device& d, int i) {
  const double kT = d.kT;
  return d.dDonorLikeCharge[i] - d.dAcceptorLikeCharge[i] + d.n[i] / kT + d.p[i] / kT + d.dPt[i] -
         d.dNt[i];
}

// The net recombination of a contact node's half box in its row, which is divided by the
// adjacent interval width dx: q (R - G) (dx/2) / dx (A/cm^3). The electron row at node 0 and
// the hole row at the last node subtract it, the other two contact rows add it, as the
// interior rows of each carrier do with their sign of R - G.
double contactHalfBox(double recombination, double generation) {
  return q * (recombination - generation) / 2.0;
}

// The Newton update of one step: solve M delta = F, limit every component to stepLimit, and
// return the new iterate previous - delta in unknown.
void applyNewtonUpdate(const Device& d, DecoupledWork& work, int count, std::span<double> unknown) {
  solveBandLU(count, work.band, work.residual, work.factors, work.update);
  clampMagnitude(d.limits.stepLimit, count, work.update);
  for (int i = 0; i < count; ++i) unknown[i] = work.previous[i] - work.update[i];
}

}  // namespace

InterfaceBox interfaceBox(double dxBefore, double dxAfter) {
  const double width = dxBefore + dxAfter;
  return {dxBefore / width, dxAfter / width};
}

bool joinedConductionBand(const Device& d, int i) { return d.affinity[i] == d.affinity[i + 1]; }

bool joinedValenceBand(const Device& d, int i) {
  return d.affinity[i] + d.bandGap[i] == d.affinity[i + 1] + d.bandGap[i + 1];
}

DecoupledWork::DecoupledWork(int nodeCount)
    : band(static_cast<std::size_t>(kBandSlots) * nodeCount, 0.0),
      factors(nodeCount),
      previous(nodeCount),
      update(nodeCount),
      residual(nodeCount),
      coefficient(nodeCount),
      n(nodeCount),
      p(nodeCount),
      probe(nodeCount),
      holeSpread(nodeCount),
      spreadResidual(nodeCount) {}

// ---------------------------------------------------------------------------------------------
// Electron continuity

void prepareElectronStep(const Device& d, std::span<const double> e0, DecoupledWork& work,
                         int count) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) {
    work.p[i] = d.nv[i] * safeExp((e0[i] - d.affinity[i] - d.bandGap[i] - d.efp[i]) / kT);
    if (d.dx[i] != 0.0) {
      const double ec = e0[i] - d.affinity[i];
      const double ecNext = e0[i + 1] - d.affinity[i + 1];
      work.coefficient[i] =
          bernoulli((ecNext - ec) / kT) * kT * d.muN[i] * q * d.nc[i] / d.dx[i] * safeExp(-ec / kT);
    } else {
      work.coefficient[i] = 0.0;
    }
  }
}

void electronResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                      double snLeft, double snRight) {
  const double kT = d.kT;
  const int last = count - 1;
  const std::vector<double>& c = work.coefficient;
  for (int i = 0; i < count; ++i) {
    const double ec = e0[i] - d.affinity[i];
    work.n[i] = d.nc[i] * safeExp((d.efn[i] - ec) / kT);
  }
  for (int i = 0; i < last; ++i) {
    if (d.dx[i] != 0.0) {
      // The second exponential is deliberately unguarded.
      d.jn[i] = c[i] * safeExp(d.efn[i] / kT) * (std::exp((d.efn[i + 1] - d.efn[i]) / kT) - 1.0);
    } else {
      const ElectronBoundary b = electronBoundary(d, i);
      d.jn[i] = b.prefactor * (electronEmission(d, e0, i + 1, b) - electronEmission(d, e0, i, b));
    }
  }
  d.jn[last] = d.jn[last - 1];
  computeRecombination(d, false, work.n, work.p, count, work.defects);

  std::vector<double>& F = work.residual;
  F[0] = (d.jn[0] - q * snLeft * (work.n[0] - d.nLeft)) / d.dx[0] -
         contactHalfBox(d.recombination[0], d.generation[0]);
  for (int i = 1; i < last; ++i) {
    F[i] = 2.0 * (d.jn[i] - d.jn[i - 1]) / boxWidth(d, i) - q * d.recombination[i] +
           q * d.generation[i];
  }
  F[last] = (q * snRight * (work.n[last] - d.nRight) + d.jn[last - 1]) / d.dx[last - 1] +
            contactHalfBox(d.recombination[last], d.generation[last]);
}

void electronJacobian(const Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                      double snLeft, double snRight) {
  const double kT = d.kT;
  const int last = count - 1;
  const std::vector<double>& c = work.coefficient;
  const std::vector<double>& n = work.n;
  std::vector<double>& M = work.band;
  auto e = [&](int k) { return safeExp(d.efn[k] / kT); };

  M[bandIndex(0, 0)] =
      (-c[0] * e(0) / kT - snLeft * q * n[0] / kT) / d.dx[0] - q * d.dRecombination[0] / 2.0;
  M[bandIndex(0, 1)] = (c[0] * e(1) / kT) / d.dx[0];
  for (int i = 1; i < last; ++i) {
    const double dR = d.dRecombination[i];
    if (d.dx[i - 1] != 0.0 && d.dx[i] != 0.0) {
      const double s = 2.0 / (d.dx[i - 1] + d.dx[i]);
      M[bandIndex(i, i - 1)] = s * c[i - 1] * e(i - 1) / kT;
      M[bandIndex(i, i)] = -s * (c[i - 1] + c[i]) * e(i) / kT - q * dR;
      M[bandIndex(i, i + 1)] = s * c[i] * e(i + 1) / kT;
    } else if (d.dx[i] == 0.0) {
      const ElectronBoundary b = electronBoundary(d, i);
      const double dxl = d.dx[i - 1];
      M[bandIndex(i, i - 1)] = 2.0 * c[i - 1] * e(i - 1) / kT / dxl;
      M[bandIndex(i, i)] = -2.0 * c[i - 1] * e(i) / kT / dxl -
                           2.0 * b.prefactor * electronEmission(d, e0, i, b) / kT / dxl - q * dR;
      M[bandIndex(i, i + 1)] = 2.0 * b.prefactor * electronEmission(d, e0, i + 1, b) / kT / dxl;
    } else {
      const ElectronBoundary b = electronBoundary(d, i - 1);
      const double dxr = d.dx[i];
      M[bandIndex(i, i - 1)] = 2.0 * b.prefactor * electronEmission(d, e0, i - 1, b) / kT / dxr;
      M[bandIndex(i, i)] = -2.0 * c[i] * e(i) / kT / dxr -
                           2.0 * b.prefactor * electronEmission(d, e0, i, b) / kT / dxr - q * dR;
      M[bandIndex(i, i + 1)] = 2.0 * c[i] * e(i + 1) / kT / dxr;
    }
  }
  M[bandIndex(last, last - 1)] = -(c[last - 1] * e(last - 1) / kT) / d.dx[last - 1];
  M[bandIndex(last, last)] =
      (snRight * q * n[last] / kT + c[last - 1] * e(last) / kT) / d.dx[last - 1] +
      q * d.dRecombination[last] / 2.0;
}

void solveElectronContinuity(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                             double snLeft, double snRight) {
  prepareElectronStep(d, e0, work, count);
  std::fill(work.band.begin(), work.band.end(), 0.0);
  for (int iterations = 0;;) {
    copyVector(count, work.previous, d.efn);
    electronResidual(d, e0, work, count, snLeft, snRight);
    electronJacobian(d, e0, work, count, snLeft, snRight);
    applyNewtonUpdate(d, work, count, d.efn);
    const double change = maxAbsDiff(count, work.previous, d.efn);
    ++iterations;
    if (std::isnan(change) || stepLimitReached(iterations, d)) return;
    if (change <= kElectronStepChangeEv) return;
  }
}

// ---------------------------------------------------------------------------------------------
// Hole continuity

void prepareHoleStep(const Device& d, std::span<const double> e0, DecoupledWork& work, int count) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) {
    work.n[i] = d.nc[i] * safeExp((d.efn[i] + d.affinity[i] - e0[i]) / kT);
    if (d.dx[i] != 0.0) {
      const double ev = e0[i] - d.affinity[i] - d.bandGap[i];
      const double evNext = e0[i + 1] - d.affinity[i + 1] - d.bandGap[i + 1];
      work.coefficient[i] =
          -bernoulli((ev - evNext) / kT) * kT * d.muP[i] * q * d.nv[i] / d.dx[i] * safeExp(ev / kT);
    } else {
      work.coefficient[i] = 0.0;
    }
  }
}

void holeResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                  double spLeft, double spRight) {
  const double kT = d.kT;
  const int last = count - 1;
  const std::vector<double>& c = work.coefficient;
  for (int i = 0; i < count; ++i) {
    const double ev = e0[i] - d.affinity[i] - d.bandGap[i];
    work.p[i] = d.nv[i] * safeExp((ev - d.efp[i]) / kT);
  }
  for (int i = 0; i < last; ++i) {
    if (d.dx[i] != 0.0) {
      d.jp[i] = c[i] * safeExp(-d.efp[i] / kT) * (safeExp((d.efp[i] - d.efp[i + 1]) / kT) - 1.0);
    } else if (!joinedValenceBand(d, i)) {
      const HoleBoundary b = holeBoundary(d, i);
      d.jp[i] = b.prefactor * (holeEmission(d, e0, i, b) - holeEmission(d, e0, i + 1, b));
    }
  }
  d.jp[last] = d.jp[last - 1];
  computeRecombination(d, true, work.n, work.p, count, work.defects);

  std::vector<double>& F = work.residual;
  F[0] = (q * spLeft * (work.p[0] - d.pLeft) + d.jp[0]) / d.dx[0] +
         contactHalfBox(d.recombination[0], d.generation[0]);
  for (int i = 1; i < last; ++i) {
    if (d.dx[i] == 0.0 && joinedValenceBand(d, i)) {
      // (1/q) dJp/dx = G - R over the left half box gives the current through the boundary.
      d.jp[i] = d.jp[i - 1] + q * (d.generation[i] - d.recombination[i]) * d.dx[i - 1] / 2.0;
      F[i] = d.efp[i] - d.efp[i + 1];
    } else if (d.dx[i - 1] == 0.0 && joinedValenceBand(d, i - 1)) {
      const InterfaceBox box = interfaceBox(d.dx[i - 2], d.dx[i]);
      F[i] = 2.0 * (d.jp[i] - d.jp[i - 2]) / (d.dx[i - 2] + d.dx[i]) +
             q * (box.before * (d.recombination[i - 1] - d.generation[i - 1]) +
                  box.after * (d.recombination[i] - d.generation[i]));
    } else {
      F[i] = 2.0 * (d.jp[i] - d.jp[i - 1]) / boxWidth(d, i) + q * d.recombination[i] -
             q * d.generation[i];
    }
  }
  F[last] = (d.jp[last - 1] - q * spRight * (work.p[last] - d.pRight)) / d.dx[last - 1] -
            contactHalfBox(d.recombination[last], d.generation[last]);
}

void holeJacobian(const Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                  double spLeft, double spRight) {
  const double kT = d.kT;
  const int last = count - 1;
  const std::vector<double>& c = work.coefficient;
  const std::vector<double>& p = work.p;
  std::vector<double>& M = work.band;
  auto f = [&](int k) { return safeExp(-d.efp[k] / kT); };

  M[bandIndex(0, 0)] =
      (c[0] * f(0) / kT - spLeft * q * p[0] / kT) / d.dx[0] + q * d.dRecombination[0] / 2.0;
  M[bandIndex(0, 1)] = -(c[0] * f(1) / kT) / d.dx[0];
  for (int i = 1; i < last; ++i) {
    const double dR = d.dRecombination[i];
    if (d.dx[i] == 0.0 && joinedValenceBand(d, i)) {
      M[bandIndex(i, i)] = 1.0;
      M[bandIndex(i, i + 1)] = -1.0;
    } else if (d.dx[i - 1] == 0.0 && joinedValenceBand(d, i - 1)) {
      const double s = 2.0 / (d.dx[i - 2] + d.dx[i]);
      const InterfaceBox box = interfaceBox(d.dx[i - 2], d.dx[i]);
      M[bandIndex(i, i - 2)] = -s * c[i - 2] * f(i - 2) / kT;
      M[bandIndex(i, i - 1)] =
          s * c[i - 2] * f(i - 1) / kT + q * box.before * d.dRecombination[i - 1];
      M[bandIndex(i, i)] = s * c[i] * f(i) / kT + q * box.after * dR;
      M[bandIndex(i, i + 1)] = -s * c[i] * f(i + 1) / kT;
    } else if (d.dx[i - 1] != 0.0 && d.dx[i] != 0.0) {
      const double s = 2.0 / (d.dx[i - 1] + d.dx[i]);
      M[bandIndex(i, i - 1)] = -s * c[i - 1] * f(i - 1) / kT;
      M[bandIndex(i, i)] = s * (c[i - 1] + c[i]) * f(i) / kT + q * dR;
      M[bandIndex(i, i + 1)] = -s * c[i] * f(i + 1) / kT;
    } else if (d.dx[i] == 0.0) {
      const HoleBoundary b = holeBoundary(d, i);
      const double dxl = d.dx[i - 1];
      M[bandIndex(i, i - 1)] = -2.0 * c[i - 1] * f(i - 1) / kT / dxl;
      M[bandIndex(i, i)] = 2.0 * c[i - 1] * f(i) / kT / dxl -
                           2.0 * b.prefactor * holeEmission(d, e0, i, b) / kT / dxl + q * dR;
      M[bandIndex(i, i + 1)] = 2.0 * b.prefactor * holeEmission(d, e0, i + 1, b) / kT / dxl;
    } else {
      const HoleBoundary b = holeBoundary(d, i - 1);
      const double dxr = d.dx[i];
      M[bandIndex(i, i - 1)] = 2.0 * b.prefactor * holeEmission(d, e0, i - 1, b) / kT / dxr;
      M[bandIndex(i, i)] =
          2.0 * (c[i] * f(i) - b.prefactor * holeEmission(d, e0, i, b)) / kT / dxr + q * dR;
      M[bandIndex(i, i + 1)] = -2.0 * c[i] * f(i + 1) / kT / dxr;
    }
  }
  M[bandIndex(last, last - 1)] = (c[last - 1] * f(last - 1) / kT) / d.dx[last - 1];
  M[bandIndex(last, last)] =
      (spRight * q * p[last] / kT - c[last - 1] * f(last) / kT) / d.dx[last - 1] -
      q * d.dRecombination[last] / 2.0;
}

namespace {

constexpr double kUnitRoundOff = std::numeric_limits<double>::epsilon();

// Rounding scale of an exponential formed from levels whose magnitudes sum to levels (eV): the
// relative rounding of exp(x) is the unit round-off times 1 + |x|.
double levelScale(double levels, double kT) { return 1.0 + levels / kT; }

// The round-off floor (A/cm^2) of the hole current of interval i as holeResidual forms it: both
// one-sided fluxes, each with the rounding of the exponentials of its node's levels. For a joined
// boundary (dx = 0 without a valence-band step) the current is the one leaving the left half box,
// and its floor that of the interval before plus the rounding of the half box's rates.
double holeCurrentFloor(const Device& d, std::span<const double> e0, const DecoupledWork& work,
                        int i, double previousFloor) {
  const double kT = d.kT;
  const auto valenceEdge = [&](int k) { return e0[k] - d.affinity[k] - d.bandGap[k]; };
  if (d.dx[i] != 0.0) {
    const double c = std::fabs(work.coefficient[i]);
    const double edge = std::fabs(valenceEdge(i));
    return kUnitRoundOff * c *
           (safeExp(-d.efp[i] / kT) * levelScale(edge + std::fabs(d.efp[i]), kT) +
            safeExp(-d.efp[i + 1] / kT) * levelScale(edge + std::fabs(d.efp[i + 1]), kT));
  }
  if (!joinedValenceBand(d, i)) {
    const HoleBoundary b = holeBoundary(d, i);
    const auto term = [&](int k) {
      return holeEmission(d, e0, k, b) *
             levelScale(std::fabs(e0[k]) + std::fabs(b.bandEdgeMax) + std::fabs(d.efp[k]), kT);
    };
    return kUnitRoundOff * b.prefactor * (term(i) + term(i + 1));
  }
  const double rates = std::fabs(d.recombination[i]) + std::fabs(d.generation[i]);
  return previousFloor + kUnitRoundOff * q * rates * d.dx[i - 1] / 2.0;
}

// Rounding of the net recombination of node i (cm^-3 s^-1): R is formed from n and p, whose
// exponentials carry the levels of the node.
double rateFloor(const Device& d, std::span<const double> e0, int i) {
  const double levels = std::fabs(e0[i]) + std::fabs(d.efn[i]) + std::fabs(d.efp[i]) +
                        std::fabs(d.affinity[i]) + std::fabs(d.bandGap[i]);
  return kUnitRoundOff *
         (levelScale(levels, d.kT) * std::fabs(d.recombination[i]) + std::fabs(d.generation[i]));
}

// Moves every nonzero value of v by one unit in the last place, up at even and down at odd
// indices (sense +1), or back again (sense -1): exactly reversible, zeros stay.
void moveByOneUlp(std::span<double> v, int count, double sense) {
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  for (int k = 0; k < count; ++k) {
    const double direction = k % 2 == 0 ? 1.0 : -1.0;
    if (v[k] != 0.0) v[k] = std::nextafter(v[k], sense * direction * kInfinity);
  }
}

double rootMeanSquare(std::span<const double> v, int count) {
  double sum = 0.0;
  for (int k = 0; k < count; ++k) sum += v[k] * v[k];
  return std::sqrt(sum / count);
}

// The root-mean-square update that round-off alone produces at the hole step's state (efp =
// work.previous, E0 = e0 and efn fixed), whose unclamped Newton update is work.update: the update
// of the state with Efp moved by one ulp per value, less the update itself and the move. Infinity
// when the moved state's update is not finite. Overwrites work.band, work.factors,
// work.residual, work.probe, work.p, jp and the rates; efp comes back unchanged.
double holeRoundOffSpread(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                          double spLeft, double spRight) {
  moveByOneUlp(d.efp, count, 1.0);
  holeResidual(d, e0, work, count, spLeft, spRight);
  holeJacobian(d, e0, work, count, spLeft, spRight);
  solveBandLU(count, work.band, work.residual, work.factors, work.probe);
  for (int k = 0; k < count; ++k) {
    // x~ - u~ = x - u where round-off is silent: the spread is u~ - u - (x~ - x).
    const double moved = d.efp[k] - work.previous[k];
    work.probe[k] -= work.update[k] + moved;
  }
  moveByOneUlp(d.efp, count, -1.0);
  const double spread = rootMeanSquare(work.probe, count);
  return std::isfinite(spread) ? spread : std::numeric_limits<double>::infinity();
}

}  // namespace

double holeResidualOverRoundOff(Device& d, std::span<const double> e0, DecoupledWork& work,
                                int count, double spLeft, double spRight,
                                std::span<const double> movedResidual) {
  holeResidual(d, e0, work, count, spLeft, spRight);
  const int last = count - 1;
  const std::vector<double>& F = work.residual;
  double worst = 0.0;
  const auto track = [&](int row, double f, double floor) {
    if (f == 0.0) return;
    if (!movedResidual.empty()) floor += std::fabs(movedResidual[row] - f);
    worst = std::max(worst,
                     floor > 0.0 ? std::fabs(f) / floor : std::numeric_limits<double>::infinity());
  };
  // Current floors of the intervals, in the order holeResidual forms the currents.
  std::vector<double>& floors = work.probe;
  double previousFloor = 0.0;
  for (int i = 0; i < last; ++i) {
    floors[i] = holeCurrentFloor(d, e0, work, i, previousFloor);
    previousFloor = floors[i];
  }
  const auto surfaceFloor = [&](int k, double s, double contact) {
    const double levels = std::fabs(e0[k] - d.affinity[k] - d.bandGap[k]) + std::fabs(d.efp[k]);
    return kUnitRoundOff * q * s * (work.p[k] * levelScale(levels, d.kT) + contact);
  };
  track(0, F[0],
        (surfaceFloor(0, spLeft, d.pLeft) + floors[0]) / d.dx[0] + q * rateFloor(d, e0, 0) / 2.0);
  for (int i = 1; i < last; ++i) {
    if (d.dx[i] == 0.0 && joinedValenceBand(d, i)) {
      track(i, F[i], kUnitRoundOff * (std::fabs(d.efp[i]) + std::fabs(d.efp[i + 1])));
    } else if (d.dx[i - 1] == 0.0 && joinedValenceBand(d, i - 1)) {
      const InterfaceBox box = interfaceBox(d.dx[i - 2], d.dx[i]);
      track(i, F[i],
            2.0 * (floors[i] + floors[i - 2]) / (d.dx[i - 2] + d.dx[i]) +
                q * (box.before * rateFloor(d, e0, i - 1) + box.after * rateFloor(d, e0, i)));
    } else {
      track(i, F[i], 2.0 * (floors[i] + floors[i - 1]) / boxWidth(d, i) + q * rateFloor(d, e0, i));
    }
  }
  track(last, F[last],
        (surfaceFloor(last, spRight, d.pRight) + floors[last - 1]) / d.dx[last - 1] +
            q * rateFloor(d, e0, last) / 2.0);
  return worst;
}

bool polishingEnds(double change, double previousChange, bool withinTolerance) {
  if (!(change > kPolishedChangeEv)) return true;
  // Converging quadratically, the iterate is change^2 / previousChange from the solution.
  if (change * change <= kPolishedChangeEv * previousChange) return true;
  return withinTolerance && !(change <= kPolishingRatio * previousChange);
}

namespace {

// Whether the hole step's state (efp = work.previous, its unclamped update in work.update, the
// residual and Jacobian of that state formed) is at its round-off floor (see RoundOffFloor).
// The probe overwrites the step's storage; on true efp holds the tested state and jp, work.p and
// the rates belong to it. On false efp is unchanged and work.update still holds the update.
bool holeStepAtRoundOffFloor(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                             double spLeft, double spRight) {
  const double rms = rootMeanSquare(work.update, count);
  const double spread = holeRoundOffSpread(d, e0, work, count, spLeft, spRight);
  if (!(rms <= kHoleRoundOffUpdateRatio * spread)) return false;
  copyVector(count, work.holeSpread, work.probe);
  // The residual of the state moved by that spread: as good a rounding of the solution, so a
  // row's residual may be as large as that move makes it.
  for (int k = 0; k < count; ++k) d.efp[k] = work.previous[k] + work.holeSpread[k];
  holeResidual(d, e0, work, count, spLeft, spRight);
  copyVector(count, work.spreadResidual, work.residual);
  copyVector(count, d.efp, work.previous);
  const double rr =
      holeResidualOverRoundOff(d, e0, work, count, spLeft, spRight, work.spreadResidual);
  return rr <= kHoleRoundOffResidualRatio;
}

}  // namespace

bool solveHoleContinuity(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                         double spLeft, double spRight, StepStop stop, RoundOffFloor floor) {
  prepareHoleStep(d, e0, work, count);
  std::fill(work.band.begin(), work.band.end(), 0.0);
  if (d.limits.tolerance >= kSkipTolerance) return true;
  bool withinTolerance = false;
  double previousChange = 0.0;
  double lastUpdate = 0.0;  // the largest component of the last unclamped update (eV)
  for (int iterations = 0;;) {
    copyVector(count, work.previous, d.efp);
    holeResidual(d, e0, work, count, spLeft, spRight);
    holeJacobian(d, e0, work, count, spLeft, spRight);
    solveBandLU(count, work.band, work.residual, work.factors, work.update);
    // A stalled update above the tolerance that the state's own round-off explains (see
    // RoundOffFloor): the state whose update was tested is the step's solution. The first update
    // of a step is probed when the step before ended at the floor.
    if (floor == RoundOffFloor::kAccepted) {
      double largest = 0.0;
      for (int i = 0; i < count; ++i) largest = std::max(largest, std::fabs(work.update[i]));
      const bool stalled =
          lastUpdate > 0.0 ? largest > kStalledContraction * lastUpdate : work.holeStepAtFloor;
      lastUpdate = largest;
      if (stalled && !withinTolerance && largest > d.limits.tolerance &&
          largest <= d.limits.stepLimit &&
          holeStepAtRoundOffFloor(d, e0, work, count, spLeft, spRight)) {
        work.holeStepAtFloor = true;
        return true;
      }
      work.holeStepAtFloor = false;
    }
    clampMagnitude(d.limits.stepLimit, count, work.update);
    for (int i = 0; i < count; ++i) d.efp[i] = work.previous[i] - work.update[i];
    const double change = maxAbsDiff(count, work.previous, d.efp);
    ++iterations;
    if (std::isnan(change)) return false;
    if (stop == StepStop::kChangeWithinTolerance) {
      if (stepLimitReached(iterations, d)) return false;
      if (!(change > d.limits.tolerance)) return true;
      continue;
    }
    if (!(change > d.limits.tolerance) || withinTolerance) {
      if (polishingEnds(change, previousChange, withinTolerance)) return true;
      withinTolerance = true;
    }
    if (stepLimitReached(iterations, d)) return withinTolerance;
    previousChange = change;
  }
}

// ---------------------------------------------------------------------------------------------
// Poisson step

void poissonResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count) {
  const double kT = d.kT;
  const int last = count - 1;
  for (int i = 0; i < count; ++i) {
    d.n[i] = d.nc[i] * safeExp((d.efn[i] + d.affinity[i] - e0[i]) / kT);
    d.p[i] = d.nv[i] * safeExp((e0[i] - d.affinity[i] - d.bandGap[i] - d.efp[i]) / kT);
  }
  computeTrappedCharge(d, d.n, d.p, count, work.defects);

  std::vector<double>& F = work.residual;
  F[0] = e0[0] - d.vacuumLevel[0];
  F[last] = e0[last] - d.vacuumLevel[last];
  for (int i = 1; i < last; ++i) {
    const double dxl = d.dx[i - 1];
    const double dxr = d.dx[i];
    if (dxl != 0.0 && dxr != 0.0) {
      // Regular node: the permittivity of node i on both sides.
      F[i] = kTwoVacuumPermittivityFPerCm * d.epsR[i] *
                 (e0[i - 1] / (dxl * (dxl + dxr)) - e0[i] / (dxr * dxl) +
                  e0[i + 1] / (dxr * (dxl + dxr))) -
             q * netCharge(d, i);
    } else if (dxr == 0.0) {
      // Layer end: the vacuum level is continuous across the interface.
      F[i] = e0[i] - e0[i + 1];
    } else {
      // Layer start: flux balance over both half boxes, each side with its own permittivity.
      // The box holds the charge of the layer end node over its half box dx_(i-2)/2 and that of
      // node i over dx_i/2; divided by the box width, the charge density is their average
      // weighted by the two half boxes.
      const double dxll = d.dx[i - 2];
      const InterfaceBox box = interfaceBox(dxll, dxr);
      F[i] = (kTwoVacuumPermittivityFPerCm / (dxll + dxr)) *
                 (d.epsR[i] * (e0[i + 1] - e0[i]) / dxr -
                  d.epsR[i - 1] * (e0[i - 1] - e0[i - 2]) / dxll) -
             q * (box.before * netCharge(d, i - 1) + box.after * netCharge(d, i));
    }
  }
}

void poissonJacobian(const Device& d, DecoupledWork& work, int count) {
  const int last = count - 1;
  std::vector<double>& M = work.band;
  M[bandIndex(0, 0)] = 1.0;
  M[bandIndex(last, last)] = 1.0;
  for (int i = 1; i < last; ++i) {
    const double dxl = d.dx[i - 1];
    const double dxr = d.dx[i];
    if (dxl != 0.0 && dxr != 0.0) {
      const double eps = kTwoVacuumPermittivityFPerCm * d.epsR[i];
      M[bandIndex(i, i - 1)] = eps / (dxl * (dxr + dxl));
      M[bandIndex(i, i)] = -eps / (dxr * dxl) - q * netChargeSlope(d, i);
      M[bandIndex(i, i + 1)] = eps / (dxr * (dxr + dxl));
    } else if (dxr == 0.0) {
      M[bandIndex(i, i)] = 1.0;
      M[bandIndex(i, i + 1)] = -1.0;
    } else {
      const double dxll = d.dx[i - 2];
      const double s = 2.0 / (dxll + dxr);
      const double epsBefore = s * kVacuumPermittivityFPerCm * d.epsR[i - 1] / dxll;
      const double epsAfter = s * kVacuumPermittivityFPerCm * d.epsR[i] / dxr;
      M[bandIndex(i, i - 2)] = epsBefore;
      const InterfaceBox box = interfaceBox(dxll, dxr);
      M[bandIndex(i, i - 1)] = -epsBefore - q * box.before * netChargeSlope(d, i - 1);
      M[bandIndex(i, i)] = -epsAfter - q * box.after * netChargeSlope(d, i);
      M[bandIndex(i, i + 1)] = epsAfter;
    }
  }
}

bool solvePoissonStep(Device& d, std::span<double> e0, DecoupledWork& work, int count) {
  std::fill(work.band.begin(), work.band.end(), 0.0);
  if (d.limits.tolerance >= kSkipTolerance) return true;
  for (int iterations = 0;;) {
    copyVector(count, work.previous, e0);
    poissonResidual(d, work.previous, work, count);
    poissonJacobian(d, work, count);
    applyNewtonUpdate(d, work, count, e0);
    ++iterations;
    if (stepLimitReached(iterations, d)) return false;
    // A NaN change fails this comparison and ends the step as converged.
    if (!(maxAbsDiff(count, e0, work.previous) > d.limits.tolerance)) return true;
  }
}

// ---------------------------------------------------------------------------------------------
// Gummel iteration

void solveDecoupledPoint(Device& d, int count, const ContactVelocities& s) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) {
    d.nEq[i] = d.nc[i] * safeExp((d.affinity[i] - d.eqVacuumLevel[i]) / kT);
    d.pEq[i] = d.nv[i] * std::exp((d.eqVacuumLevel[i] - d.affinity[i] - d.bandGap[i]) / kT);
  }

  DecoupledWork work(count);
  prepareDefectStateTable(work.defects, *d.layers, kT, buildLayerStates);
  std::vector<double> start(d.vacuumLevel.begin(), d.vacuumLevel.begin() + count);
  std::vector<double> vacuum(count);
  for (int passes = 0;;) {
    copyVector(count, vacuum, start);
    solveElectronContinuity(d, vacuum, work, count, s.snLeft, s.snRight);
    solveHoleContinuity(d, vacuum, work, count, s.spLeft, s.spRight);
    solvePoissonStep(d, vacuum, work, count);
    const double change = maxAbsDiff(count, vacuum, start);
    copyVector(count, start, vacuum);
    ++passes;
    if (static_cast<double>(passes) > d.limits.maxIterations / kPassIterationDivisor) break;
    if (!(change > kGummelChangeEv)) break;
  }
  copyVector(count, d.vacuumLevel, start);
}

Profile solveDecoupled(Device& d, int count, double voltage, const ContactVelocities& s) {
  solveDecoupledPoint(d, count, s);
  Profile profile;
  profile.voltage = voltage;
  fillProfile(d, profile, count);
  profile.tunnelFactorN.clear();
  profile.tunnelFactorP.clear();
  return profile;
}

}  // namespace pvstack
