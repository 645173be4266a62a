// SPDX-License-Identifier: MIT
// Storage term of the coupled system: per node the free carriers' charge slopes (q n/kT, q p/kT,
// or a layer boundary node's half-box carriers with their slopes) and the trapped charge's
// slopes that Poisson's row holds. Layout as in assembly.h: node vector (E0, Efn, Efp).
#include "solvers/coupled/storage.h"

#include <cstddef>

#include "numerics/physical_constants.h"

namespace pvstack {

template <int N>
StorageWork<N>::StorageWork(int n)
    : electron(n),
      hole(n),
      boundaryCarriers(n),
      trappedChargeSlopes(static_cast<std::size_t>(kTermSlopeCount) * n),
      neighbourChargeSlopes(6 * static_cast<std::size_t>(n)) {}

template <int N>
void storeTrappedChargeSlopes(StorageWork<N>& s, int i, const NodeTrapTerms& t) {
  for (int u = 0; u < kTermSlopeCount; ++u)
    s.trappedChargeSlopes[kTermSlopeCount * static_cast<std::size_t>(i) + u] =
        trappedChargeSlope(t, u);
}

template <int N>
void storeNeighbourChargeSlopes(StorageWork<N>& s, int i, const NodeTrapTerms& t,
                                const NeighbourLevelSlopes& levels) {
  const std::span<double> slopes(s.neighbourChargeSlopes.data() + 6 * static_cast<std::size_t>(i),
                                 6);
  slopes[0] = trappedChargeSlope(t, kPreviousE0);
  slopes[1] = neighbourChargeSlope(levels, kPreviousEfn);
  slopes[2] = neighbourChargeSlope(levels, kPreviousEfp);
  slopes[3] = trappedChargeSlope(t, kNextE0);
  slopes[4] = neighbourChargeSlope(levels, kNextEfn);
  slopes[5] = neighbourChargeSlope(levels, kNextEfp);
}

template <int N>
void assembleStorage(const Device& d, std::span<const double> iterate, const AssemblyWork& w,
                     StorageWork<N>& s) {
  constexpr double q = kElementaryChargeC;
  for (int i = 0; i < d.nodeCount; ++i) {
    if (w.opensLayer[i] != 0) {
      // The box's carriers and their slopes by every unknown of nodes i-1, i, i+1; nothing at
      // the node's own n/kT, p/kT.
      s.boundaryCarriers[i] = boundaryBoxCarriers(d, iterate, i);
      s.electron[i] = 0.0;
      s.hole[i] = 0.0;
      continue;
    }
    s.electron[i] = q * d.n[i] / d.kT;
    s.hole[i] = q * d.p[i] / d.kT;
  }
}

// Only three unknowns per node are assembled so far.
template struct StorageWork<3>;
template void storeTrappedChargeSlopes<3>(StorageWork<3>&, int, const NodeTrapTerms&);
template void storeNeighbourChargeSlopes<3>(StorageWork<3>&, int, const NodeTrapTerms&,
                                            const NeighbourLevelSlopes&);
template void assembleStorage<3>(const Device&, std::span<const double>, const AssemblyWork&,
                                 StorageWork<3>&);

}  // namespace pvstack
