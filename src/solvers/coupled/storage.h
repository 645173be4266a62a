// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <vector>

#include "device/device.h"
#include "solvers/coupled/assembly.h"
#include "solvers/coupled/box_terms.h"
#include "solvers/coupled/node_layout.h"

// The charge each node's box stores and its slopes by the unknowns: the storage term M beside
// the residual, which a small-signal analysis adds as i w M and a time step as (alpha/dt) M. It
// is the charge the residual's Poisson row holds, split by carrier.
//
// Free carriers: the electron row stores -q n of the box, the hole row +q p. In a box within one
// layer n and p are the node's own densities, n = Nc exp((Efn - Ec)/kT), p = Nv exp((Ev - Efp)/kT)
// with Ec = E0 - chi, so
//   M(electrons, E0) = q n/kT,  M(electrons, Efn) = -q n/kT,
//   M(holes, E0)     = q p/kT,  M(holes, Efp)     = -q p/kT,
// kept as the two numbers q n/kT and q p/kT. A layer boundary node's box holds the mean of its
// half boxes' centres (boundaryBoxCarriers), which move with every unknown of nodes i-1, i and
// i+1: there M(electrons, .) = -q dn and M(holes, .) = +q dp, kept as the carriers' slopes.
//
// Trapped charge: Q = donorLike - acceptorLike + pt - nt of the box, with its slopes by the
// node's E0, Efn, Efp and the neighbours' E0 (kUnknownE0 .. kPreviousE0, the ones Poisson's row
// holds) and, at a layer boundary node, by the neighbours' quasi-Fermi levels; the analysis
// shares them out over the trap states by their response times.

namespace pvstack {

template <int N>
struct StorageWork {
  // Per node, C cm^-3 eV^-1: q n/kT and q p/kT; 0 at a layer boundary node.
  std::vector<double> electron, hole;
  // Per node; formed at the layer boundary nodes only (AssemblyWork::opensLayer).
  std::vector<BoundaryBoxCarriers> boundaryCarriers;
  // kTermSlopeCount per node, cm^-3 eV^-1: dQ by E0, Efn, Efp of the node and E0 of the next and
  // the previous node.
  std::vector<double> trappedChargeSlopes;
  // 6 per node, cm^-3 eV^-1: at a layer boundary node dQ by E0, Efn, Efp of node i-1, then of
  // node i+1 (the E0 slopes those of trappedChargeSlopes' kPreviousE0 and kNextE0); the other
  // nodes' entries are left as they are.
  std::vector<double> neighbourChargeSlopes;
  explicit StorageWork(int n);
};

// Node i's trapped-charge slopes from its trap terms t, as the assembly forms them.
template <int N>
void storeTrappedChargeSlopes(StorageWork<N>& s, int i, const NodeTrapTerms& t);

// A layer boundary node's slopes of the trapped charge by the unknowns of its neighbours, from
// its trap terms t and their slopes by the neighbours' quasi-Fermi levels.
template <int N>
void storeNeighbourChargeSlopes(StorageWork<N>& s, int i, const NodeTrapTerms& t,
                                const NeighbourLevelSlopes& levels);

// The free carriers' part of s for the nodes 0..d.nodeCount-1 at the iterate (N values per
// node), from the densities d.n, d.p an assembly at the same iterate left; w's mesh factors
// must be those of d (formMeshFactors).
template <int N>
void assembleStorage(const Device& d, std::span<const double> iterate, const AssemblyWork& w,
                     StorageWork<N>& s);

}  // namespace pvstack
