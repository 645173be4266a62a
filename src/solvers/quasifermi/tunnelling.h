// SPDX-License-Identifier: MIT
#pragma once

#include <span>

#include "device/device.h"

// Thermionic-field emission at the heterointerfaces of the split-interface mesh.
//
// Where band bending next to a band offset forms a thin spike, carriers with energies below
// its top cross it partly by tunnelling. For every interface the factor delta expresses that
// tunnelling current in units of the thermionic current over the top of the spike, and the
// interface currents of the continuity steps are multiplied by (1 + delta):
//
//   delta = sum over the mesh nodes k of the spike whose band edge E_k lies inside the energy
//           window (bottom of the barrier .. top) of
//           T(E_k) * exp(|top - E_k| / kT) * |E_(k+1) - E_k| / kT,
//
// a discretised thermionic-field emission integral: the WKB transmission T at the energy of
// node k, the population there relative to the top, and the energy step to the neighbouring
// node in units of kT. The WKB exponent is kappa * integral sqrt(|top - E_edge(x)|) dx over the
// part of the spike between node k and its top, with kappa = 2 sqrt(2 m*) / hbar and m* the
// effective mass that gives the spike layer's effective density of states. For a spike of
// constant field (triangular) this is the exact WKB exponent, integral sqrt(E_edge(x) - E) dx.
//
// An interface is a node I <= N-2 with dx[I] = 0 (the last node of one layer); node I+1, at the
// same position, starts the next layer. Electrons meet a spike of the conduction band, holes a
// dip of the valence band; each carrier has two cases:
//   left spike:  the band bends towards the interface inside the layer before it, which has the
//                higher barrier edge; the scan walks from node I-1 towards the front;
//   right spike: the layer after the interface has the higher barrier edge and the band bends
//                away from the interface inside it; the scan walks from node I+2 towards the back.

namespace pvstack {

// WKB transmission of an electron at the conduction-band edge of node c through the spike whose
// top is node a (c < a, both in the spike's layer): exp(-kappa S) with
// S = sum_{j=c}^{a-1} (sqrt(E0_a - E0_(j+1)) + sqrt(E0_a - E0_j)) / 2 (x_(j+1) - x_j) and
// kappa = 4 sqrt(pi / kT) (Nc_a / 2)^(1/3). Exactly 0 when kappa S >= 400 or is NaN (a
// negative radicand).
double tunnelTransmissionN(const Device& d, std::span<const double> e0, int a, int c, double kT);

// The same for a hole at the valence-band edge of node c below the dip whose bottom is node a,
// with Nv_a and sqrt(E0_j - E0_a).
double tunnelTransmissionP(const Device& d, std::span<const double> e0, int a, int c, double kT);

// The right-spike counterparts: the top is node t, the first node of the layer after an
// interface, and the carrier sits at the band edge of node j > t of that layer. The mirror
// images of the two above: for electrons S = sum_{m=t}^{j-1} (sqrt(E0_t - E0_(m+1)) +
// sqrt(E0_t - E0_m)) / 2 (x_(m+1) - x_m) with Nc_t, for holes the radicands E0_m - E0_t with Nv_t.
double tunnelTransmissionRightN(const Device& d, std::span<const double> e0, int t, int j,
                                double kT);
double tunnelTransmissionRightP(const Device& d, std::span<const double> e0, int t, int j,
                                double kT);

// Fills tunnelFactorN and tunnelFactorP (entries 0..N-2) from the vacuum level e0 of the
// current iterate: every entry is 0 except those of interface nodes with a spike, which hold
// delta of their interface. Left-spike scans stop at the interface node before the previous one
// (node 0 for the first two interfaces); every scan stops where the band edge leaves the window
// or the transmission is exactly 0.
void computeTunnelFactors(Device& d, std::span<const double> e0, double kT);

}  // namespace pvstack
