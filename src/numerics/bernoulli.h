// SPDX-License-Identifier: MIT
#pragma once

// Exponential kernels of the Scharfetter-Gummel discretisation.

namespace pvstack {

// e^x, capped at 1e300 for x > 700 so that a runaway exponent stays finite.
// A NaN argument passes through to e^x (and so stays NaN).
double safeExp(double x);

// Bernoulli function B(x) = x / (e^x - 1), dimensionless; B(0) = 1.
// Series near the origin, closed form, and a form in e^-x for large x, so it
// never overflows for finite x: B(1000) = 0, B(-1000) = 1000.
double bernoulli(double x);

// d/dd [ln B(d/vt)] in 1/V, with vt the thermal voltage (V) and d a potential
// difference (V). Equals B'(r) / (vt B(r)) with r = d / vt; -1/(2 vt) at d = 0.
double bernoulliLogSlope(double vt, double d);

}  // namespace pvstack
