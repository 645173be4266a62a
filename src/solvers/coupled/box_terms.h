// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "device/device.h"
#include "physics/defect_states.h"
#include "physics/trap_terms.h"

// The coupled solver's trap terms over its iterate: the node physics of physics/trap_terms.h
// applied node after node to the boxes of the shared-node mesh. Reads the coupled iterate
// layout, three values per node (E0, Efn, Efp). A layer boundary node's box is cut into two
// half boxes, each integrated in its own layer's material along its interval's
// Scharfetter-Gummel profile.
//
// A node's terms are formed one node at a time (CoupledTrapTermSweep): their values go into the
// Device's arrays, their slopes come back in a record the assembly uses for that node's block
// row and then forgets, so no derivative is stored per node.

namespace pvstack {

// Box integrals at a layer boundary node i of the shared-node mesh: the node's box is cut by the
// boundary into a half box in front of it (dx[i-1]/2 wide, in the previous layer, whose material
// node i-1 carries) and one behind it (dx[i]/2, in the node's own layer). A box term is the
// width-weighted mean of the two halves' values, each half taking its own layer's material: the
// free carriers at its centre (halfBoxCentre), the trap terms integrated along it
// (halfBoxRule); the weights are these.
double frontHalfBoxWeight(const Device& d, int i);
double backHalfBoxWeight(const Device& d, int i);

// The free carriers at a point of a half box of the layer boundary node i, the fraction t of
// the interval from node i towards its neighbour j (i-1 for the half box in front of the
// boundary, i+1 for the one behind it; 0 <= t <= 1/2): the Scharfetter-Gummel profile of that
// interval, whose ends both take the interval's material (that of min(i, j)). With the vacuum
// level linear along the interval and the current constant, the Slotboom variable exp(Efn/kT)
// follows exp(Ec/kT):
//   n(t) = W(d, t) n_i + (1 - W(d, t)) n_j,  W(d, t) = (e^((1-t) d) - 1)/(e^d - 1),
//   d = (Ec_j - Ec_i)/kT,
// and p(t) the same with -d, the densities n_i, n_j, p_i, p_j at both nodes' unknowns in that
// material. At the boundary the node's own densities on the far side of a band offset can be
// many decades off those of the half box (a valence cliff takes the holes there to nothing).
// Slopes by (E0, Efn, Efp) of node i and of node j.
struct HalfBoxCentre {
  double n, p;                                     // cm^-3
  std::array<double, 3> dnNode, dpNode;            // cm^-3 eV^-1
  std::array<double, 3> dnNeighbour, dpNeighbour;  // cm^-3 eV^-1
};
HalfBoxCentre halfBoxPoint(const Device& d, std::span<const double> iterate, int i, int j,
                           double t);
// The point at the half box's centre, t = 1/4, where the box's free carriers are taken (their
// profile is smooth across the half box, so the centre makes their integral second order).
HalfBoxCentre halfBoxCentre(const Device& d, std::span<const double> iterate, int i, int j);

// The weights of the profile above at d and t (0 <= t <= 1): near = W(d, t) of node i's density,
// far = 1 - near = W(-d, 1 - t) of node j's (each formed on its own, so neither loses digits
// where the other is near 1), and dNear = dW/dd; W(0, t) = 1 - t.
struct ProfileWeights {
  double near, far, dNear;
};
ProfileWeights profileWeights(double d, double t);

// At a layer boundary node, the slopes of its box terms (those of NodeTrapTerms) with respect
// to the quasi-Fermi levels of the two neighbours, which its half boxes' centres see (in this
// order: Efn, Efp of node i-1, Efn, Efp of node i+1).
inline constexpr int kPreviousEfn = 0;
inline constexpr int kPreviousEfp = 1;
inline constexpr int kNextEfn = 2;
inline constexpr int kNextEfp = 3;
struct NeighbourLevelSlopes {
  std::array<double, 4> nt{}, pt{}, donorLike{}, acceptorLike{}, rate{};
};

// The slope of the trapped charge Q = donorLike - acceptorLike + pt - nt by neighbour level k.
inline double neighbourChargeSlope(const NeighbourLevelSlopes& s, int k) {
  return s.donorLike[k] - s.acceptorLike[k] + s.pt[k] - s.nt[k];
}

// Free carriers at node i's unknowns (iterate, 3 values per node) in the material of node
// `material`: Nc exp((Efn - Ec)/kT) and Nv exp((Ev - Efp)/kT) with that node's affinity, gap and
// effective densities (guarded exponentials, as the densities of the assembly).
struct HalfBoxCarriers {
  double n, p;  // cm^-3
};
HalfBoxCarriers carriersInMaterialOf(const Device& d, int material, std::span<const double> iterate,
                                     int i);

// The mean free carriers of node i's box: d.n[i], d.p[i] (the node's own, as the assembly left
// them), or at a layer boundary node (opensLayer) the width-weighted mean of its two half boxes'
// centres (halfBoxCentre), each in its own layer's material.
HalfBoxCarriers boxCarriers(const Device& d, std::span<const double> iterate, int i,
                            bool opensLayer, HalfBoxSampling sampling = HalfBoxSampling::kCentre);

// The mean free carriers of a layer boundary node's box (as boxCarriers) with their slopes by
// (E0, Efn, Efp) of node i-1 (index 0), i (1) and i+1 (2).
struct BoundaryBoxCarriers {
  HalfBoxCarriers mean;
  std::array<std::array<double, 3>, 3> dn, dp;  // cm^-3 eV^-1
};
BoundaryBoxCarriers boundaryBoxCarriers(const Device& d, std::span<const double> iterate, int i);

// Whether a node's slopes are formed along with its values (kFormed: the Newton Jacobian's, whose
// band integrals follow field-enhanced capture through A = cn n + cp p only; kExact: also
// through the capture coefficients inside the band integrals' emission terms, the exact
// linearisation the small-signal analysis needs) or only the values (kSkipped: the state of an
// accepted point, which no Jacobian follows). The values are the same in all three, bit for
// bit, and without field-enhanced bands so are the slopes of kFormed and kExact.
enum class TermSlopes { kFormed, kExact, kSkipped };

// Forms the trap terms of a shared-node device at the iterate (3 values per node: E0, Efn, Efp)
// with densities n, p, node after node: at(i) stores donorDensity, acceptorDensity,
// donorLikeCharge, acceptorLikeCharge, nt, pt and recombination of node i in the device and
// returns the node's record (with TermSlopes::kSkipped only its values are meaningful). At a
// layer boundary node (not a contact) the record and the stored values are the box means of the
// two half boxes (frontHalfBoxWeight), donorDensity and acceptorDensity included, each half the
// rule of its terms along its interval's profile (halfBoxRule), so its slopes reach
// both neighbours' unknowns; those
// by their quasi-Fermi levels come in neighbourLevelSlopes. Nodes
// must be asked for in order 0, 1, .., count-1. Field-enhanced capture applies at
// interior nodes unless fieldTermsOff; it reads the Device's field array. The table's entries
// are prepared here with buildCoupledLayerStates for d's layers and kT if need be.
class CoupledTrapTermSweep {
 public:
  CoupledTrapTermSweep(Device& d, std::span<const double> iterate, std::span<const double> n,
                       std::span<const double> p, int count, bool fieldTermsOff,
                       DefectStateTable& table, TermSlopes slopes,
                       HalfBoxSampling sampling = HalfBoxSampling::kCentre);
  NodeTrapTerms at(int i);
  // After at(i) of a layer boundary node (not a contact): the slopes of its terms by the
  // neighbours' quasi-Fermi levels, formed with its slopes (zero when they are skipped).
  const NeighbourLevelSlopes& neighbourLevelSlopes() const { return neighbourSlopes_; }

 private:
  void advance(int i);
  Device& d_;
  std::span<const double> iterate_, n_, p_;
  int count_;
  bool fieldTermsOff_;
  double vth_;
  DefectStateTable& table_;
  TermSlopes slopes_;
  HalfBoxSampling sampling_;
  std::size_t layer_ = 0;
  int next_ = 0;
  bool boundaryNode_ = false;  // the next node opens a layer and is not the last node
  NeighbourLevelSlopes neighbourSlopes_;
};

// The values of every node 0..count-1 (as CoupledTrapTermSweep stores them), with the entries
// of table, or of a table of its own.
void computeCoupledTrapTerms(Device& d, std::span<const double> iterate, std::span<const double> n,
                             std::span<const double> p, int count, bool fieldTermsOff,
                             DefectStateTable& table);
void computeCoupledTrapTerms(Device& d, std::span<const double> iterate, std::span<const double> n,
                             std::span<const double> p, int count, bool fieldTermsOff);

}  // namespace pvstack
