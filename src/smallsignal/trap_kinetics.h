// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "io/layer.h"
#include "solvers/decoupled/defect_model.h"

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
  // Quasi-static change of the trapped electrons (cm^-3) per eV of E0, Efn and Efp of the node.
  double dE0 = 0.0;
  double dEfn = 0.0;
  double dEfp = 0.0;
};

// Local values of the node the states sit at.
struct KineticNode {
  double n = 0.0, p = 0.0;    // cm^-3
  double Nc = 0.0, Nv = 0.0;  // cm^-3
  double Eg = 0.0;            // eV
  double kT = 0.0;            // eV
  double vth = 0.0;           // cm/s
};

// The level of density Nt (cm^-3) with cross-sections sigmaN, sigmaP (cm^2) and emission
// densities n1, p1 (cm^-3) at the node.
KineticState singleLevelState(const KineticNode& node, double Nt, double sigmaN, double sigmaP,
                              double n1, double p1);

// Appends the charged states of layer at the node (entries of the coupled solver's table for
// the node's gap and kT) to out.
void appendKineticStates(const Layer& layer, const LayerStates& states, const KineticNode& node,
                         std::vector<KineticState>& out);

}  // namespace pvstack
