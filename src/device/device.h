// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <vector>

#include "io/layer.h"
#include "io/settings.h"

// The discretised device: mesh, per-node material values, the current and the reference
// solution, everything derived from them, contact values and solver settings.
//
// Energies are electron energies in eV with the equilibrium Fermi level at 0; the
// electrostatic unknown is the local vacuum level E0, with Ec = E0 - affinity and
// Ev = Ec - bandGap. Lengths in cm, densities in cm^-3, current densities in A/cm^2
// (positive along +x, from the front contact at x = 0 to the back contact).
//
// Node arrays hold nodeCount values; a quantity of the interval from node i to i+1
// (dx, jn, jp) is stored at index i.
//
// One record type serves two meshes:
//  - shared-node mesh (buildDevice): one node at each layer boundary, which carries the
//    material of the layer behind it in its arrays (its box spans both layers: the solvers
//    give each half box its own layer's values, see opensLayer and intervalEndMaterial);
//  - split-interface mesh (buildSplitDevice): every layer ends on a node of its own with
//    dx = 0 there, and the next layer starts on another node at the same position.

namespace pvstack {

struct Device {
  int nodeCount = 0;
  std::vector<double> x;   // cm, x[0] = 0
  std::vector<double> dx;  // cm, x[i+1] - x[i]; 0 at the last node and at split layer ends
  const std::vector<Layer>* layers = nullptr;  // not owned
  // Shared-node mesh only: for each layer but the last, the index of its last node before
  // the next layer's boundary node; the last entry is nodeCount.
  std::vector<int> layerEnd;
  // eV, the thermal energy k T of the run: every solver and kernel that is given the device
  // reads it here.
  double kT = 0.0;

  // Material values per node.
  std::vector<double> epsR, bandGap, affinity, nc, nv, muN, muP, donorDensity, acceptorDensity;
  std::vector<double> muN0, muP0;  // low-field mobilities (shared-node mesh only)
  std::vector<double> ni;          // cm^-3, intrinsic density

  // Solution and derived quantities.
  std::vector<double> eqVacuumLevel, vacuumLevel, efn, efp, ec, ev;
  std::vector<double> n, p;
  std::vector<double> donorLikeCharge, acceptorLikeCharge, dDonorLikeCharge, dAcceptorLikeCharge;
  std::vector<double> nt, pt, dNt, dPt;
  std::vector<double> jn, jp;  // A/cm^2, interval values
  // generation and recombination are the means over each node's box, the part of the device
  // nearer to the node than to its neighbours: (dx[i-1] + dx[i])/2 wide, dx/2 at the contacts.
  std::vector<double> generation, recombination, dRecombination;  // cm^-3 s^-1 (per eV)
  // Shared-node mesh, one entry per layer boundary k (between layers k and k+1, boundary node
  // layerEnd[k] + 1): the mean generation rate over the boundary node's half box in front of the
  // boundary (in layer k) and behind it (in layer k+1). The split-interface mesh gives each half
  // box a node of its own.
  std::vector<double> generationBefore, generationAfter;
  // Shared-node mesh, one entry per layer boundary k: the slopes (cm^-3 eV^-1) of the trapped
  // charge of the boundary node's box by E0 of node i-1 (before) and i+1 (after) at equilibrium,
  // which the half boxes' centres see; written with the trapped charge by the equilibrium solve.
  std::vector<double> eqChargeSlopeBefore, eqChargeSlopeAfter;
  std::vector<double> tunnelFactorN, tunnelFactorP;
  std::vector<double> field;  // V/cm
  std::vector<double> nEq, pEq;
  std::vector<double> refVacuumLevel, refEfn, refEfp;

  // Equilibrium carrier densities at the contacts: the boundary values of every bias point.
  double nLeft = 0.0, pLeft = 0.0, nRight = 0.0, pRight = 0.0;

  // Solver settings.
  SolverLimits limits;
  // V/cm, field above which trap capture is field-enhanced (io/settings.h).
  double fieldEnhancementThreshold = kFieldEnhancementThresholdVPerCm;
};

// Shared-node mesh: where a layer boundary node's half boxes take their free carriers, trapped
// charge and recombination: along the Scharfetter-Gummel profile of their intervals (kCentre:
// the free carriers at the half box's centre, the trap terms integrated along it by halfBoxRule;
// the coupled solver's discretisation and its equilibrium), or at the node itself in
// each half box's material (the discretisation the split-interface solvers' layer end nodes
// match, and the equilibrium they start from).
enum class HalfBoxSampling { kCentre, kNode };

// The quadrature of a half box's trap terms (trapped charge and recombination). Next to a band
// cliff the carriers the cliff drains rise linearly from the interface, p ~ p' x, and the
// occupancy of states that capture them deviates from its node value like delta/(delta + x),
// delta much thinner than the half box: its integral over the half box is delta ln(h/delta), which
// no fixed sampling point reproduces (one point leaves an error that follows delta ln(h/delta),
// an observed order near 1). With t the fraction of the interval from the node, the mean over
// the half box,
//   2 Int_0^(1/2) T(t) dt = 2 t_min T(0) + 2 Int_(ln t_min)^(ln 1/2) T(e^u) e^u du,
// takes the remainder [0, t_min] at the node and Gauss-Legendre points in u = ln t, which
// resolve such a layer at any delta/h from t_min up (1.2e-3 of the integral of delta/(delta + x)
// for delta/h from 1e-9 to 10, far below what the mesh error of the box terms leaves); the
// weights are scaled to sum to 1 exactly, so a term constant along the half box keeps its value.
// Point 0 is the node (t = 0). count is the number of points used.
inline constexpr double kHalfBoxQuadratureTMin = 1e-10;
inline constexpr int kHalfBoxPanelPoints = 12;
inline constexpr int kHalfBoxQuadraturePoints = 1 + kHalfBoxPanelPoints;
struct HalfBoxQuadrature {
  int count;
  std::array<double, kHalfBoxQuadraturePoints> t, weight;
};
const HalfBoxQuadrature& halfBoxQuadrature();

// The rule of the half boxes of layer boundary node i (opensLayer): the quadrature above where
// the carrier densities jump across the boundary (the two layers differ in affinity, gap, Nc or
// Nv: a band offset or a change of the densities of states, which can leave the node's densities
// on one side decades off those inside the half box), else the half box's centre alone (t = 1/4,
// weight 1): with the densities continuous across the boundary their profiles are smooth along
// the half box, whose centre is then second order, at a 13th of the cost (band tails make every
// point of a half box cost as much as a node).
const HalfBoxQuadrature& halfBoxRule(const Device& d, int i);

// Shared-node mesh: whether node i is a layer boundary node that is not a contact, i.e. the first
// node of a layer other than the front one (its box is cut by the boundary into two half boxes
// of different layers).
bool opensLayer(const Device& d, int i);

// Shared-node mesh: the node whose material values the far end of interval i (from node i to
// i+1) takes. Every interval lies wholly inside one layer, that of node i, so this is i+1 unless
// node i+1 opens the next layer, whose values it carries; then it is i.
int intervalEndMaterial(const Device& d, int i);

// Copies between a shared-node device S and a split-interface device T built from the same
// layers. Split node j corresponds to shared node j - k, k the number of layer boundaries
// passed; the boundary node of S corresponds to the next layer's first node of T, and the
// layer end node of T, at the same position, is handled as each copy says.

// Copies the contact densities and the solution (vacuumLevel, efn, efp; eqVacuumLevel takes
// the vacuum level) from S to T, then makes it T's reference solution. Both split nodes at a
// layer boundary take the values of the shared boundary node.
void copySharedToSplit(const Device& shared, Device& split);

// Copies the solution from T back to S (the layer end nodes of T are dropped), then makes
// it S's reference solution.
void copySplitToShared(const Device& split, Device& shared);

// Copies the generation rate from S to T; at a layer boundary the split layer end node takes the
// mean over the shared boundary node's half box in front of the boundary, the next layer's first
// node the mean over the half box behind it.
void copyGenerationToSplit(const Device& shared, Device& split);

// The interval from which the total current is read: the first from the middle of the device
// on whose next interval the total jp + jn agrees to within 1e-3 A/cm^2, or the last interval
// when none does. nodeCount >= 3.
int terminalCurrentInterval(int nodeCount, const std::vector<double>& jp,
                            const std::vector<double>& jn);

// Total current density (A/cm^2) of a solved state, jp + jn of terminalCurrentInterval. Where
// the current is many decades below the carriers' Scharfetter-Gummel terms this is their
// round-off; terminal_current.h reads it where it is well conditioned.
double terminalCurrent(int nodeCount, const std::vector<double>& jp, const std::vector<double>& jn);

}  // namespace pvstack
