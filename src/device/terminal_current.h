// SPDX-License-Identifier: MIT
#pragma once

#include "device/device.h"

// The terminal current of a solved state, read where it is well conditioned.
//
// The total current jn_k + jp_k is the same on every interval k of a converged state, but each
// interval current is a Scharfetter-Gummel difference of terms ~ q mu n kT/h: where a carrier is
// plentiful its terms exceed a small current by many decades, and the interval current is then
// their round-off. Summing the interior box balances (jn_i - jn_(i-1) = q (R_i - G_i) w_i, and
// the opposite for holes, w_i the width of node i's box) gives two readings free of that
// cancellation:
//   front-electron form:  J = jn_0 + jp_(N-2) + q sum_i (R_i - G_i) w_i
//   front-hole form:      J = jp_0 + jn_(N-2) - q sum_i (R_i - G_i) w_i
// each built from the two contact intervals' currents of the carriers that are scarce there
// (in one form or the other) and the recombination and generation of the interior boxes.
// Only the interior balances enter, so the readings hold whatever the contact rows are.

namespace pvstack {

// A reading of the terminal current and the round-off it may carry (both A/cm^2).
struct CurrentReading {
  double value = 0.0;
  double rounding = 0.0;
};

// Width (cm) of the finite-volume box of node i, the part of the device nearer to node i than to
// its neighbours: (dx[i-1] + dx[i])/2 inside, dx[0]/2 and dx[N-2]/2 at the contacts, one half
// interval at a split layer end (where one of the two widths is 0).
double boxWidth(const Device& d, int i);

// q sum over the interior nodes 1..N-2 of (recombination - generation) times the box width
// (A/cm^2), from the device's recombination and generation arrays (box means). rounding bounds
// what the rates' own round-off (the np - ni^2 of every mechanism included) may add.
CurrentReading interiorRateIntegral(const Device& d);

// The front-electron (frontElectrons true) or front-hole form above, with its rounding.
CurrentReading contactRateReading(const Device& d, bool frontElectrons);

// The interval reading of terminalCurrent(nodeCount, jp, jn), with the round-off of the interval
// it reads.
CurrentReading intervalReading(const Device& d);

// Total current density (A/cm^2, positive along +x) of a solved state of d (either mesh): the
// interval reading where its round-off is below kAccurateReadingFraction of its value,
// else the reading of least round-off among it and the two forms above. A reading no larger
// than its own round-off is 0 (a state in thermal equilibrium reads 0). nodeCount >= 3.
double terminalCurrent(const Device& d);

// Relative round-off below which the interval reading is kept. The roundings are bounds, about a
// thousand times the round-off seen in practice (the steps of a current read through it), so the
// kept readings are good to about 1e-9 of their value.
inline constexpr double kAccurateReadingFraction = 1e-6;

}  // namespace pvstack
