// SPDX-License-Identifier: MIT
// Equilibrium Poisson solve.
//
// Layout: one unknown per node, the vacuum level E0 (eV). Row i of the band matrix
// (4 slots per row: i-2, i-1, i, i+1) is the equation of node i; dx[i] belongs to the
// interval from node i to i+1. The Fermi level is the energy zero, so
//   n = Nc exp((chi - E0)/kT),  p = Nv exp((E0 - chi - Eg)/kT),
// and the net charge in units of q is Q = Nd - Na + p - n + pt - nt, where Nd and Na
// already carry the charge of donor-like and acceptor-like defects.
#include "solvers/equilibrium/equilibrium.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "numerics/band_solver.h"
#include "numerics/physical_constants.h"
#include "numerics/vector_ops.h"
#include "physics/defect_states.h"
#include "physics/trapped_charge.h"

namespace pvstack {
namespace {

// Newton limits of the equilibrium solve (it ignores the bias solvers' settings).
constexpr int kMaxNewtonSteps = 500;
constexpr double kConvergedChangeEv = 1e-6;
// Above this field the mobilities take their field-dependent values.
constexpr double kMobilityFieldThresholdVPerCm = 5e5;

double electronDensity(const Device& d, int i, double e0) {
  return d.nc[i] * std::exp((d.affinity[i] - e0) / d.kT);
}

double holeDensity(const Device& d, int i, double e0) {
  return d.nv[i] * std::exp((e0 - d.affinity[i] - d.bandGap[i]) / d.kT);
}

// A layer boundary node of the shared-node mesh (not a contact) has a box that the boundary cuts
// in two: the half box in front of it (dx[i-1]/2) lies in the previous layer, whose material node
// i-1 carries, the half box behind it (dx[i]/2) in the node's own layer. Its box terms are the
// width-weighted means of the two halves, each at its centre in its own layer.
struct BoxHalves {
  bool split = false;  // the node's box spans two layers
  double front = 0.0;  // weight of the half box in front of the boundary
  double back = 1.0;
};

BoxHalves boxHalves(const Device& d, int i) {
  if (!opensLayer(d, i)) return BoxHalves{};
  const double hs = d.dx[i - 1] + d.dx[i];
  return BoxHalves{true, d.dx[i - 1] / hs, d.dx[i] / hs};
}

// The half box of boundary node i towards node j (i-1 or i+1) takes its free carriers at its
// centre, a quarter of the interval from node i (its trapped charge the quadrature of
// halfBoxMean): with one Fermi level the Scharfetter-Gummel profile of
// the interval is the material's densities at the vacuum level interpolated linearly there
// (as the coupled solver's halfBoxCentre with Efn = Efp = 0). With node sampling the share of
// the neighbour is zero: each half box at the node's E0 in its own material.
constexpr double kCentreShareOfNeighbour = 0.25;

double neighbourShare(HalfBoxSampling sampling) {
  return sampling == HalfBoxSampling::kCentre ? kCentreShareOfNeighbour : 0.0;
}

double centreVacuumLevel(std::span<const double> e0, int i, int j, double share) {
  return (1.0 - share) * e0[i] + share * e0[j];
}

// Free carriers of node i's box: n + p in `sum`, p - n in `net`; at a layer boundary node also
// the shares of `sum` that the half boxes before (front) and after (back) it hold.
struct BoxCarriers {
  double sum, net;
  double frontSum = 0.0, backSum = 0.0;
};

// n and p of the node are those the residual formed from e0 (d.n, d.p), which the Jacobian reads
// at the same e0.
BoxCarriers boxCarriers(const Device& d, int i, std::span<const double> e0, double share) {
  const double n = d.n[i];
  const double p = d.p[i];
  const BoxHalves h = boxHalves(d, i);
  if (!h.split) return BoxCarriers{n + p, p - n};
  const double eFront = centreVacuumLevel(e0, i, i - 1, share);
  const double eBack = centreVacuumLevel(e0, i, i + 1, share);
  const double nFront = electronDensity(d, i - 1, eFront);
  const double pFront = holeDensity(d, i - 1, eFront);
  const double nBack = electronDensity(d, i, eBack);
  const double pBack = holeDensity(d, i, eBack);
  const double frontSum = h.front * (nFront + pFront);
  const double backSum = h.back * (nBack + pBack);
  return BoxCarriers{frontSum + backSum, h.front * (pFront - nFront) + h.back * (pBack - nBack),
                     frontSum, backSum};
}

// q Q at node i, the trapped charge from the arrays of the last charge evaluation.
double chargeDensity(const Device& d, int i, std::span<const double> e0, double share) {
  const double q = d.donorDensity[i] - d.acceptorDensity[i] + boxCarriers(d, i, e0, share).net +
                   d.pt[i] - d.nt[i];
  return kElementaryChargeC * q;
}

// d(qQ)/dE0 of node i with n and p formed from e0: dn/dE0 = -n/kT, dp/dE0 = p/kT. At a layer
// boundary node also the slopes by E0 of the neighbours (its half boxes' centres move with them).
struct ChargeSlopes {
  double before = 0.0, own = 0.0, after = 0.0;
};

ChargeSlopes chargeSlopes(const Device& d, int i, std::span<const double> e0, double share) {
  const BoxCarriers c = boxCarriers(d, i, e0, share);
  ChargeSlopes s;
  s.own = kElementaryChargeC *
          (c.sum / d.kT + d.dDonorLikeCharge[i] - d.dAcceptorLikeCharge[i] + d.dPt[i] - d.dNt[i]);
  if (!opensLayer(d, i)) return s;
  std::size_t k = 0;
  while (d.layerEnd[k] + 1 != i) ++k;
  s.before = kElementaryChargeC * (share * c.frontSum / d.kT + d.eqChargeSlopeBefore[k]);
  s.after = kElementaryChargeC * (share * c.backSum / d.kT + d.eqChargeSlopeAfter[k]);
  // The node's own share of the centres' carriers.
  s.own = kElementaryChargeC * ((1.0 - share) * c.sum / d.kT + d.dDonorLikeCharge[i] -
                                d.dAcceptorLikeCharge[i] + d.dPt[i] - d.dNt[i]);
  return s;
}

// The trapped charge of a half box: the states of layer (index k) in the material of node m at
// the vacuum level e (tail charges only where the layer has tail states).
NodeCharge halfBoxCharge(const Device& d, const Layer& layer, std::size_t k, int m, double e,
                         DefectStateTable& table) {
  NodeCharge c = trappedChargeAtNode(layer, layerStatesAt(table, k, d.bandGap[m]), nodeBands(d, m),
                                     electronDensity(d, m, e), holeDensity(d, m, e), d.kT);
  if (!c.hasTailStates) c.nt = c.pt = c.dNt = c.dPt = 0.0;
  return c;
}

// The mean trapped charge of the half box of boundary node i towards node j (i-1 or i+1), the
// states of layer (index k) in the material of node m: at the node (centres false), or the
// rule of the coupled solver's half boxes (halfBoxRule), each point at the vacuum
// level (1 - t) E0_i + t E0_j (with one Fermi level the interval's Scharfetter-Gummel profile).
// The slopes are by E0_i, that of the charge by E0_j goes to neighbourSlope.
struct HalfBoxCharge {
  double donorLike = 0.0, acceptorLike = 0.0, nt = 0.0, pt = 0.0;
  double dDonorLike = 0.0, dAcceptorLike = 0.0, dNt = 0.0, dPt = 0.0;
  double neighbourSlope = 0.0;
};

HalfBoxCharge halfBoxMean(const Device& d, const Layer& layer, std::size_t k, int m,
                          std::span<const double> e0, int i, int j, bool centres,
                          DefectStateTable& table) {
  HalfBoxCharge mean;
  const auto add = [&](double t, double weight) {
    const NodeCharge c = halfBoxCharge(d, layer, k, m, (1.0 - t) * e0[i] + t * e0[j], table);
    mean.donorLike += weight * c.donorLikeCharge;
    mean.acceptorLike += weight * c.acceptorLikeCharge;
    mean.nt += weight * c.nt;
    mean.pt += weight * c.pt;
    mean.dDonorLike += weight * (1.0 - t) * c.dDonorLikeCharge;
    mean.dAcceptorLike += weight * (1.0 - t) * c.dAcceptorLikeCharge;
    mean.dNt += weight * (1.0 - t) * c.dNt;
    mean.dPt += weight * (1.0 - t) * c.dPt;
    mean.neighbourSlope +=
        weight * t * (c.dDonorLikeCharge - c.dAcceptorLikeCharge + c.dPt - c.dNt);
  };
  if (!centres) {
    add(0.0, 1.0);
    return mean;
  }
  const HalfBoxQuadrature& q = halfBoxRule(d, i);
  for (std::size_t p = 0; p < static_cast<std::size_t>(q.count); ++p) add(q.t[p], q.weight[p]);
  return mean;
}

// Replaces the trapped charge and the doping stored at every layer boundary node by the means
// over its two half boxes (halfBoxMean); the slopes stored at the node are those by its own E0,
// those by the neighbours' go to eqChargeSlopeBefore/After.
void mixBoundaryCharges(Device& d, std::span<const double> e0, DefectStateTable& table,
                        double share) {
  const std::vector<Layer>& layers = *d.layers;
  const std::size_t boundaries = d.layerEnd.empty() ? 0 : d.layerEnd.size() - 1;
  d.eqChargeSlopeBefore.resize(boundaries);
  d.eqChargeSlopeAfter.resize(boundaries);
  const bool centres = share > 0.0;
  for (std::size_t k = 0; k + 1 < d.layerEnd.size() && k + 1 < layers.size(); ++k) {
    const int i = d.layerEnd[k] + 1;
    const BoxHalves h = boxHalves(d, i);
    d.eqChargeSlopeBefore[k] = 0.0;
    d.eqChargeSlopeAfter[k] = 0.0;
    if (!h.split) continue;
    const Layer& front = layers[k];
    const Layer& back = layers[k + 1];
    const HalfBoxCharge f = halfBoxMean(d, front, k, i - 1, e0, i, i - 1, centres, table);
    const HalfBoxCharge b = halfBoxMean(d, back, k + 1, i, e0, i, i + 1, centres, table);
    const auto mix = [&](double frontValue, double backValue, double& stored) {
      stored = h.front * frontValue + h.back * backValue;
    };
    mix(f.donorLike, b.donorLike, d.donorLikeCharge[i]);
    mix(f.acceptorLike, b.acceptorLike, d.acceptorLikeCharge[i]);
    mix(f.dDonorLike, b.dDonorLike, d.dDonorLikeCharge[i]);
    mix(f.dAcceptorLike, b.dAcceptorLike, d.dAcceptorLikeCharge[i]);
    mix(f.nt, b.nt, d.nt[i]);
    mix(f.pt, b.pt, d.pt[i]);
    mix(f.dNt, b.dNt, d.dNt[i]);
    mix(f.dPt, b.dPt, d.dPt[i]);
    d.eqChargeSlopeBefore[k] = h.front * f.neighbourSlope;
    d.eqChargeSlopeAfter[k] = h.back * b.neighbourSlope;
    d.donorDensity[i] = h.front * front.donorDensity.value + h.back * back.donorDensity.value +
                        d.donorLikeCharge[i];
    d.acceptorDensity[i] = h.front * front.acceptorDensity.value +
                           h.back * back.acceptorDensity.value + d.acceptorLikeCharge[i];
  }
}

// Box-method coupling to the left and right neighbour, with the permittivity between two
// nodes taken as the harmonic mean of theirs.
struct PoissonCoupling {
  double left;
  double right;
};

// Every interval lies in one layer: the interval before a layer boundary node takes the
// permittivity of node i-1 at both ends.
PoissonCoupling poissonCoupling(const Device& d, int i) {
  const double h = d.dx[i - 1] + d.dx[i];
  const double eps = d.epsR[i];
  const double epsBefore = d.epsR[i - 1];
  const double epsLeftEnd = d.epsR[intervalEndMaterial(d, i - 1)];
  const double epsRightEnd = d.epsR[intervalEndMaterial(d, i)];
  return PoissonCoupling{
      4.0 * kVacuumPermittivityFPerCm * epsLeftEnd * epsBefore /
          ((epsLeftEnd + epsBefore) * d.dx[i - 1] * h),
      4.0 * kVacuumPermittivityFPerCm * eps * epsRightEnd / ((eps + epsRightEnd) * d.dx[i] * h)};
}

bool allFinite(std::span<const double> v) {
  for (double value : v) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// The converged state: field, mobilities, equilibrium densities, contact values, reference
// solution, and the Profile.
Profile commitEquilibrium(Device& d, std::span<const double> e) {
  const int count = d.nodeCount;
  const int last = count - 1;
  copyVector(count, d.eqVacuumLevel, e);
  for (int i = 1; i <= count - 2; ++i) d.field[i] = (e[i + 1] - e[i - 1]) / (d.dx[i - 1] + d.dx[i]);
  d.field[0] = d.field[1];
  d.field[last] = d.field[last - 1];
  for (int i = 0; i < count; ++i) {
    d.vacuumLevel[i] = e[i];
    d.efn[i] = 0.0;
    d.efp[i] = 0.0;
    d.refVacuumLevel[i] = e[i];
    d.refEfn[i] = 0.0;
    d.refEfp[i] = 0.0;
    const double fieldMagnitude = std::fabs(d.field[i]);
    if (fieldMagnitude > kMobilityFieldThresholdVPerCm) {
      d.muN[i] = d.muN0[i] * std::exp(fieldMagnitude / d.limits.fieldScale);
      d.muP[i] = d.muP0[i] * std::exp(fieldMagnitude / d.limits.fieldScale);
    }
    d.nEq[i] = electronDensity(d, i, e[i]);
    d.pEq[i] = holeDensity(d, i, e[i]);
  }
  d.nLeft = d.nEq[0];
  d.nRight = d.nEq[last];
  d.pLeft = d.pEq[0];
  d.pRight = d.pEq[last];

  Profile profile;
  profile.voltage = 0.0;
  fillProfile(d, profile, count);
  profile.tunnelFactorN.clear();
  profile.tunnelFactorP.clear();
  profile.field.assign(d.field.begin(), d.field.end());
  return profile;
}

}  // namespace

void equilibriumCharges(Device& d, std::span<const double> n, std::span<const double> p,
                        int count) {
  DefectStateTable table;
  equilibriumCharges(d, n, p, count, table);
}

void equilibriumCharges(Device& d, std::span<const double> n, std::span<const double> p, int count,
                        DefectStateTable& table) {
  const double kT = d.kT;
  const std::vector<Layer>& layers = *d.layers;
  prepareDefectStateTable(table, layers, kT, buildLayerStates);
  std::size_t layer = 0;
  std::size_t endIndex = 0;
  for (int i = 0; i < count; ++i) {
    const LayerStates& states = layerStatesAt(table, layer, d.bandGap[i]);
    const NodeCharge charge =
        trappedChargeAtNode(layers[layer], states, nodeBands(d, i), n[i], p[i], kT);
    storeNodeCharge(d, i, layers[layer], charge);
    if (endIndex < d.layerEnd.size() && i == d.layerEnd[endIndex]) {
      ++endIndex;
      if (layer + 1 < layers.size()) ++layer;
    }
  }
}

void equilibriumResidual(Device& d, std::span<const double> e0, const Contacts& contacts,
                         std::span<double> residual, HalfBoxSampling halfBoxes) {
  DefectStateTable table;
  equilibriumResidual(d, e0, contacts, residual, table, halfBoxes);
}

void equilibriumResidual(Device& d, std::span<const double> e0, const Contacts& contacts,
                         std::span<double> residual, DefectStateTable& table,
                         HalfBoxSampling halfBoxes) {
  const int count = d.nodeCount;
  const double share = neighbourShare(halfBoxes);
  const int last = count - 1;
  for (int i = 0; i < count; ++i) {
    d.n[i] = electronDensity(d, i, e0[i]);
    d.p[i] = holeDensity(d, i, e0[i]);
  }
  equilibriumCharges(d, d.n, d.p, count, table);
  mixBoundaryCharges(d, e0, table, share);
  if (contacts.hasBarriers) {
    residual[0] = e0[0] - d.affinity[0] - contacts.barrierLeft;
    residual[last] = e0[last] - d.affinity[last] - contacts.barrierRight;
  } else {
    residual[0] = chargeDensity(d, 0, e0, share);
    residual[last] = chargeDensity(d, last, e0, share);
  }
  for (int i = 1; i < last; ++i) {
    const PoissonCoupling c = poissonCoupling(d, i);
    residual[i] = c.left * e0[i - 1] - (c.left + c.right) * e0[i] + c.right * e0[i + 1] -
                  chargeDensity(d, i, e0, share);
  }
}

void equilibriumJacobian(Device& d, std::span<const double> e0, const Contacts& contacts,
                         std::span<double> band, HalfBoxSampling halfBoxes) {
  const int last = d.nodeCount - 1;
  const double share = neighbourShare(halfBoxes);
  for (int row : {0, last}) {
    band[bandIndex(row, row)] = contacts.hasBarriers ? 1.0 : chargeSlopes(d, row, e0, share).own;
  }
  for (int i = 1; i < last; ++i) {
    const PoissonCoupling c = poissonCoupling(d, i);
    const ChargeSlopes s = chargeSlopes(d, i, e0, share);
    band[bandIndex(i, i - 1)] = c.left - s.before;
    band[bandIndex(i, i)] = -(c.left + c.right) - s.own;
    band[bandIndex(i, i + 1)] = c.right - s.after;
  }
}

std::optional<Profile> solveEquilibrium(Device& d, const Contacts& contacts,
                                        HalfBoxSampling halfBoxes, Console& console) {
  // Work storage for the whole solve; the band matrix is cleared once, and every iteration
  // overwrites the same band positions.
  const int count = d.nodeCount;
  std::vector<double> band(static_cast<std::size_t>(kBandSlots) * count, 0.0);
  std::vector<double> residual(count), step(count), e(count), eOld(count);
  BandFactors factors(count);
  // The node-independent defect-model quantities of every layer, formed once for the solve.
  DefectStateTable defects;
  prepareDefectStateTable(defects, *d.layers, d.kT, buildLayerStates);

  copyVector(count, e, d.eqVacuumLevel);
  for (int steps = 1;; ++steps) {
    copyVector(count, eOld, e);
    equilibriumResidual(d, eOld, contacts, residual, defects, halfBoxes);
    equilibriumJacobian(d, eOld, contacts, band, halfBoxes);
    solveBandLU(count, band, residual, factors, step);
    clampMagnitude(d.limits.stepLimit, count, step);
    for (int i = 0; i < count; ++i) e[i] = eOld[i] - step[i];
    const double change = maxAbsDiff(count, eOld, e);
    // A non-finite iterate is a failed solve, never a converged equilibrium.
    if (steps > kMaxNewtonSteps || !allFinite(e)) {
      console << kEquilibriumFailureText;
      return std::nullopt;
    }
    if (!(change > kConvergedChangeEv)) break;
  }
  return commitEquilibrium(d, e);
}

}  // namespace pvstack
