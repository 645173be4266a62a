// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "device/device.h"

namespace pvstack {

// Snapshot of one solved state, one entry per node (positions in µm, energies in eV,
// densities in cm^-3, currents in A/cm^2, rates in cm^-3 s^-1). Copies are deep.
struct Profile {
  double voltage = 0.0;  // V, applied voltage of the state
  std::vector<double> x, ec, ev, efn, efp, n, p;
  std::vector<double> acceptorLikeCharge, donorLikeCharge, nt, pt;
  std::vector<double> jn, jp, recombination, generation;
  // One entry per node with dx == 0: the layer end nodes on the split-interface mesh, the
  // last node on the shared-node mesh.
  std::vector<double> tunnelFactorN, tunnelFactorP;
  std::vector<double> field;  // V/cm, filled by the equilibrium solver only
};

// Appends nodes 0..count-1 of d to out, and writes the band edges ec = vacuumLevel -
// affinity and ev = ec - bandGap back into d. The caller sets out.voltage.
void fillProfile(Device& d, Profile& out, int count);

// A new Profile of nodes 0..count-1 of d at the applied voltage (fillProfile into an empty one).
Profile snapshotProfile(Device& d, int count, double voltage);

// Writes the band edges ec = vacuumLevel - affinity and ev = ec - bandGap of nodes 0..count-1.
void updateBandEdges(Device& d, int count);

}  // namespace pvstack
