// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <vector>

#include "io/layer.h"
#include "physics/defect_states.h"
#include "physics/trap_terms.h"

// How the charged trap states of one node follow a small signal.
//
// A state of density Nt at a single energy traps electrons at the net rate
// Un = vth cn (n (Nt - nt) - n1 nt) and releases them to the valence band at
// Up = vth cp (p nt - p1 (Nt - nt)), so d nt/dt = Un - Up. Linearised at a steady state
// (Un = Up = R) and driven at angular frequency w:
//   d nt   = d nt_qs / (1 + i w tau),  1/tau = vth (cn (n + n1) + cp (p + p1)),
//   d Un   = d R_qs + phi_n (i w / (1 + i w tau)) d nt_qs,
//   d Up   = d R_qs - phi_p (i w / (1 + i w tau)) d nt_qs,
// with phi_n = vth tau cn (n + n1), phi_p = 1 - phi_n, and d nt_qs, d R_qs the quasi-static
// (steady-state) changes the Newton Jacobian already holds. The two rates differ by exactly the
// storage current i w d nt, so the total current stays conserved at every frequency.
//
// Field-enhanced capture (interior nodes above the field threshold): cn and cp are the
// cross-sections times (1 + Gamma) of the coupled solver, in tau and phi_n as in the rates, and
// they move with the node's unknowns and E0 of both neighbours. The linearisation above holds
// unchanged (the rates' changes at fixed nt, whatever drives them, add to d R_qs and d nt_qs);
// d nt_qs gains dnt/dcn dcn + dnt/dcp dcp, with dnt/dcn = Nt (n (1 - f) - n1 f)/D and
// dnt/dcp = Nt (p1 (1 - f) - p f)/D.
//
// Distributed states (uniform and Gaussian bands, tails, midgap states) are cut into sub-levels
// no wider than kT/3 (midpoint rule, at most kMaxSubLevels per band): their time constants vary
// across a band. Only states that carry charge (donor-like or acceptor-like) are listed; a state
// of another charge type recombines quasi-statically.

namespace pvstack {

inline constexpr int kMaxSubLevels = 96;

// One trapping level of a node in the small-signal sense.
struct KineticState {
  double tau = 0.0;   // s, response time
  double phiN = 0.0;  // share of 1/tau due to the conduction band, phi_n
  // Quasi-static change of the trapped electrons (cm^-3) per eV of E0, Efn and Efp of the node
  // and of E0 of the next and the previous node (field-enhanced capture only).
  double dE0 = 0.0;
  double dEfn = 0.0;
  double dEfp = 0.0;
  double dE0Next = 0.0;
  double dE0Prev = 0.0;
};

// Local values of the node the states sit at. The field terms (hs > 0: an interior node with
// field-enhanced capture in force) are those the coupled solver's trap terms read.
struct KineticNode {
  double n = 0.0, p = 0.0;                // cm^-3
  double Nc = 0.0, Nv = 0.0;              // cm^-3
  double Eg = 0.0;                        // eV
  double kT = 0.0;                        // eV
  double vth = 0.0;                       // cm/s
  double e0 = 0.0, efn = 0.0, efp = 0.0;  // eV, the node's unknowns
  double affinity = 0.0;                  // eV
  double field = 0.0;                     // V/cm
  double hs = 0.0;                        // cm, h_(i-1) + h_i; 0: no field enhancement
  double threshold = 0.0;                 // V/cm, field above which capture is enhanced
  // The capture coefficients keep their field-enhanced values but not their slopes: the states'
  // slopes then run through n and p alone (a layer boundary half box's point, whose carriers
  // follow other unknowns than the capture's, see appendHalfBoxStates).
  bool captureSlopesOff = false;
};

// Capture coefficients (cm^2) of a level and their slopes with respect to (E0, Efn, Efp, E0 next,
// E0 previous), in the order of the coupled solver's trap terms (kUnknownE0 .. kPreviousE0).
struct KineticCapture {
  double cn = 0.0;
  double cp = 0.0;
  std::array<double, kTermSlopeCount> dcn{};
  std::array<double, kTermSlopeCount> dcp{};
};

// The capture of a state at depth (eV below Ec) with cross-sections sigmaN, sigmaP (cm^2) at the
// node: sigma (1 + Gamma) where the node's field enhances it (applyFieldEnhancement), else the
// cross-sections with no slopes.
KineticCapture kineticCapture(const KineticNode& node, double sigmaN, double sigmaP, double depth);

// The level of density Nt (cm^-3) with capture c and emission densities n1, p1 (cm^-3) at the
// node.
KineticState singleLevelState(const KineticNode& node, double Nt, const KineticCapture& c,
                              double n1, double p1);
// The same with fixed cross-sections sigmaN, sigmaP (cm^2).
KineticState singleLevelState(const KineticNode& node, double Nt, double sigmaN, double sigmaP,
                              double n1, double p1);

// Appends the charged states of layer at the node (entries of the coupled solver's table for
// the node's gap and kT) to out, each with the capture the coupled solver gives it there: a
// single level at its depth, a band (uniform, Gaussian bin, tail slice, midgap range) at its
// centre depth for all its sub-levels.
void appendKineticStates(const Layer& layer, const LayerStates& states, const KineticNode& node,
                         std::vector<KineticState>& out);

}  // namespace pvstack
