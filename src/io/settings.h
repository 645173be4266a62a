// SPDX-License-Identifier: MIT
#pragma once

#include <string>

namespace pvstack {

// The optional settings file: the bias-point solver and four solver settings.
struct SolverSettings {
  int solverMode = 0;             // 0 coupled Newton, 1 quasi-Fermi-level solver, other: no sweep
  double maxIterations = 300.0;   // iteration limit of the bias-point solvers
  double tolerance = 1e-6;        // convergence tolerance
  double stepLimit = 0.1;         // eV, largest change of one solution value per iteration
  double fieldScale = 200000.0;   // V/cm, field scale of the mobility's field dependence
};

// Reads up to five whitespace-separated numbers in the order solverMode, maxIterations,
// tolerance, stepLimit, fieldScale into settings, overwriting in place; the end of the file
// leaves the remaining values as they are. Returns false after reporting on standard error
// when the file cannot be opened or a value is not a number.
bool readSettingsFile(const std::string& path, SolverSettings& settings);

}  // namespace pvstack
