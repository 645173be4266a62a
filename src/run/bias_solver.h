// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "device/device.h"
#include "io/ambient.h"
#include "io/console.h"
#include "solvers/coupled/coupled.h"

namespace pvstack {

// The coupled solver's work storage of a run, made when the first coupled solve asks for it: under
// light that is after the warm-up, so that it never coexists with the split-interface copy that
// mode 0 releases there.
class LazyCoupledWork {
 public:
  explicit LazyCoupledWork(int nodeCount) : nodeCount_(nodeCount) {}
  CoupledWork& get() {
    if (!work_) work_.emplace(nodeCount_);
    return *work_;
  }
  long newtonIterations() const { return released_ + (work_ ? work_->newtonIterations : 0); }
  // Hands the storage back (the iteration count stays); a later get() makes it afresh.
  void release() {
    if (!work_) return;
    released_ += work_->newtonIterations;
    work_.reset();
  }

 private:
  int nodeCount_;
  long released_ = 0;
  std::optional<CoupledWork> work_;
};

// What a run's solves keep from one step to the next besides the device: the coupled solver's
// work storage and the split-interface copy of the device, each made when first asked for and
// handed back when the run says so (a released one is made afresh when asked for again).
class SolveStorage {
 public:
  explicit SolveStorage(int nodeCount) : coupledWork_(nodeCount) {}
  // The coupled solves on the run's device.
  CoupledWork& coupledWork() { return coupledWork_.get(); }
  // Coupled Newton iterations of every solve so far, released storage included.
  long newtonIterations() const { return coupledWork_.newtonIterations(); }
  void releaseCoupledWork() { coupledWork_.release(); }
  // The split-interface copy: built from device's layers (buildScratchDevice) on first use.
  Device& splitDevice(const Device& device);
  void releaseSplitDevice() { split_.reset(); }

 private:
  LazyCoupledWork coupledWork_;
  std::optional<Device> split_;
};

// The bias-point solver of a run's sweeps and quantum-efficiency scan, chosen once from the
// solver mode of the settings; each owns the storage its run's solves keep between steps (every
// mode solves the light warm-up and the 0 V starts with the coupled solver, so all three hold
// both kinds).
struct CoupledSweep {  // mode 0: the coupled Newton solver on the shared-node device
  SolveStorage storage;
};
struct QuasiFermiSweep {  // mode 1: the quasi-Fermi-level solver on the split-interface device
  SolveStorage storage;
};
struct NoSweep {  // any other mode: no bias point is computed
  int solverMode;
  SolveStorage storage;
};
using SweepSolver = std::variant<CoupledSweep, QuasiFermiSweep, NoSweep>;

// The solver of solverMode, its storage sized for a device of nodeCount nodes. The only place
// the mode number is read.
SweepSolver makeSweepSolver(int solverMode, int nodeCount);

// The storage the solver's run keeps between its steps.
SolveStorage& storage(SweepSolver& solver);
const SolveStorage& storage(const SweepSolver& solver);

// False for NoSweep, which computes no sweep point.
bool computesSweepPoints(const SweepSolver& solver);

// "solver mode <m> computes no sweep point": why a NoSweep run skips its sweeps.
std::string noSweepPointText(const SweepSolver& solver);

// Where a layer boundary node's half boxes take their carriers in the run's equilibrium: at
// the node for the split-interface solver, at the half boxes' centres otherwise.
HalfBoxSampling equilibriumHalfBoxes(const SweepSolver& solver);

// The capture of the coupled solves at 0 V that start the light sweep and every wavelength of
// the scan: with the field for the coupled solver's own runs, at zero field for the others.
FieldEnhancedCapture shortCircuitCapture(const SweepSolver& solver);

// True for the quasi-Fermi-level solver: its sweep points and scan currents are solved on the
// split-interface device; the coupled solver's on the shared-node device.
bool solvesOnSplitDevice(const SweepSolver& solver);

// True for the coupled solver: the only one whose sweep points the small-signal analysis and
// the light warm-up's release of the split-interface copy apply to.
bool isCoupled(const SweepSolver& solver);

// Solves the sweep point at solver voltage `to` from the converged state at `from` with the
// run's solver: the coupled solver on device (work storage work, field-enhanced capture), the
// quasi-Fermi-level solver on scratch; texts on console. False on failure, and always for
// NoSweep.
bool solveBiasPoint(const SweepSolver& solver, Device& device, CoupledWork& work, Device& scratch,
                    const Ambient& a, double from, double to, Console& console);

// The device that holds the solver's sweep points: device or scratch.
Device& pointDevice(const SweepSolver& solver, Device& device, Device& scratch);

// Solves the bias point at solver voltage `to` from the converged state at `from`, the solver
// printing on console; false on failure (the state then still holds `from`, or, for a point
// solved through an external circuit, the last converged trial, which the circuit's state
// describes and the next attempt starts from).
using PointSolve = std::function<bool(double from, double to, Console& console)>;

// One sweep point, with a retry in smaller steps: a point that fails in one voltage step from
// the last converged point is solved again from that same state through halved steps, down to
// 1/2^5 of the original step (the intermediate states are solved but not written). Console
// shows what a point shows without the retry: the solver's texts of the first attempt when it
// succeeds or when the retry fails too; the failure texts of abandoned attempts are dropped,
// and a note on stderr names userVoltage (V) as a point that needed smaller steps.
bool solveSweepPoint(const PointSolve& solve, double from, double to, double userVoltage,
                     Console& console);

// A split-interface scratch device of the device's layers with the device's kT (the same double)
// and iteration settings.
Device buildScratchDevice(const Device& device);

}  // namespace pvstack
