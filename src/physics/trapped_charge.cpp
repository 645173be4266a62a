// SPDX-License-Identifier: MIT
#include "physics/trapped_charge.h"

#include <cassert>
#include <cstddef>
#include <vector>

#include "physics/band_integrals.h"

// A single level uses the SRH expressions directly:
//   n1 = Nc exp(-Et/kT), p1 = Nv exp((Et - Eg)/kT), D = sigmaN (n + n1) + sigmaP (p + p1),
//   empty fraction (sigmaN n1 + sigmaP p)/D, occupied fraction (sigmaN n + sigmaP p1)/D;
// every band of the layer's entry takes the closed-form empty-state integral.

namespace pvstack {
namespace {

void addDefectCharge(const DefectSpec& defect, const CachedLevel& level,
                     const std::vector<CachedBand>& bands, const NodeState& s, NodeCharge& c) {
  const bool donorLike = defect.chargeType == 1;
  if (!donorLike && defect.chargeType != 0) return;  // recombination-only defect
  const double Nt = defect.density.value;
  const double sigmaN = defect.sigmaN.value;
  const double sigmaP = defect.sigmaP.value;
  const double n = s.n;
  const double p = s.p;
  const double kT = s.kT;

  if (isSingleLevel(defect)) {
    const double n1 = s.Nc * level.emissionN;
    const double p1 = s.Nv * level.emissionP;
    const double D = sigmaN * (n + n1) + sigmaP * (p + p1);
    const double dDkT = sigmaP * p - sigmaN * n;  // kT dD/dE0
    if (donorLike) {
      const double empty = sigmaN * n1 + sigmaP * p;
      c.donorLikeCharge += Nt * empty / D;
      c.dDonorLikeCharge += Nt * ((sigmaP * p / kT) * D - empty * dDkT / kT) / (D * D);
    } else {
      const double occupied = sigmaN * n + sigmaP * p1;
      c.acceptorLikeCharge += Nt * occupied / D;
      c.dAcceptorLikeCharge += Nt * (-(sigmaN * n / kT) * D - occupied * dDkT / kT) / (D * D);
    }
    return;
  }

  for (std::size_t k = level.firstBand; k < level.firstBand + level.bandCount; ++k) {
    const CachedBand& b = bands[k];
    double V = 0.0;
    double dV = 0.0;
    bandEmptyStates(b.x, b.g, s.Nc, s.Nv, sigmaN, sigmaP, kT, n, p, s.ni2, V, dV);
    if (donorLike) {
      c.donorLikeCharge += V;
      c.dDonorLikeCharge += dV;
    } else {
      c.acceptorLikeCharge += b.states - V;
      c.dAcceptorLikeCharge -= dV;
    }
  }
}

void addTailCharge(const LayerStates& states, const NodeState& s, NodeCharge& c) {
  for (std::size_t k = states.tailBegin; k < states.bands.size(); ++k) {
    const CachedBand& b = states.bands[k];
    double V = 0.0;
    double dV = 0.0;
    bandEmptyStates(b.x, b.g, s.Nc, s.Nv, b.sigmaN, b.sigmaP, s.kT, s.n, s.p, s.ni2, V, dV);
    if (isDonorLike(b.group)) {
      c.pt += V;
      c.dPt += dV;
    } else {
      c.nt += b.states - V;
      c.dNt -= dV;
    }
  }
}

}  // namespace

NodeCharge trappedChargeAtNode(const Layer& layer, const NodeBands& bands, double n, double p,
                               double kT) {
  LayerStates states;
  buildLayerStates(layer, bands.bandGap, kT, states);
  return trappedChargeAtNode(layer, states, bands, n, p, kT);
}

NodeCharge trappedChargeAtNode(const Layer& layer, const LayerStates& states,
                               const NodeBands& bands, double n, double p, double kT) {
  assert(entryFitsNode(layer, states, bands, kT));
  const NodeState s = nodeState(bands, n, p, kT);
  NodeCharge c;
  for (std::size_t k = 0; k < layer.defects.size(); ++k) {
    addDefectCharge(layer.defects[k], states.levels[k], states.bands, s, c);
  }
  if (layer.hasTailStates) {
    c.hasTailStates = true;
    addTailCharge(states, s, c);
  }
  return c;
}

void storeNodeCharge(Device& d, int i, const Layer& layer, const NodeCharge& charge) {
  d.donorLikeCharge[i] = charge.donorLikeCharge;
  d.acceptorLikeCharge[i] = charge.acceptorLikeCharge;
  d.dDonorLikeCharge[i] = charge.dDonorLikeCharge;
  d.dAcceptorLikeCharge[i] = charge.dAcceptorLikeCharge;
  d.donorDensity[i] = layer.donorDensity.value + charge.donorLikeCharge;
  d.acceptorDensity[i] = layer.acceptorDensity.value + charge.acceptorLikeCharge;
  if (layer.hasTailStates) {
    d.nt[i] = charge.nt;
    d.pt[i] = charge.pt;
    d.dNt[i] = charge.dNt;
    d.dPt[i] = charge.dPt;
  }
}

void computeTrappedCharge(Device& d, std::span<const double> n, std::span<const double> p,
                          int count) {
  DefectStateTable table;
  computeTrappedCharge(d, n, p, count, table);
}

void computeTrappedCharge(Device& d, std::span<const double> n, std::span<const double> p,
                          int count, DefectStateTable& table) {
  const double kT = d.kT;
  assert(d.layers != nullptr && !d.layers->empty());
  assert(count <= d.nodeCount && n.size() >= static_cast<std::size_t>(count) &&
         p.size() >= static_cast<std::size_t>(count));
  prepareDefectStateTable(table, *d.layers, kT, buildLayerStates);
  std::size_t layer = 0;
  for (int i = 0; i < count; ++i) {
    const Layer& l = (*d.layers)[layer];
    const LayerStates& states = layerStatesAt(table, layer, d.bandGap[i]);
    storeNodeCharge(d, i, l, trappedChargeAtNode(l, states, nodeBands(d, i), n[i], p[i], kT));
    layer = layerAfterNode(d, i, layer);
  }
}

}  // namespace pvstack
