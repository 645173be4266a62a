// SPDX-License-Identifier: MIT
#include "run/bias_solver.h"

#include <iostream>
#include <string>

#include "device/mesh.h"
#include "solvers/quasifermi/quasifermi.h"

namespace pvstack {
namespace {

// The solver modes of the settings file.
constexpr int kCoupledMode = 0;
constexpr int kQuasiFermiMode = 1;

// Halvings of a failed step's retry: down to 1/2^kMaxHalvings of the original step.
constexpr int kMaxHalvings = 5;

bool solveInHalvedSteps(const PointSolve& solve, double from, double to, int halvings,
                        Console& console) {
  const bool r = solve(from, to, console);
  if (r || halvings == 0) return r;
  const double middle = 0.5 * (from + to);
  if (!solveInHalvedSteps(solve, from, middle, halvings - 1, console)) return false;
  return solveInHalvedSteps(solve, middle, to, halvings - 1, console);
}

}  // namespace

Device& SolveStorage::splitDevice(const Device& device) {
  if (!split_) split_.emplace(buildScratchDevice(device));
  return *split_;
}

SweepSolver makeSweepSolver(int solverMode, int nodeCount) {
  if (solverMode == kCoupledMode) return CoupledSweep{SolveStorage(nodeCount)};
  if (solverMode == kQuasiFermiMode) return QuasiFermiSweep{SolveStorage(nodeCount)};
  return NoSweep{solverMode, SolveStorage(nodeCount)};
}

SolveStorage& storage(SweepSolver& solver) {
  return std::visit([](auto& s) -> SolveStorage& { return s.storage; }, solver);
}

const SolveStorage& storage(const SweepSolver& solver) {
  return std::visit([](const auto& s) -> const SolveStorage& { return s.storage; }, solver);
}

bool computesSweepPoints(const SweepSolver& solver) {
  return !std::holds_alternative<NoSweep>(solver);
}

std::string noSweepPointText(const SweepSolver& solver) {
  const NoSweep* none = std::get_if<NoSweep>(&solver);
  const int mode = none != nullptr ? none->solverMode : 0;
  return "solver mode " + std::to_string(mode) + " computes no sweep point";
}

HalfBoxSampling equilibriumHalfBoxes(const SweepSolver& solver) {
  return solvesOnSplitDevice(solver) ? HalfBoxSampling::kNode : HalfBoxSampling::kCentre;
}

FieldEnhancedCapture shortCircuitCapture(const SweepSolver& solver) {
  return isCoupled(solver) ? FieldEnhancedCapture::kOn : FieldEnhancedCapture::kOff;
}

bool solvesOnSplitDevice(const SweepSolver& solver) {
  return std::holds_alternative<QuasiFermiSweep>(solver);
}

bool isCoupled(const SweepSolver& solver) { return std::holds_alternative<CoupledSweep>(solver); }

bool solveBiasPoint(const SweepSolver& solver, Device& device, CoupledWork& work, Device& scratch,
                    const Ambient& a, double from, double to, Console& console) {
  if (isCoupled(solver)) {
    return solveCoupledPoint(device, work, FieldEnhancedCapture::kOn, from, to,
                             a.contacts.velocities, console);
  }
  if (solvesOnSplitDevice(solver)) {
    return solveQuasiFermi(scratch, scratch.nodeCount, from, to, a.contacts.velocities, true,
                           console)
        .has_value();
  }
  return false;
}

Device& pointDevice(const SweepSolver& solver, Device& device, Device& scratch) {
  return solvesOnSplitDevice(solver) ? scratch : device;
}

bool solveSweepPoint(const PointSolve& solve, double from, double to, double userVoltage,
                     Console& console) {
  std::string firstAttempt;
  bool r = false;
  {
    HeldConsole held;
    r = solve(from, to, held.console());
    firstAttempt = held.text();
  }
  console << (r ? firstAttempt : std::string());
  if (r) return r;
  {
    HeldConsole held;
    const double middle = 0.5 * (from + to);
    if (solveInHalvedSteps(solve, from, middle, kMaxHalvings - 1, held.console())) {
      r = solveInHalvedSteps(solve, middle, to, kMaxHalvings - 1, held.console());
    }
  }
  if (r) {
    std::cerr << "pvstack: note: the point at " << userVoltage
              << " V did not converge in one step from the previous point and was reached "
                 "through smaller voltage steps\n";
  } else {
    console << firstAttempt;
  }
  return r;
}

Device buildScratchDevice(const Device& device) {
  Device scratch = buildSplitDevice(*device.layers, device.kT);
  scratch.limits = device.limits;
  return scratch;
}

}  // namespace pvstack
