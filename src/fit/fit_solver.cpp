// SPDX-License-Identifier: MIT
#include "fit/fit_solver.h"

#include <ceres/ceres.h>

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>

namespace pvstack {
namespace {

// A scaled value this close to a bound (as a fraction of the bounds' distance) is pinned.
constexpr double kPinnedFraction = 1e-6;
// Eigenvalues of J^T J below this fraction of the largest belong to directions the data do not
// determine; a parameter whose share in such a direction exceeds kUndeterminedShare has no
// standard error.
constexpr double kSingularEigenFraction = 1e-12;
constexpr double kUndeterminedShare = 1e-3;
// Two parameters whose correlation is this close to +-1 move only together: the data fix one
// combination of them, neither alone.
constexpr double kDegenerateCorrelation = 1e-3;
// A scaled error above this multiple of the scaled range between the bounds (decades for a
// log scale, 1 for a linear one) leaves the value anywhere within its bounds.
constexpr double kErrorBeyondRange = 1.0;
// Convergence: the cost changes by less than kFunctionTolerance of itself in an iteration (the
// runs' results carry about six significant digits; smaller changes are noise), or a step
// moves the scaled values by less than kParameterTolerance of their size.
constexpr double kFunctionTolerance = 1e-4;
constexpr double kParameterTolerance = 1e-6;
constexpr double kGradientTolerance = 1e-10;
// Levenberg-Marquardt starts with a small trust region: far from the optimum the runs are far
// from linear in the parameters, and a full Gauss-Newton step overshoots.
constexpr double kInitialTrustRegionRadius = 1.0;
// Near the optimum the steps fall below the runs' noise and are refused; the trust region then
// shrinks, and the fit ends when it is this small instead of trying ever smaller steps.
constexpr double kSmallestTrustRegionRadius = 1e-6;

struct ScaledBounds {
  std::vector<double> lower, upper;
};

ScaledBounds scaledBounds(const std::vector<FitParameter>& parameters) {
  ScaledBounds b;
  for (const FitParameter& p : parameters) {
    b.lower.push_back(toScaled(p, p.lower));
    b.upper.push_back(toScaled(p, p.upper));
  }
  return b;
}

// The residuals of the runs at the scaled point u; the Jacobian by central differences of
// whole evaluations, each neighbour kept inside the bounds (one-sided at a bound). The last
// point evaluated and the last Jacobian are kept: Ceres asks for the Jacobian at a point whose
// residuals it has just had, and the covariance for the Jacobian at the optimum.
class RunsCost : public ceres::CostFunction {
 public:
  RunsCost(const std::vector<FitParameter>& parameters, std::size_t residualCount,
           const BatchEvaluator& evaluate)
      : parameters_(parameters), bounds_(scaledBounds(parameters)), evaluate_(evaluate) {
    set_num_residuals(static_cast<int>(residualCount));
    mutable_parameter_block_sizes()->push_back(static_cast<int>(parameters.size()));
  }

  bool Evaluate(double const* const* x, double* residuals, double** jacobians) const override {
    const std::vector<double> u(x[0], x[0] + parameters_.size());
    if (jacobians != nullptr && jacobians[0] != nullptr) {
      const std::vector<std::vector<double>>& j = jacobian(u);
      const std::size_t n = parameters_.size();
      for (std::size_t i = 0; i < j.size(); ++i) {
        for (std::size_t k = 0; k < n; ++k) jacobians[0][i * n + k] = j[i][k];
      }
    }
    const std::vector<double>& r = residualsAt(u);
    std::copy(r.begin(), r.end(), residuals);
    return true;
  }

  // The residuals at u: those of the last Jacobian's point or of the last point evaluated
  // when u is one of them, else a new evaluation.
  const std::vector<double>& residualsAt(const std::vector<double>& u) const {
    if (u == jacobianAt_) return jacobianResiduals_;
    if (u != centre_) {
      centre_ = u;
      centreResiduals_ = evaluate_({physical(u)}).front();
    }
    return centreResiduals_;
  }

  // The Jacobian at u (rows residuals), computed unless it is the last one computed.
  const std::vector<std::vector<double>>& jacobian(const std::vector<double>& u) const {
    if (u == jacobianAt_) return jacobian_;
    const std::size_t n = parameters_.size();
    std::vector<std::vector<double>> points;
    const bool needCentre = u != centre_;
    if (needCentre) points.push_back(physical(u));
    std::vector<double> up(n), down(n);
    for (std::size_t k = 0; k < n; ++k) {
      up[k] = std::min(u[k] + parameters_[k].step, bounds_.upper[k]);
      down[k] = std::max(u[k] - parameters_[k].step, bounds_.lower[k]);
      for (const double value : {up[k], down[k]}) {
        std::vector<double> v = u;
        v[k] = value;
        points.push_back(physical(v));
      }
    }
    const std::vector<std::vector<double>> r = evaluate_(points);
    jacobianResiduals_ = needCentre ? r.front() : centreResiduals_;
    const std::size_t first = needCentre ? 1 : 0;
    jacobian_.assign(jacobianResiduals_.size(), std::vector<double>(n, 0.0));
    for (std::size_t k = 0; k < n; ++k) {
      // A neighbour clipped onto u itself is the centre: one-sided difference.
      const std::vector<double>& rUp = up[k] == u[k] ? jacobianResiduals_ : r[first + 2 * k];
      const std::vector<double>& rDown =
          down[k] == u[k] ? jacobianResiduals_ : r[first + 2 * k + 1];
      const double h = up[k] - down[k];
      for (std::size_t i = 0; i < jacobian_.size(); ++i) jacobian_[i][k] = (rUp[i] - rDown[i]) / h;
    }
    jacobianAt_ = u;
    return jacobian_;
  }

  // Takes residuals and a Jacobian at u evaluated before (by an earlier process): u is then
  // both the last point evaluated and the last Jacobian's point.
  void seed(const std::vector<double>& u, const std::vector<double>& residuals,
            const std::vector<std::vector<double>>& jacobian) {
    centre_ = jacobianAt_ = u;
    centreResiduals_ = jacobianResiduals_ = residuals;
    jacobian_ = jacobian;
  }

  // The accepted step at u with the residuals and Jacobian kept for u (none when the last
  // Jacobian is of another point); evaluates nothing.
  AcceptedStep acceptedAt(const std::vector<double>& u) const {
    AcceptedStep step;
    step.scaled = u;
    if (u == jacobianAt_) {
      step.residuals = jacobianResiduals_;
      step.jacobian = jacobian_;
    }
    return step;
  }

 private:
  std::vector<double> physical(const std::vector<double>& u) const {
    std::vector<double> v(u.size());
    for (std::size_t k = 0; k < u.size(); ++k) v[k] = fromScaled(parameters_[k], u[k]);
    return v;
  }

  const std::vector<FitParameter>& parameters_;
  ScaledBounds bounds_;
  const BatchEvaluator& evaluate_;
  mutable std::vector<double> centre_, centreResiduals_, jacobianAt_, jacobianResiduals_;
  mutable std::vector<std::vector<double>> jacobian_;
};

// Reports each iteration, numbered from the fit's start, and each accepted step with its
// state. Ceres' iteration 0 is the start (or the resumed step): it is not a step.
class ProgressCallback : public ceres::IterationCallback {
 public:
  ProgressCallback(const FitOptions& options, const RunsCost& cost, const std::vector<double>& u,
                   int firstIteration)
      : options_(options), cost_(cost), u_(u), firstIteration_(firstIteration) {}
  ceres::CallbackReturnType operator()(const ceres::IterationSummary& s) override {
    const int iteration = firstIteration_ + s.iteration;
    const bool resumedStep = s.iteration == 0 && firstIteration_ > 0;
    if (options_.onIteration && !resumedStep) {
      options_.onIteration(iteration, s.cost, s.step_norm, s.step_is_successful);
    }
    if (options_.onAccepted && s.iteration > 0 && s.step_is_successful) {
      AcceptedStep step = cost_.acceptedAt(u_);
      step.iteration = iteration;
      step.cost = s.cost;
      step.trustRegionRadius = s.trust_region_radius;
      options_.onAccepted(step);
    }
    return ceres::SOLVER_CONTINUE;
  }

 private:
  const FitOptions& options_;
  const RunsCost& cost_;
  const std::vector<double>& u_;  // Ceres' parameter block, updated before each callback
  int firstIteration_;
};

std::string stopReason(const ceres::Solver::Summary& s) {
  switch (s.termination_type) {
    case ceres::CONVERGENCE:
      return "converged: " + s.message;
    case ceres::NO_CONVERGENCE:
      return "iteration limit: " + s.message;
    default:
      return "failed: " + s.message;
  }
}

}  // namespace

FitOutcome fitParameters(const std::vector<FitParameter>& parameters, std::size_t residualCount,
                         const BatchEvaluator& evaluate, const FitOptions& options) {
  const std::size_t n = parameters.size();
  const std::optional<AcceptedStep>& resumed = options.resumeFrom;
  std::vector<double> u(n);
  for (std::size_t k = 0; k < n; ++k) u[k] = toScaled(parameters[k], parameters[k].start);
  if (resumed) u = resumed->scaled;
  auto* cost = new RunsCost(parameters, residualCount, evaluate);
  if (resumed && resumed->residuals.size() == residualCount &&
      resumed->jacobian.size() == residualCount) {
    cost->seed(u, resumed->residuals, resumed->jacobian);
  }
  const int firstIteration = resumed ? resumed->iteration : 0;
  ceres::Problem problem;  // owns cost
  problem.AddResidualBlock(cost, nullptr, u.data());
  const ScaledBounds bounds = scaledBounds(parameters);
  for (std::size_t k = 0; k < n; ++k) {
    problem.SetParameterLowerBound(u.data(), static_cast<int>(k), bounds.lower[k]);
    problem.SetParameterUpperBound(u.data(), static_cast<int>(k), bounds.upper[k]);
  }
  ceres::Solver::Options o;
  o.minimizer_type = ceres::TRUST_REGION;
  o.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
  o.linear_solver_type = ceres::DENSE_QR;
  o.max_num_iterations = std::max(options.maxIterations - firstIteration, 0);
  o.function_tolerance = kFunctionTolerance;
  o.parameter_tolerance = kParameterTolerance;
  o.gradient_tolerance = kGradientTolerance;
  o.logging_type = ceres::SILENT;
  o.num_threads = 1;
  // A resumed fit goes on with the damping its last accepted step left.
  o.initial_trust_region_radius =
      resumed ? std::clamp(resumed->trustRegionRadius, kSmallestTrustRegionRadius,
                           o.max_trust_region_radius)
              : kInitialTrustRegionRadius;
  o.min_trust_region_radius = kSmallestTrustRegionRadius;
  // No line search along a step cut at a bound: each of its points would cost a Jacobian of
  // runs; a refused step shrinks the trust region instead.
  o.max_num_line_search_step_size_iterations = 0;
  // The parameter block holds the accepted values when the callback runs.
  o.update_state_every_iteration = true;
  ProgressCallback progress(options, *cost, u, firstIteration);
  o.callbacks.push_back(&progress);
  ceres::Solver::Summary summary;
  ceres::Solve(o, &problem, &summary);

  FitOutcome outcome;
  outcome.iterations = firstIteration + static_cast<int>(summary.iterations.size()) - 1;
  outcome.converged = summary.termination_type == ceres::CONVERGENCE;
  outcome.stopReason = stopReason(summary);
  const std::vector<std::vector<double>>& jacobian = cost->jacobian(u);
  outcome.residuals = cost->residualsAt(u);
  double sum = 0.0;
  for (const double r : outcome.residuals) sum += r * r;
  outcome.cost = 0.5 * sum;
  for (std::size_t k = 0; k < n; ++k) {
    ParameterResult p;
    p.scaledValue = u[k];
    p.value = fromScaled(parameters[k], u[k]);
    const double tolerance = kPinnedFraction * (bounds.upper[k] - bounds.lower[k]);
    if (u[k] <= bounds.lower[k] + tolerance) p.pinned = ParameterResult::Pinned::kLower;
    if (u[k] >= bounds.upper[k] - tolerance) p.pinned = ParameterResult::Pinned::kUpper;
    outcome.parameters.push_back(p);
  }
  fillCovariance(parameters, jacobian, outcome.residuals, outcome);
  return outcome;
}

void fillCovariance(const std::vector<FitParameter>& parameters,
                    const std::vector<std::vector<double>>& jacobian,
                    const std::vector<double>& residuals, FitOutcome& outcome) {
  const std::size_t n = parameters.size();
  std::vector<std::size_t> free;
  for (std::size_t k = 0; k < n; ++k) {
    if (outcome.parameters[k].pinned == ParameterResult::Pinned::kNo) free.push_back(k);
  }
  outcome.correlation.assign(n, std::vector<double>(n, NAN));
  for (std::size_t k = 0; k < n; ++k) outcome.correlation[k][k] = 1.0;
  const std::size_t m = residuals.size();
  double sum = 0.0;
  for (const double r : residuals) sum += r * r;
  outcome.residualVariance = m > free.size() ? sum / static_cast<double>(m - free.size()) : NAN;
  if (free.empty()) return;
  const auto f = static_cast<Eigen::Index>(free.size());
  Eigen::MatrixXd j(static_cast<Eigen::Index>(m), f);
  for (std::size_t i = 0; i < m; ++i) {
    for (Eigen::Index a = 0; a < f; ++a) j(static_cast<Eigen::Index>(i), a) = jacobian[i][free[a]];
  }
  const Eigen::MatrixXd normal = j.transpose() * j;
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(normal);
  const Eigen::VectorXd& lambda = eigen.eigenvalues();  // ascending
  const double largest = lambda(f - 1);
  Eigen::MatrixXd inverse = Eigen::MatrixXd::Zero(f, f);
  std::vector<bool> undetermined(free.size(), !(largest > 0.0));
  for (Eigen::Index e = 0; e < f; ++e) {
    const Eigen::VectorXd v = eigen.eigenvectors().col(e);
    if (lambda(e) > kSingularEigenFraction * largest) {
      inverse += v * v.transpose() / lambda(e);
      continue;
    }
    for (Eigen::Index a = 0; a < f; ++a) {
      if (std::fabs(v(a)) <= kUndeterminedShare) continue;
      undetermined[static_cast<std::size_t>(a)] = true;
      // The partner: the other parameter with the largest share of this direction.
      Eigen::Index partner = -1;
      for (Eigen::Index b = 0; b < f; ++b) {
        if (b != a && std::fabs(v(b)) > kUndeterminedShare &&
            (partner < 0 || std::fabs(v(b)) > std::fabs(v(partner)))) {
          partner = b;
        }
      }
      ParameterResult& p = outcome.parameters[free[static_cast<std::size_t>(a)]];
      if (partner >= 0 && !p.degenerateWith)
        p.degenerateWith = free[static_cast<std::size_t>(partner)];
    }
  }
  const Eigen::MatrixXd covariance = outcome.residualVariance * inverse;
  for (Eigen::Index a = 0; a < f; ++a) {
    if (undetermined[static_cast<std::size_t>(a)]) continue;
    const std::size_t k = free[static_cast<std::size_t>(a)];
    ParameterResult& p = outcome.parameters[k];
    p.scaledError = std::sqrt(covariance(a, a));
    p.standardError = parameters[k].scale == ParameterScale::kLog
                          ? p.value * std::log(10.0) * *p.scaledError
                          : *p.scaledError * (parameters[k].upper - parameters[k].lower);
    for (Eigen::Index b = 0; b < f; ++b) {
      if (b == a || undetermined[static_cast<std::size_t>(b)]) continue;
      outcome.correlation[k][free[static_cast<std::size_t>(b)]] =
          covariance(a, b) / std::sqrt(covariance(a, a) * covariance(b, b));
    }
  }
  // Determined: an error that places the value within its bounds, and no partner it moves with.
  for (const std::size_t k : free) {
    ParameterResult& p = outcome.parameters[k];
    if (!p.scaledError) continue;
    double strongest = 0.0;
    for (const std::size_t l : free) {
      const double c = std::fabs(outcome.correlation[k][l]);
      if (l == k || !(c >= 1.0 - kDegenerateCorrelation) || c <= strongest) continue;
      strongest = c;
      p.degenerateWith = l;
    }
    const double range =
        toScaled(parameters[k], parameters[k].upper) - toScaled(parameters[k], parameters[k].lower);
    p.determined = !p.degenerateWith && *p.scaledError <= kErrorBeyondRange * range;
  }
}

}  // namespace pvstack
