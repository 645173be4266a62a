// SPDX-License-Identifier: MIT
#include "solvers/quasifermi/fixed_point_krylov.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace pvstack {
namespace {

constexpr int kCount = 40;
constexpr double kProbe = 1e-6;
constexpr double kForcing = 1e-3;

// The known fixed point of the test maps.
double fixedPoint(int i) { return 0.3 + 0.01 * i; }

double maxError(const std::vector<double>& x) {
  double largest = 0.0;
  for (int i = 0; i < kCount; ++i) largest = std::max(largest, std::fabs(x[i] - fixedPoint(i)));
  return largest;
}

// A linear pass G(x) = x* + A (x - x*) with A diagonal: one mode that oscillates and grows
// (-1.8, the plain pass diverges), one that contracts slowly (0.98), the rest contract fast
// (0.1). I - A has three distinct eigenvalues, so GMRES holds the exact step after three
// products, and one Newton step lands on x* (the map is linear, the differences are exact up to
// rounding).
TEST(FixedPointKrylov, OneNewtonStepSolvesALinearPassWithADivergingAndASlowMode) {
  const auto eigenvalue = [](int i) { return i == 5 ? -1.8 : (i == 17 ? 0.98 : 0.1); };
  const FixedPointMap pass = [&](std::span<const double> x, std::span<double> g) {
    for (int i = 0; i < kCount; ++i) g[i] = fixedPoint(i) + eigenvalue(i) * (x[i] - fixedPoint(i));
    return true;
  };
  std::vector<double> x(kCount);
  for (int i = 0; i < kCount; ++i) x[i] = fixedPoint(i) + 0.02 * std::sin(1.0 + i);
  FixedPointKrylovWork work(kCount);
  const NewtonKrylovResult r = newtonKrylovStep(pass, x, kCount, {kProbe, 1.0, kForcing}, work);
  EXPECT_EQ(r.outcome, NewtonKrylovOutcome::kDecreased);
  EXPECT_LT(maxError(x), 1e-9);
  EXPECT_LT(r.residual, 1e-9);
  // F(x), three products, the full step.
  EXPECT_EQ(r.passes, 5);
}

// A pass that over-responds as a Poisson step with frozen quasi-Fermi levels does at high
// injection, g = x* - a tanh((x - x*)/s), a = 2.5 s: the fixed point repels (slope -2.5) and the
// plain passes settle on the two-pass cycle x - x* = +-u, u = a tanh(u/s). Newton's steps go
// from that cycle to x* and converge quadratically.
TEST(FixedPointKrylov, NewtonStepsLeaveTheCycleOfAnOverRespondingPass) {
  constexpr double kScale = 0.026;
  const FixedPointMap pass = [&](std::span<const double> x, std::span<double> g) {
    for (int i = 0; i < kCount; ++i) {
      g[i] = fixedPoint(i) - 2.5 * kScale * std::tanh((x[i] - fixedPoint(i)) / kScale);
    }
    return true;
  };
  // The cycle's amplitude, by plain iteration of one component.
  double u = kScale;
  for (int k = 0; k < 200; ++k) u = 2.5 * kScale * std::tanh(u / kScale);
  std::vector<double> x(kCount), g(kCount);
  for (int i = 0; i < kCount; ++i) x[i] = fixedPoint(i) + (i % 2 == 0 ? u : -u);
  pass(x, g);
  EXPECT_NEAR(std::fabs(g[0] - fixedPoint(0)), u, 1e-12);

  FixedPointKrylovWork work(kCount);
  std::vector<double> errors;
  for (int step = 0; step < 12 && maxError(x) > 1e-12; ++step) {
    const NewtonKrylovResult r =
        newtonKrylovStep(pass, x, kCount, {kProbe, 2.0 * u, kForcing}, work);
    ASSERT_EQ(r.outcome, NewtonKrylovOutcome::kDecreased) << "step " << step;
    errors.push_back(maxError(x));
  }
  ASSERT_FALSE(errors.empty());
  EXPECT_LT(errors.back(), 1e-12);
  EXPECT_LE(errors.size(), 10u);
  // Quadratic at the end: an error of 1e-4 goes to well below 1e-6 in one step.
  for (std::size_t k = 1; k < errors.size(); ++k) {
    if (errors[k - 1] < 1e-4) {
      EXPECT_LT(errors[k], 100.0 * errors[k - 1] * errors[k - 1] / kScale) << "step " << k;
    }
  }
}

// A failed pass ends the step and leaves the start as it was, whichever pass fails: F(x) or a
// product (the step is not known), or every trial of the line search (no length lowered |F|).
TEST(FixedPointKrylov, AFailedPassLeavesTheStartUnchanged) {
  struct Case {
    int failFrom;  // the first call of the pass that fails
    NewtonKrylovOutcome outcome;
  };
  for (const Case c :
       {Case{1, NewtonKrylovOutcome::kPassFailed}, Case{2, NewtonKrylovOutcome::kPassFailed},
        Case{3, NewtonKrylovOutcome::kNoDecrease}}) {
    const int failFrom = c.failFrom;
    int calls = 0;
    const FixedPointMap pass = [&](std::span<const double> x, std::span<double> g) {
      ++calls;
      for (int i = 0; i < kCount; ++i) g[i] = fixedPoint(i) + 0.5 * (x[i] - fixedPoint(i));
      return calls < failFrom;
    };
    std::vector<double> x(kCount, 0.0);
    const std::vector<double> start = x;
    FixedPointKrylovWork work(kCount);
    const NewtonKrylovResult r = newtonKrylovStep(pass, x, kCount, {kProbe, 1.0, kForcing}, work);
    EXPECT_EQ(r.outcome, c.outcome) << "failing from call " << failFrom;
    EXPECT_EQ(x, start);
  }
}

}  // namespace
}  // namespace pvstack
