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

// One evaluation of B(x) that also serves the neighbouring quantities of an assembly loop:
// value is bernoulli(x) bit for bit, expX is e^x from the same evaluation (1 + x (e^x - 1)/x
// from the series near the origin, the closed form's e^x, or 1/e^-x for large x, infinite once
// e^-x underflows), and the log-slopes of B at x and at -x follow without a new exponential.
struct BernoulliEvaluation {
  double value = 0.0;
  double expX = 0.0;
  bool series = false;       // |x| below the series limit
  double seriesRatio = 0.0;  // series branch: ((e^x - 1)/x - 1)/x divided by (e^x - 1)/x
};
BernoulliEvaluation evaluateBernoulli(double x);

// bernoulliLogSlope(vt, x vt) and bernoulliLogSlope(vt, -x vt) from the evaluation at x. Near
// the origin both come from the series, free of the cancellation in 1 - e^-r; elsewhere from
// e^x, equal to the closed forms up to rounding.
double bernoulliLogSlopeAt(double vt, double x, const BernoulliEvaluation& b);
double bernoulliLogSlopeOpposite(double vt, double x, const BernoulliEvaluation& b);

// The factors of one Scharfetter-Gummel interval for both carriers: for the electron argument
// xn, B(xn), e^xn and the log-slope at xn; for the hole argument xp, B(xp), e^xp and the
// log-slope at -xp. Bit for bit the values of evaluateBernoulli, bernoulliLogSlopeAt and
// bernoulliLogSlopeOpposite; when both arguments lie near the origin (the common case away
// from junctions) the two series are summed side by side in one pair of vector lanes.
struct IntervalBernoulli {
  double bn, expN, gn;
  double bp, expP, gp;
};
IntervalBernoulli evaluateIntervalBernoulli(double vt, double xn, double xp);

}  // namespace pvstack
