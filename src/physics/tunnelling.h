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
// node in units of kT. The WKB exponent is kappa * integral sqrt(|E_edge(x) - E_k|) dx over the
// part of the spike between node k and its top: the height of the barrier above the carrier's
// energy E_k (below it, for holes) at every point of the path, for any shape of the spike
// (triangular, or parabolic beside a depleted layer). kappa = 2 sqrt(2 m*) / hbar, with m* the
// effective mass that gives the spike layer's effective density of states.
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
// S = sum_{j=c}^{a-1} (sqrt(E0_(j+1) - E0_c) + sqrt(E0_j - E0_c)) / 2 (x_(j+1) - x_j), the
// trapezoidal integral of the barrier's height above the electron's energy, and
// kappa = 4 sqrt(pi / kT) (Nc_a / 2)^(1/3). Exactly 0 when kappa S >= 400 or is NaN (a node of
// the path whose band edge lies below the electron's energy). O(a - c).
double tunnelTransmissionN(const Device& d, std::span<const double> e0, int a, int c);

// The same for a hole at the valence-band edge of node c below the dip whose bottom is node a,
// with Nv_a and the depths sqrt(E0_c - E0_j) of the valence band below the hole's energy.
double tunnelTransmissionP(const Device& d, std::span<const double> e0, int a, int c);

// The right-spike counterparts: the top is node t, the first node of the layer after an
// interface, and the carrier sits at the band edge of node j > t of that layer. For electrons
// S = sum_{m=t}^{j-1} (sqrt(E0_m - E0_j) + sqrt(E0_(m+1) - E0_j)) / 2 (x_(m+1) - x_m) with Nc_t,
// for holes the radicands E0_j - E0_m with Nv_t; 0 in the same cases as above. O(j - t).
double tunnelTransmissionRightN(const Device& d, std::span<const double> e0, int t, int j);
double tunnelTransmissionRightP(const Device& d, std::span<const double> e0, int t, int j);

// Fills tunnelFactorN and tunnelFactorP (entries 0..N-2) from the vacuum level e0 of the
// current iterate: every entry is 0 except those of interface nodes with a spike, which hold
// delta of their interface. Left-spike scans stop at the interface node before the previous one
// (node 0 for the first two interfaces); every scan stops where the band edge leaves the window
// or the transmission is exactly 0 (opaque, or the band edge no longer rises towards the top
// from the scanned node on). Each scanned node integrates its own path to the top, so a scan
// over L nodes costs O(L^2).
void computeTunnelFactors(Device& d, std::span<const double> e0);

}  // namespace pvstack
