// SPDX-License-Identifier: MIT
#pragma once

// Levenberg-Marquardt over the scaled parameters (Ceres Solver, bounds on the scaled values),
// with a Jacobian by central differences of whole evaluations, and the covariance of the
// parameters at the optimum.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fit/fit_file.h"

namespace pvstack {

// Evaluates several points at once (physical parameter values, one vector per point) and
// returns the residual vector of each; the points may run in parallel.
using BatchEvaluator =
    std::function<std::vector<std::vector<double>>(const std::vector<std::vector<double>>&)>;

// The state of the fit after an accepted Levenberg-Marquardt step: enough to go on from it in
// another process. The residuals and the Jacobian (rows residuals, columns scaled parameters)
// are those at the scaled values, or empty when they are not known (then evaluated again).
struct AcceptedStep {
  int iteration = 0;                          // counted from the fit's start
  double cost = 0.0;                          // half the sum of squared residuals
  std::vector<double> scaled;                 // u of each parameter
  double trustRegionRadius = 0.0;             // at the end of the step (the damping is its inverse)
  std::vector<double> residuals;              // at u, or empty
  std::vector<std::vector<double>> jacobian;  // at u, or empty
};

struct FitOptions {
  int maxIterations = 30;  // counted from the fit's start, a resumed fit's earlier ones included
  // Called after every iteration: iteration number, cost (half the sum of squared residuals),
  // largest scaled step of the iteration, whether the step was taken. Not called for the
  // resumed step itself.
  std::function<void(int, double, double, bool)> onIteration;
  // Called after every accepted step (not for the start) with the state to resume from.
  std::function<void(const AcceptedStep&)> onAccepted;
  // A fit resumed from an accepted step of an earlier one: it starts at the step's values
  // with its trust region, numbers its iterations on from it, and evaluates nothing at the
  // values when the step holds their residuals and Jacobian. Its scaled values must lie
  // within the bounds.
  std::optional<AcceptedStep> resumeFrom;
};

// A parameter at the end of the fit.
struct ParameterResult {
  double value = 0.0;        // physical
  double scaledValue = 0.0;  // u
  // Standard error of u (decades for a log scale) and, linearised, of the value; nothing when
  // the data do not determine the parameter (the normal matrix is singular in its direction)
  // or when it is pinned at a bound.
  std::optional<double> scaledError, standardError;
  enum class Pinned { kNo, kLower, kUpper } pinned = Pinned::kNo;
  // Whether the data fix the value inside its bounds: false when pinned, without an error,
  // with an error wider than the whole range of its bounds, or degenerate with another.
  bool determined = false;
  // The parameter (index) it cannot be told apart from: a correlation within 1e-3 of +-1, or
  // the largest other share of the direction of J^T J the data do not determine.
  std::optional<std::size_t> degenerateWith;
};

struct FitOutcome {
  std::vector<ParameterResult> parameters;
  // Correlation matrix of the parameters not pinned; rows and columns of pinned or
  // undetermined parameters are NaN (1 on the diagonal).
  std::vector<std::vector<double>> correlation;
  std::vector<double> residuals;  // at the optimum
  double cost = 0.0;              // half the sum of squared residuals
  double residualVariance = 0.0;  // sum of squares / (points - free parameters)
  int iterations = 0;
  bool converged = false;
  std::string stopReason;  // "converged", "iteration limit" or "failed", then Ceres' message
};

// Fits the parameters, starting from their start values (or options.resumeFrom). evaluate is called
// with the centre point alone, or with the centre (when not known yet) and the neighbours of each
// parameter (u + step and u - step, kept inside the bounds) for a Jacobian.
FitOutcome fitParameters(const std::vector<FitParameter>& parameters, std::size_t residualCount,
                         const BatchEvaluator& evaluate, const FitOptions& options);

// The covariance part of the outcome from a Jacobian J (rows residuals, columns scaled
// parameters) and the residuals at the optimum: C = s^2 (J^T J)^-1 over the parameters not
// pinned, with s^2 the sum of squares over (points - those parameters). Fills scaledError,
// standardError, correlation, residualVariance, determined and degenerateWith; values and
// pinned must be set.
void fillCovariance(const std::vector<FitParameter>& parameters,
                    const std::vector<std::vector<double>>& jacobian,
                    const std::vector<double>& residuals, FitOutcome& outcome);

}  // namespace pvstack
