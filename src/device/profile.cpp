// SPDX-License-Identifier: MIT
#include "device/profile.h"

#include "numerics/physical_constants.h"

namespace pvstack {

// Copies a device's per-node arrays into a Profile, turning positions from cm to µm and leaving
// the other values as they are. Filling appends, so a Profile that already holds nodes keeps them,
// while a snapshot starts from an empty one. The band edges are recomputed from the vacuum level
// before the copy, so the device changes too. The count must not exceed the device's node count.
void fillProfile(Device& d, Profile& out, int count) {
  for (std::vector<double>* v : {&out.x, &out.ec, &out.ev, &out.efn, &out.efp, &out.n, &out.p,
                                 &out.nt, &out.pt, &out.donorLikeCharge, &out.acceptorLikeCharge,
                                 &out.recombination, &out.generation, &out.jn, &out.jp}) {
    v->reserve(v->size() + static_cast<std::size_t>(count));
  }
  updateBandEdges(d, count);
  for (int i = 0; i < count; ++i) {
    out.x.push_back(d.x[i] * kMicronPerCm);
    out.ec.push_back(d.ec[i]);
    out.ev.push_back(d.ev[i]);
    out.efn.push_back(d.efn[i]);
    out.efp.push_back(d.efp[i]);
    out.n.push_back(d.n[i]);
    out.p.push_back(d.p[i]);
    out.nt.push_back(d.nt[i]);
    out.pt.push_back(d.pt[i]);
    out.donorLikeCharge.push_back(d.donorLikeCharge[i]);
    out.acceptorLikeCharge.push_back(d.acceptorLikeCharge[i]);
    out.recombination.push_back(d.recombination[i]);
    out.generation.push_back(d.generation[i]);
    out.jn.push_back(d.jn[i]);
    out.jp.push_back(d.jp[i]);
    // These two vectors have their own, shorter index: three nodes with dx 1e-6, 1e-6 and 0 add
    // three entries elsewhere but one here.
    if (d.dx[i] == 0.0) {
      out.tunnelFactorN.push_back(d.tunnelFactorN[i]);
      out.tunnelFactorP.push_back(d.tunnelFactorP[i]);
    }
  }
}

Profile snapshotProfile(Device& d, int count, double voltage) {
  Profile profile;
  profile.voltage = voltage;
  fillProfile(d, profile, count);
  return profile;
}

void updateBandEdges(Device& d, int count) {
  for (int i = 0; i < count; ++i) {
    d.ec[i] = d.vacuumLevel[i] - d.affinity[i];
    d.ev[i] = d.ec[i] - d.bandGap[i];
  }
}

}  // namespace pvstack
