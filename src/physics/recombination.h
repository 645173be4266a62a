// SPDX-License-Identifier: MIT
#pragma once

#include <span>

#include "device/device.h"
#include "io/layer.h"
#include "physics/defect_states.h"

// Net recombination through the localized states (Shockley-Read-Hall through every defect, the
// tails and the midgap states) plus the band-to-band term B (np - ni^2).

namespace pvstack {

// Thermal velocity sqrt(3.8682e15 kT) in cm/s, kT in eV: one value for electrons and holes.
double thermalVelocity(double kT);

// Net recombination rate (cm^-3 s^-1) at one node, and its derivative with respect to the
// electron quasi-Fermi level (holeStep false: dn/dEfn = n/kT) or the hole quasi-Fermi level
// (holeStep true: dp/dEfp = -p/kT), per eV. SRH through every defect (whatever its charge
// type), the tails and midgap states, plus the band-to-band term B (np - ni^2).
struct NodeRecombination {
  double rate = 0.0;
  double dRate = 0.0;
};
NodeRecombination recombinationAtNode(const Layer& layer, const NodeBands& bands, bool holeStep,
                                      double n, double p, double kT, double vth);
// The same from the layer's entry, formed by buildLayerStates at the node's gap and kT.
NodeRecombination recombinationAtNode(const Layer& layer, const LayerStates& states,
                                      const NodeBands& bands, bool holeStep, double n, double p,
                                      double kT, double vth);

// Fills recombination and dRecombination at nodes 0..count-1 of a split-interface device
// (the layer walk of layerAfterNode).
void computeRecombination(Device& d, bool holeStep, std::span<const double> n,
                          std::span<const double> p, int count);
// The same with the entries of table (prepared here for d's layers and kT if need be).
void computeRecombination(Device& d, bool holeStep, std::span<const double> n,
                          std::span<const double> p, int count, DefectStateTable& table);

}  // namespace pvstack
