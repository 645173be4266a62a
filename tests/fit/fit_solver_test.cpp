// SPDX-License-Identifier: MIT
// The solver and the covariance on models whose answers are known independently: a straight
// line (least squares in closed form), an exponential decay started a factor 10 away, models
// that leave a parameter undetermined, and an optimum beyond a bound.
#include "fit/fit_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace pvstack {
namespace {

// The fit stops when the cost changes by less than 1e-4 of itself: with 20 points the values are
// then within about sqrt(2e-4 * 18) = 0.06 of their errors of the optimum, and the errors within
// 1e-3 of the closed form.
constexpr double kValueInErrors = 0.1;
constexpr double kCovarianceRel = 1e-3;
constexpr double kSigmas = 3.0;

using Model = std::function<double(const std::vector<double>&, double)>;

// Residuals model(p, x_i) - y_i for every point of a batch.
BatchEvaluator evaluatorOf(const Model& model, const std::vector<double>& x,
                           const std::vector<double>& y, std::vector<std::size_t>* batches) {
  return [=](const std::vector<std::vector<double>>& points) {
    if (batches != nullptr) batches->push_back(points.size());
    std::vector<std::vector<double>> out;
    for (const std::vector<double>& p : points) {
      std::vector<double> r(x.size());
      for (std::size_t i = 0; i < x.size(); ++i) r[i] = model(p, x[i]) - y[i];
      out.push_back(r);
    }
    return out;
  };
}

struct Data {
  std::vector<double> x, y;
};

Data noisy(const Model& model, const std::vector<double>& truth, std::size_t n, double sigma,
           unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<double> noise(0.0, sigma);
  Data d;
  for (std::size_t i = 0; i < n; ++i) {
    d.x.push_back(0.25 * static_cast<double>(i));
    d.y.push_back(model(truth, d.x.back()) + noise(random));
  }
  return d;
}

FitParameter linear(const char* key, double start, double lower, double upper) {
  return {key, start, lower, upper, ParameterScale::kLinear, 0.01};
}

FitParameter logarithmic(const char* key, double start, double lower, double upper) {
  return {key, start, lower, upper, ParameterScale::kLog, 0.01};
}

TEST(FitSolver, StraightLineGivesTheLeastSquaresValuesErrorsAndCorrelation) {
  const Model line = [](const std::vector<double>& p, double x) { return p[0] + p[1] * x; };
  const Data d = noisy(line, {1.5, -0.7}, 20, 0.1, 7);
  std::vector<std::size_t> batches;
  const FitOutcome out = fitParameters({linear("a", 0.15, -10, 10), linear("b", -7, -10, 10)},
                                       d.x.size(), evaluatorOf(line, d.x, d.y, &batches), {});
  // Closed form: b = Sxy / Sxx, a = ybar - b xbar, s^2 = SSR / (n - 2),
  // se(b) = s / sqrt(Sxx), se(a) = s sqrt(1/n + xbar^2 / Sxx), cov(a, b) = -xbar s^2 / Sxx.
  const double n = static_cast<double>(d.x.size());
  double xbar = 0, ybar = 0;
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    xbar += d.x[i] / n;
    ybar += d.y[i] / n;
  }
  double sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < d.x.size(); ++i) {
    sxx += (d.x[i] - xbar) * (d.x[i] - xbar);
    sxy += (d.x[i] - xbar) * (d.y[i] - ybar);
  }
  const double b = sxy / sxx, a = ybar - b * xbar;
  double ssr = 0;
  for (std::size_t i = 0; i < d.x.size(); ++i) ssr += std::pow(a + b * d.x[i] - d.y[i], 2);
  const double s2 = ssr / (n - 2);
  const double seA = std::sqrt(s2 * (1 / n + xbar * xbar / sxx)), seB = std::sqrt(s2 / sxx);
  ASSERT_TRUE(out.converged) << out.stopReason;
  EXPECT_NEAR(out.parameters[0].value, a, kValueInErrors * seA);
  EXPECT_NEAR(out.parameters[1].value, b, kValueInErrors * seB);
  ASSERT_TRUE(out.parameters[0].standardError && out.parameters[1].standardError);
  EXPECT_NEAR(*out.parameters[0].standardError / seA, 1.0, kCovarianceRel);
  EXPECT_NEAR(*out.parameters[1].standardError / seB, 1.0, kCovarianceRel);
  EXPECT_NEAR(out.correlation[0][1], -xbar * s2 / sxx / (seA * seB), kCovarianceRel);
  EXPECT_NEAR(out.residualVariance / s2, 1.0, kCovarianceRel);
  // Every evaluation is one point, or a whole Jacobian (both neighbours of both parameters,
  // with or without the centre) in one batch that the runs can share.
  for (const std::size_t size : batches) EXPECT_TRUE(size == 1 || size == 4 || size == 5) << size;
}

TEST(FitSolver, ExponentialDecayIsRecoveredFromAFactorTenAwayWithinItsErrors) {
  const Model decay = [](const std::vector<double>& p, double x) {
    return p[0] * std::exp(-x / p[1]);
  };
  const std::vector<double> truth = {1e3, 2.0};
  const Data d = noisy(decay, truth, 40, 5.0, 11);
  const FitOutcome out =
      fitParameters({logarithmic("amplitude", 1e4, 1, 1e6), logarithmic("tau", 0.2, 0.01, 100)},
                    d.x.size(), evaluatorOf(decay, d.x, d.y, nullptr), {});
  ASSERT_TRUE(out.converged) << out.stopReason;
  for (std::size_t k = 0; k < truth.size(); ++k) {
    ASSERT_TRUE(out.parameters[k].scaledError);
    EXPECT_LT(std::abs(out.parameters[k].scaledValue - std::log10(truth[k])),
              kSigmas * *out.parameters[k].scaledError);
    // The physical error is the decades' error carried through 10^u.
    EXPECT_NEAR(*out.parameters[k].standardError,
                out.parameters[k].value * std::log(10.0) * *out.parameters[k].scaledError,
                1e-12 * out.parameters[k].value);
  }
}

// A fit interrupted after an accepted step and resumed from it (in another process, from the
// journal) reaches the optimum of the fit that ran through, within the tolerance the stopping
// rule leaves, with its iterations numbered on and fewer evaluations than a fresh fit. With
// the step's residuals and Jacobian the resumed fit evaluates nothing at the step's values;
// without them it evaluates its Jacobian there first.
TEST(FitSolver, AFitResumedFromAnyAcceptedStepReachesTheSameOptimum) {
  const Model decay = [](const std::vector<double>& p, double x) {
    return p[0] * std::exp(-x / p[1]);
  };
  const Data d = noisy(decay, {1e3, 2.0}, 40, 5.0, 11);
  const std::vector<FitParameter> parameters = {logarithmic("amplitude", 1e4, 1, 1e6),
                                                logarithmic("tau", 0.2, 0.01, 100)};
  std::vector<std::vector<double>> evaluated;  // every point, in order
  const BatchEvaluator evaluate = [&](const std::vector<std::vector<double>>& points) {
    evaluated.insert(evaluated.end(), points.begin(), points.end());
    return evaluatorOf(decay, d.x, d.y, nullptr)(points);
  };
  std::vector<AcceptedStep> steps;
  FitOptions options;
  options.onAccepted = [&](const AcceptedStep& s) { steps.push_back(s); };
  const FitOutcome through = fitParameters(parameters, d.x.size(), evaluate, options);
  ASSERT_TRUE(through.converged) << through.stopReason;
  const std::size_t freshEvaluations = evaluated.size();
  ASSERT_GE(steps.size(), 2u);
  for (std::size_t s = 0; s < steps.size(); ++s) {
    EXPECT_GT(steps[s].iteration, s == 0 ? 0 : steps[s - 1].iteration);
    ASSERT_EQ(steps[s].residuals.size(), d.x.size()) << "step " << s;
    ASSERT_EQ(steps[s].jacobian.size(), d.x.size()) << "step " << s;
    EXPECT_GT(steps[s].trustRegionRadius, 0.0);
  }
  for (const bool withJacobian : {true, false}) {
    for (AcceptedStep step : steps) {
      SCOPED_TRACE("resumed from iteration " + std::to_string(step.iteration) +
                   (withJacobian ? " with" : " without") + " its Jacobian");
      if (!withJacobian) {
        step.residuals.clear();
        step.jacobian.clear();
      }
      evaluated.clear();
      std::vector<int> iterations;
      FitOptions resume;
      resume.resumeFrom = step;
      resume.onIteration = [&](int i, double, double, bool) { iterations.push_back(i); };
      const FitOutcome resumed = fitParameters(parameters, d.x.size(), evaluate, resume);
      ASSERT_TRUE(resumed.converged) << resumed.stopReason;
      for (std::size_t k = 0; k < parameters.size(); ++k) {
        EXPECT_LT(std::abs(resumed.parameters[k].scaledValue - through.parameters[k].scaledValue),
                  kValueInErrors * *through.parameters[k].scaledError);
      }
      // From the last step Ceres may stop at once, before an iteration (the gradient is nil).
      if (!iterations.empty()) {
        EXPECT_EQ(iterations.front(), step.iteration + 1);
      }
      EXPECT_EQ(resumed.iterations, iterations.empty() ? step.iteration : iterations.back());
      EXPECT_LT(evaluated.size(), freshEvaluations);
      const std::vector<double> at = {fromScaled(parameters[0], step.scaled[0]),
                                      fromScaled(parameters[1], step.scaled[1])};
      EXPECT_EQ(std::count(evaluated.begin(), evaluated.end(), at), withJacobian ? 0 : 1);
    }
  }
}

TEST(FitSolver, ParametersTheDataCannotSeparateAreFlaggedNotConfident) {
  // Only the product a b enters: one direction of (log a, log b) is free.
  const Model product = [](const std::vector<double>& p, double x) { return p[0] * p[1] * x; };
  const Data d = noisy(product, {2.0, 3.0}, 20, 0.05, 3);
  const FitOutcome out =
      fitParameters({logarithmic("a", 20, 0.01, 100), logarithmic("b", 0.3, 0.01, 100)}, d.x.size(),
                    evaluatorOf(product, d.x, d.y, nullptr), {});
  EXPECT_NEAR(out.parameters[0].value * out.parameters[1].value, 6.0, 0.05);
  for (const ParameterResult& p : out.parameters) {
    const bool flagged =
        !p.scaledError || *p.scaledError > 1.0 || std::abs(out.correlation[0][1]) > 0.99;
    EXPECT_TRUE(flagged) << "a confident value " << p.value;
    EXPECT_FALSE(p.determined);
  }
  EXPECT_EQ(out.parameters[0].degenerateWith, 1u);
  EXPECT_EQ(out.parameters[1].degenerateWith, 0u);
}

// The covariance of a given Jacobian at residuals of rms 1 (so s^2 is near 1): two nearly
// parallel columns keep finite errors yet a correlation within 1e-3 of +-1, a column too weak
// for the bounds gives an error wider than their range; both are not determined.
struct CovarianceCase {
  const char* name;
  double secondColumn;  // column 2 = column 1 * secondColumn + perturbation (-1)^i
  double perturbation;
  bool determined;
  bool degenerate;
};

void PrintTo(const CovarianceCase& c, std::ostream* os) { *os << c.name; }

class FitCovariance : public ::testing::TestWithParam<CovarianceCase> {};

TEST_P(FitCovariance, FlagsDegenerateAndRangeWideParameters) {
  const CovarianceCase& c = GetParam();
  constexpr std::size_t kPoints = 40;
  std::vector<std::vector<double>> jacobian;
  std::vector<double> residuals;
  for (std::size_t i = 0; i < kPoints; ++i) {
    const double x = 0.1 * static_cast<double>(i) + 1.0;
    const double sign = i % 2 == 0 ? 1.0 : -1.0;
    jacobian.push_back({10.0 * x, c.secondColumn * 10.0 * x + c.perturbation * sign});
    residuals.push_back(i % 3 == 0 ? 1.0 : -1.0);
  }
  const std::vector<FitParameter> parameters = {linear("a", 0.5, 0, 1), linear("b", 0.5, 0, 1)};
  FitOutcome out;
  out.parameters.resize(2);
  fillCovariance(parameters, jacobian, residuals, out);
  ASSERT_TRUE(out.parameters[0].scaledError && out.parameters[1].scaledError);
  EXPECT_EQ(out.parameters[1].determined, c.determined);
  EXPECT_EQ(out.parameters[1].degenerateWith.has_value(), c.degenerate);
  if (c.degenerate) {
    EXPECT_GT(std::abs(out.correlation[0][1]), 1.0 - 1e-3);
    EXPECT_EQ(out.parameters[0].degenerateWith, 1u);
    EXPECT_FALSE(out.parameters[0].determined);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitCovariance,
    ::testing::Values(CovarianceCase{"independent", 0.0, 10.0, true, false},
                      CovarianceCase{"nearly_parallel", 1.0, 1e-2, false, true},
                      CovarianceCase{"weaker_than_the_range", 0.0, 1e-2, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FitSolver, AParameterWithoutEffectHasNoErrorAndTheOthersKeepTheirs) {
  const Model line = [](const std::vector<double>& p, double x) { return p[0] * x; };
  const Data d = noisy(line, {2.0}, 20, 0.05, 5);
  const FitOutcome out = fitParameters({linear("slope", 1, 0, 5), linear("unused", 0.5, 0, 1)},
                                       d.x.size(), evaluatorOf(line, d.x, d.y, nullptr), {});
  EXPECT_TRUE(out.parameters[0].standardError);
  EXPECT_FALSE(out.parameters[1].standardError);
  EXPECT_EQ(out.parameters[1].pinned, ParameterResult::Pinned::kNo);
  EXPECT_TRUE(std::isnan(out.correlation[0][1]));
}

TEST(FitSolver, AnOptimumBeyondABoundPinsTheParameterThere) {
  const Model line = [](const std::vector<double>& p, double x) { return p[0] + p[1] * x; };
  const Data d = noisy(line, {1.0, 2.0}, 20, 0.05, 9);
  const FitOutcome out = fitParameters({linear("a", 0, -10, 10), linear("b", 0.5, 0, 1)},
                                       d.x.size(), evaluatorOf(line, d.x, d.y, nullptr), {});
  EXPECT_EQ(out.parameters[1].pinned, ParameterResult::Pinned::kUpper);
  EXPECT_DOUBLE_EQ(out.parameters[1].value, 1.0);
  EXPECT_FALSE(out.parameters[1].standardError);
  EXPECT_FALSE(out.parameters[1].determined);
  EXPECT_EQ(out.parameters[0].pinned, ParameterResult::Pinned::kNo);
  EXPECT_TRUE(out.parameters[0].standardError);
  EXPECT_TRUE(out.parameters[0].determined);
}

}  // namespace
}  // namespace pvstack
