// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <vector>

#include "device/device.h"
#include "io/small_signal_request.h"
#include "physics/defect_states.h"
#include "physics/field_enhancement.h"
#include "smallsignal/complex_blocks.h"
#include "smallsignal/trap_kinetics.h"
#include "solvers/coupled/assembly.h"
#include "solvers/coupled/box_terms.h"
#include "solvers/coupled/storage.h"

// Small-signal admittance of a solved bias point.
//
// A voltage dV e^(i w t) on the contact at x = 0 moves the state by dx e^(i w t), with
//   (J + i w M) dx = -(dF/dV) dV,
// J the coupled Newton Jacobian at the bias point, M the charge the continuity rows store per
// unit volume (-q dn/dX in the electron row, +q dp/dX in the hole row, nothing in the Poisson
// and contact rows), and the trap states answering with their own time constants (see
// trap_kinetics.h). The terminal admittance Y = dJ/dV is the total current, electron + hole +
// displacement i w eps dE0/dx, which the discrete equations conserve from interval to interval:
// it is read on the interval with the fewest carriers (where the conduction terms cancel
// least), and its largest relative difference over all intervals is kept as a self-check.
//
// Field-enhanced capture (interior nodes above the field threshold) is linearised exactly: the
// Jacobian is assembled with the trap terms' exact slopes (TermSlopes::kExact), the trap states
// answer with their enhanced capture rates, and where their charge follows E0 of the
// neighbouring nodes (through the field) the coupling blocks take that response too.
//
// Current positive along +x and the voltage applied at x = 0, so a plain capacitor has
// Y = i w C with C > 0 whatever the cell's polarity.

namespace pvstack {

// Storage of one analysis on a device of n nodes, allocated once; every bias point and every
// frequency reuses it (the trap states' list grows to the largest point's size once).
struct SmallSignalWork {
  std::vector<double> iterate, residual, cn, cp;  // 3n, 3n, n, n
  std::vector<double> lower, diagonal, upper;     // 9n each: the Jacobian at the bias point
  AssemblyWork exponentials;
  DefectStateTable defects;
  // The storage term at the bias point (storage.h): the free carriers' q n/kT, q p/kT, a layer
  // boundary node's half-box carriers with their slopes by the unknowns of nodes i-1, i, i+1, and
  // the trapped charge's slopes (by the node's own unknowns and its neighbours' E0; at a layer
  // boundary node by all of the neighbours' unknowns) that the trap states share out.
  StorageWork<3> storage;
  std::vector<CurrentSlopes> slopes;          // per interval
  std::vector<double> permittivityOverWidth;  // eps/h per interval, F/cm^2
  std::vector<std::size_t> stateBegin;        // n+1 offsets into states
  std::vector<KineticState> states;
  // Per state: its quasi-static response to E0, Efn, Efp of node i-1 and of node i+1 (zero but
  // at a layer boundary node, whose half boxes' points see them; field-enhanced capture's
  // response to the neighbours' E0 is held there too, the state's dE0Next, dE0Prev left 0).
  std::vector<std::array<double, 6>> neighbourResponse;
  std::vector<ComplexBlock<3>> complexDiagonal;
  // The coupling blocks L_i, U_i at the frequency of the rows marked in complexRows (n flags):
  // a layer boundary node's (its storage and trap states reach the neighbours' unknowns) and a
  // node's whose trap states follow E0 of a neighbouring node (field-enhanced capture); the
  // other rows keep the real lower and upper.
  std::vector<ComplexBlock<3>> complexLower, complexUpper;
  std::vector<unsigned char> complexRows;
  std::vector<ComplexVector<3>> rhs, solution;
  std::vector<Complex> intervalCurrents;  // total current per interval, A/cm^2 per V
  std::vector<double> cumulativeTerms;    // running sum of the intervals' term sizes
  ComplexBlockWork<3> blocks;
  TrapResponse traps = TrapResponse::kKinetic;
  int readInterval = 0;
  explicit SmallSignalWork(int n);
};

// The admittance at one frequency.
struct Admittance {
  double frequencyHz = 0.0;
  double conductance = 0.0;  // Re Y, S/cm^2
  double capacitance = 0.0;  // Im Y / w, F/cm^2
  // max over intervals k of (|I_k - Y| - rounding) / |Y|, at least 0: the part of the
  // differences of the total current between intervals that the round-off of the terms of the
  // intervals from k to the read one cannot explain. 0 for a sound solve.
  double spread = 0.0;
  // S/cm^2: the part of Y the analysis does not resolve, spread |Y| (the differences between
  // intervals beyond round-off) plus the rounding of the read interval's own sum of terms. A G
  // or w C not above it is no measured value (a lossless capacitance's G, say).
  double resolution = 0.0;
};

// Linearises the shared-node device d at its solution (vacuumLevel, efn, efp, the reference
// solution of the last converged bias point, with its generation) for contact velocities s,
// with field-enhanced capture above d.fieldEnhancementThreshold as the coupled solver has it.
// Refreshes d's derived arrays at that state (the values the solve left).
void lineariseBiasPoint(Device& d, const ContactVelocities& s, TrapResponse traps,
                        SmallSignalWork& w);

// The admittance at frequency (Hz, > 0) of the point w was linearised at.
Admittance admittanceAt(const Device& d, SmallSignalWork& w, double frequencyHz);

}  // namespace pvstack
