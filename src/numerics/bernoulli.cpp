// SPDX-License-Identifier: MIT
#include "numerics/bernoulli.h"

#include <cmath>

namespace pvstack {

namespace {

// Above this exponent e^x is close to overflow (e^709.78 = DBL_MAX); a runaway Newton
// iterate is capped at kSafeExpCap instead of becoming an infinity.
constexpr double kSafeExpArgumentLimit = 700.0;
constexpr double kSafeExpCap = 1e300;

// Below this |x|, e^x - 1 cancels badly (relative error eps/|x|), so B(x) comes from the
// series of (e^x - 1)/x; from here on the closed form is good to about 1e-14.
constexpr double kBernoulliSeriesLimit = 0.01;

// From here on B(x) is written in e^-x, so that e^x is never formed for large x and
// B stays finite (it underflows to 0) instead of becoming inf/inf.
constexpr double kBernoulliLargeArgument = 40.0;

// Below this |d| (V) the closed form for B'/B loses digits to the cancellation in
// 1 - e^-r, so the series in r is used; the test is on the potential difference itself.
constexpr double kLogSlopeSeriesLimitV = 1e-6;

// At and below this r the closed form is rewritten in e^r, so that e^-r (which overflows
// for r < -709) is never formed.
constexpr double kLogSlopeLargeNegative = -40.0;

// A pair of doubles in the lanes of one vector register; arithmetic on it is lane by lane.
using Pair = double __attribute__((vector_size(16)));

// The two series of B near the origin, for one argument (double) or two side by side (Pair):
// s = (e^x - 1)/x = sum_{k=0..8} x^k / (k+1)!, summed from the constant term upwards, and
// t = (s - 1)/x = sum_{k=0..7} x^k / (k+2)!, without the cancellation of s - 1.
template <typename T>
struct SeriesSums {
  T s;
  T t;
};

template <typename T>
SeriesSums<T> seriesSums(T x) {
  const T x2 = x * x;
  const T x3 = x2 * x;
  const T x4 = x3 * x;
  const T x5 = x4 * x;
  const T x6 = x5 * x;
  const T x7 = x6 * x;
  const T x8 = x7 * x;
  return SeriesSums<T>{1.0 + x * 0.5 + x2 / 6.0 + x3 / 24.0 + x4 / 120.0 + x5 / 720.0 +
                           x6 / 5040.0 + x7 / 40320.0 + x8 / 362880.0,
                       0.5 + x * (1.0 / 6.0) + x2 * (1.0 / 24.0) + x3 * (1.0 / 120.0) +
                           x4 * (1.0 / 720.0) + x5 * (1.0 / 5040.0) + x6 * (1.0 / 40320.0) +
                           x7 * (1.0 / 362880.0)};
}

}  // namespace

double safeExp(double x) {
  if (x > kSafeExpArgumentLimit) return kSafeExpCap;
  return std::exp(x);
}

double bernoulli(double x) { return evaluateBernoulli(x).value; }

BernoulliEvaluation evaluateBernoulli(double x) {
  BernoulliEvaluation b;
  if (std::abs(x) < kBernoulliSeriesLimit) {
    const auto [s, t] = seriesSums(x);
    b.series = true;
    b.expX = 1.0 + x * s;
    b.value = 1.0 / s;
    b.seriesRatio = t * b.value;
    return b;
  }
  if (x < kBernoulliLargeArgument) {
    // For large negative x, e^x underflows to 0 and this gives -x without a branch.
    b.expX = std::exp(x);
    b.value = x / (b.expX - 1.0);
    return b;
  }
  const double t = std::exp(-x);
  b.expX = 1.0 / t;
  b.value = x * t / (1.0 - t);
  return b;
}

double bernoulliLogSlope(double vt, double d) {
  const double r = d / vt;
  const double invVt = 1.0 / vt;
  if (std::abs(d) < kLogSlopeSeriesLimitV) {
    // 1/r - 1/(1 - e^-r) = -1/2 - r/12 + r^3/720 - r^5/30240 + r^7/1209600 - r^9/47900160.
    const double r2 = r * r;
    const double r3 = r2 * r;
    const double r5 = r3 * r2;
    const double r7 = r5 * r2;
    const double r9 = r7 * r2;
    const double p = -0.5 - r / 12.0 + r3 / 720.0 - r5 / 30240.0 + r7 / 1209600.0 - r9 / 47900160.0;
    return invVt * p;
  }
  if (r > kLogSlopeLargeNegative) {
    return invVt * (1.0 / r - 1.0 / (1.0 - std::exp(-r)));
  }
  const double er = std::exp(r);
  return invVt * (1.0 / r - er / (er - 1.0));
}

// With s = (e^x - 1)/x and t = (s - 1)/x: B'(x)/B(x) = 1/x - e^x/(e^x - 1) = t/s - 1, and at
// -x, 1/(-x) - 1/(1 - e^x) = -t/s.
double bernoulliLogSlopeAt(double vt, double x, const BernoulliEvaluation& b) {
  const double invVt = 1.0 / vt;
  if (b.series) return invVt * (b.seriesRatio - 1.0);
  if (x > kLogSlopeLargeNegative) return invVt * (1.0 / x - 1.0 / (1.0 - 1.0 / b.expX));
  return invVt * (1.0 / x - b.expX / (b.expX - 1.0));
}

double bernoulliLogSlopeOpposite(double vt, double x, const BernoulliEvaluation& b) {
  const double invVt = 1.0 / vt;
  if (b.series) return -invVt * b.seriesRatio;
  const double r = -x;
  if (r > kLogSlopeLargeNegative) return invVt * (1.0 / r - 1.0 / (1.0 - b.expX));
  const double er = 1.0 / b.expX;
  return invVt * (1.0 / r - er / (er - 1.0));
}

IntervalBernoulli evaluateIntervalBernoulli(double vt, double xn, double xp) {
  if (!(std::abs(xn) < kBernoulliSeriesLimit && std::abs(xp) < kBernoulliSeriesLimit)) {
    const BernoulliEvaluation n = evaluateBernoulli(xn);
    const BernoulliEvaluation p = evaluateBernoulli(xp);
    return IntervalBernoulli{n.value, n.expX, bernoulliLogSlopeAt(vt, xn, n),
                             p.value, p.expX, bernoulliLogSlopeOpposite(vt, xp, p)};
  }
  // The series of evaluateBernoulli, term by term in the same order, one lane per carrier.
  const Pair x = {xn, xp};
  const auto [s, t] = seriesSums(x);
  const Pair expX = 1.0 + x * s;
  const Pair value = 1.0 / s;
  const Pair ratio = t * value;
  const double invVt = 1.0 / vt;
  return IntervalBernoulli{value[0], expX[0], invVt * (ratio[0] - 1.0),
                           value[1], expX[1], -invVt * ratio[1]};
}

}  // namespace pvstack
