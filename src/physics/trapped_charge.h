// SPDX-License-Identifier: MIT
#pragma once

#include <span>

#include "device/device.h"
#include "io/layer.h"
#include "physics/defect_states.h"

// The charge the localized states hold at steady state: Shockley-Read-Hall occupancy from the
// local n and p. Donor-like states are charged (positive) when empty, acceptor-like states
// (negative) when occupied.
//
// Derivatives "with respect to E0" take n ∝ exp(-E0/kT), p ∝ exp(+E0/kT) with the
// quasi-Fermi levels fixed: dn/dE0 = -n/kT, dp/dE0 = +p/kT.

namespace pvstack {

// Trapped charge of one node and its derivatives with respect to E0 (cm^-3, cm^-3/eV).
struct NodeCharge {
  double donorLikeCharge = 0.0;     // positive charge of empty donor-like defects
  double acceptorLikeCharge = 0.0;  // negative charge of occupied acceptor-like defects
  double dDonorLikeCharge = 0.0;
  double dAcceptorLikeCharge = 0.0;
  bool hasTailStates = false;  // nt, pt, dNt, dPt are meaningful only when set
  double nt = 0.0;  // trapped electrons in the conduction tail and acceptor midgap states
  double pt = 0.0;  // trapped holes in the valence tail and donor midgap states
  double dNt = 0.0;
  double dPt = 0.0;
};

// The trapped charge of the states of layer at one node with densities n, p (cm^-3).
NodeCharge trappedChargeAtNode(const Layer& layer, const NodeBands& bands, double n, double p,
                               double kT);
// The same from the layer's entry, formed by buildLayerStates at the node's gap and kT.
NodeCharge trappedChargeAtNode(const Layer& layer, const LayerStates& states,
                               const NodeBands& bands, double n, double p, double kT);

// Writes the node's results into d: the four defect-charge arrays, donorDensity and
// acceptorDensity (the layer's doping plus the defect charge) and, for a layer with tail
// states, nt, pt, dNt, dPt (left untouched otherwise).
void storeNodeCharge(Device& d, int i, const Layer& layer, const NodeCharge& charge);

// Trapped charge at nodes 0..count-1 of a split-interface device (the layer walk of
// layerAfterNode: the next layer after every node whose dx is 0), from the densities n and p.
void computeTrappedCharge(Device& d, std::span<const double> n, std::span<const double> p,
                          int count);
// The same with the entries of table (prepared here for d's layers and kT if need be).
void computeTrappedCharge(Device& d, std::span<const double> n, std::span<const double> p,
                          int count, DefectStateTable& table);

}  // namespace pvstack
