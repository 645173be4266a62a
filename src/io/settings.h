// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>

#include "io/diagnostics.h"

namespace pvstack {

// The largest maxIterations accepted. Besides the Newton iterations of one bias point it sets
// the decoupled warm-up of a light run to maxIterations/50 passes, which run to the end: at
// this limit the warm-up of a thin-film cell takes tens of seconds, and far above it a run
// does not end in any useful time.
inline constexpr double kMaxIterationsLimit = 100000.0;

// The limits every solver iterates within, and the field scale of the mobilities: the defaults
// of a run (a device holds them as they are until the settings file or --set changes them) and,
// in settingsRangeProblem, their ranges.
struct SolverLimits {
  double maxIterations = 300.0;  // iteration limit of the bias-point solvers
  double tolerance = 1e-6;       // convergence tolerance
  double stepLimit = 0.1;        // eV, largest change of one solution value per iteration
  double fieldScale = 200000.0;  // V/cm, field scale of the mobility's field dependence
};

// V/cm, the default field above which trap capture is field-enhanced (solver mode 0 and the
// small-signal analysis): the settings' and a device's until the settings file or --set changes
// it. Its range, checked in settingsRangeProblem: 0 or above, 0 enhancing at every field.
inline constexpr double kFieldEnhancementThresholdVPerCm = 5e5;

// The optional settings file: the bias-point solver and five solver settings.
struct SolverSettings {
  int solverMode = 0;  // 0 coupled Newton, 1 quasi-Fermi-level solver, other: no sweep
  SolverLimits limits;
  // V/cm, field above which trap capture is field-enhanced (solver mode 0 and the small-signal
  // analysis); 0 enhances at every field.
  double fieldEnhancementThreshold = kFieldEnhancementThresholdVPerCm;
  // 0: the material values of the device file hold at every temperature; 1: they are those at
  // 300 K, and the temperature models (device/temperature_models.h) give them at the run's.
  int temperatureModels = 0;
};

// Reads up to seven whitespace-separated numbers in the order solverMode, maxIterations,
// tolerance, stepLimit, fieldScale, fieldEnhancementThreshold, temperatureModels into
// settings, overwriting in place; the end of the file leaves the remaining values as they
// are. Returns false, with settings unchanged, after reporting on diagnostics when the file
// cannot be opened, a value is not a number, or a value lies outside its range: maxIterations
// 1 to kMaxIterationsLimit, tolerance above 0 eV, stepLimit above 0 eV, fieldScale not 0 V/cm,
// fieldEnhancementThreshold 0 V/cm or above, temperatureModels 0 or 1. A tolerance of 1 or
// more (the solvers accept
// their start guess as the solution) is kept with a warning.
bool readSettingsFile(const std::string& path, SolverSettings& settings, Diagnostics& diagnostics);

// The range checks readSettingsFile makes (also applied to settings set by other means): the
// first value outside its range, as a problem text naming the value and the range.
std::optional<std::string> settingsRangeProblem(const SolverSettings& settings);

// The warning text for a tolerance of 1 or more, which makes the solvers accept their start
// guess as the solution; nothing for a smaller tolerance.
std::optional<std::string> skipSolveWarning(const SolverSettings& settings);

}  // namespace pvstack
