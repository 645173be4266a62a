// SPDX-License-Identifier: MIT
// Coupled bias-point solver.
//
// Layout: node vector (E0, Efn, Efp) at [3i, 3i+3); block rows (Poisson, electrons, holes),
// 3x3 row-major at [9i, 9i+9) for the Jacobian blocks L_i, D_i, U_i; interval coefficients
// at their left node. All work storage is allocated once per solve.
#include "solvers/coupled/coupled.h"

#include <cmath>
#include <iostream>
#include <vector>

#include "solvers/coupled/trap_terms.h"

namespace pvstack {
namespace {

bool allFinite(std::span<const double> v) {
  for (double value : v) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// The converged point becomes the solution and the reference for the next one.
Profile commitCoupled(Device& d, std::span<const double> candidate, double vTarget) {
  for (int i = 0; i < d.nodeCount; ++i) {
    d.vacuumLevel[i] = d.refVacuumLevel[i] = candidate[3 * i];
    d.efn[i] = d.refEfn[i] = candidate[3 * i + 1];
    d.efp[i] = d.refEfp[i] = candidate[3 * i + 2];
  }
  Profile profile;
  profile.voltage = vTarget;
  fillProfile(d, profile, d.nodeCount);
  return profile;
}

}  // namespace

CoupledWork::CoupledWork(int n)
    : candidate(3 * static_cast<std::size_t>(n)),
      update(3 * static_cast<std::size_t>(n)),
      iterate(3 * static_cast<std::size_t>(n)),
      residual(3 * static_cast<std::size_t>(n)),
      lower(9 * static_cast<std::size_t>(n)),
      diagonal(9 * static_cast<std::size_t>(n)),
      upper(9 * static_cast<std::size_t>(n)),
      electronCoefficients(n),
      holeCoefficients(n),
      blocks(n) {}

void coupledInitialGuess(const Device& d, double deltaV, std::span<double> candidate) {
  const double length = d.x[d.nodeCount - 1];
  for (int i = 0; i < d.nodeCount; ++i) {
    const double shift = deltaV * (1 - d.x[i] / length);
    candidate[3 * i] = d.refVacuumLevel[i] - shift;
    candidate[3 * i + 1] = d.refEfn[i] - shift;
    candidate[3 * i + 2] = d.refEfp[i] - shift;
  }
}

void copyNodeVectors(std::span<const double> source, std::span<double> destination, int count) {
  for (int k = 0; k < 3 * count; ++k) destination[k] = source[k];
}

double rmsNodeVectors(std::span<const double> v, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    sum += v[3 * i] * v[3 * i] + v[3 * i + 1] * v[3 * i + 1] + v[3 * i + 2] * v[3 * i + 2];
  }
  return std::sqrt(sum / 3 / count);
}

void clampNodeVectors(double limit, std::span<double> v, int count) {
  for (int k = 0; k < 3 * count; ++k) {
    const double magnitude = std::fabs(v[k]);
    if (magnitude > limit) v[k] = v[k] * (limit / magnitude);
  }
}

std::optional<Profile> solveCoupled(Device& d, int fieldTermsOff, double vPrevious, double vTarget,
                                    double snLeft, double spLeft, double snRight, double spRight) {
  CoupledWork w(d.nodeCount);
  return solveCoupled(d, w, fieldTermsOff, vPrevious, vTarget, snLeft, spLeft, snRight, spRight);
}

std::optional<Profile> solveCoupled(Device& d, CoupledWork& w, int fieldTermsOff, double vPrevious,
                                    double vTarget, double snLeft, double spLeft, double snRight,
                                    double spRight) {
  const int count = d.nodeCount;
  const double deltaV = vTarget - vPrevious;
  const ContactVelocities velocities{snLeft, spLeft, snRight, spRight};
  coupledInitialGuess(d, deltaV, w.candidate);
  copyNodeVectors(w.candidate, w.iterate, count);

  prepareDefectStateTable(w.defects, *d.layers, d.kT, buildCoupledLayerStates);
  // A tolerance of 1 eV or more accepts the shifted guess as it is.
  if (d.tolerance < 1.0) {
    for (int k = 1;; ++k) {
      assembleResidual(d, w.iterate, count, w.electronCoefficients, w.holeCoefficients,
                       fieldTermsOff != 0, w.residual, deltaV, velocities, w.defects);
      // A non-finite residual is a failed point, never a converged one.
      if (!allFinite(w.residual)) {
        std::cout << kCoupledFailureText << vTarget << " volt\n";
        return std::nullopt;
      }
      assembleJacobian(d, w.iterate, count, w.electronCoefficients, w.holeCoefficients, w.lower,
                       w.diagonal, w.upper, velocities);
      solveBlockTridiagonal(w.lower, w.diagonal, w.upper, w.residual, count, w.blocks, w.update);
      clampNodeVectors(d.stepLimit, w.update, count);
      for (int c = 0; c < 3 * count; ++c) w.candidate[c] = w.iterate[c] - w.update[c];
      const double rms = rmsNodeVectors(w.update, count);
      copyNodeVectors(w.candidate, w.iterate, count);
      // A non-finite update is a failed point, never a converged one.
      if (k > d.maxIterations || !std::isfinite(rms)) {
        std::cout << kCoupledFailureText << vTarget << " volt\n";
        return std::nullopt;
      }
      if (!(rms > d.tolerance)) break;
    }
  }
  // The densities, currents, charges and rates of the accepted state itself, so that what is
  // written belongs to the levels that are written, whatever the path to this point.
  assembleResidual(d, w.candidate, count, w.electronCoefficients, w.holeCoefficients,
                   fieldTermsOff != 0, w.residual, deltaV, velocities, w.defects);
  if (!allFinite(w.residual)) {
    std::cout << kCoupledFailureText << vTarget << " volt\n";
    return std::nullopt;
  }
  return commitCoupled(d, w.candidate, vTarget);
}

}  // namespace pvstack
