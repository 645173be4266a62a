// SPDX-License-Identifier: MIT
#include "io/settings.h"

#include <cctype>
#include <fstream>
#include <locale>
#include <optional>
#include <sstream>

#include "io/c_number.h"
#include "io/diagnostics.h"

namespace pvstack {
namespace {

// The next value, when the file holds one more item. Only the end of the file keeps the
// default: an item that does not read as a number is an error also when it is the last one
// (a number beyond the range of its type, such as 1e400, fails to read right at the end).
template <typename T>
bool readOptional(std::istream& in, T& value, const std::string& path, const char* name,
                  Diagnostics& diagnostics) {
  in >> std::ws;
  if (in.eof()) return true;  // a shorter file keeps the remaining defaults
  T read{};
  if (in >> read && (in.eof() || std::isspace(in.peek()) != 0)) {
    value = read;
    return true;
  }
  diagnostics.inputError(path, std::string("the settings value ") + name + " is not a number");
  return false;
}

constexpr double kSkipSolveTolerance = 1.0;

}  // namespace

std::optional<std::string> settingsRangeProblem(const SolverSettings& settings) {
  const SolverLimits& s = settings.limits;
  const auto outside = [](const char* name, double value, const std::string& range) {
    return std::string("the settings value ") + name + " " + numberText(value) + " " + range;
  };
  if (!(s.maxIterations >= 1.0 && s.maxIterations <= kMaxIterationsLimit)) {
    return outside("maxIterations", s.maxIterations,
                   "is outside the allowed range 1 to " + numberText(kMaxIterationsLimit));
  }
  if (!(s.tolerance > 0.0)) {
    return outside("tolerance", s.tolerance, "is outside the allowed range: above 0 (eV)");
  }
  if (!(s.stepLimit > 0.0)) {
    return outside("stepLimit", s.stepLimit, "is outside the allowed range: above 0 (eV)");
  }
  if (s.fieldScale == 0.0) {
    return outside("fieldScale", s.fieldScale,
                   "is not allowed: give a non-zero field scale in V/cm (a very large one, such "
                   "as 1e30, turns the field dependence of the mobilities off)");
  }
  if (!(settings.fieldEnhancementThreshold >= 0.0)) {
    return outside("fieldEnhancementThreshold", settings.fieldEnhancementThreshold,
                   "is outside the allowed range: 0 or above (V/cm)");
  }
  if (settings.temperatureModels != 0 && settings.temperatureModels != 1) {
    return outside("temperatureModels", settings.temperatureModels,
                   "is not allowed: give 0 (the temperature models off) or 1 (on)");
  }
  return std::nullopt;
}

std::optional<std::string> skipSolveWarning(const SolverSettings& s) {
  // A tolerance of 1 eV or more is the documented way to write the starting states without
  // solving; it is kept, but never silently.
  if (s.limits.tolerance < kSkipSolveTolerance) return std::nullopt;
  return "tolerance " + numberText(s.limits.tolerance) +
         " (1 or more) accepts every start guess without solving: the "
         "written states are starting states, not solutions";
}

bool readSettingsFile(const std::string& path, SolverSettings& settings, Diagnostics& diagnostics) {
  std::ifstream in(path);
  if (!in) {
    diagnostics.inputError(path, "the settings file cannot be opened");
    return false;
  }
  in.imbue(std::locale::classic());
  SolverSettings read = settings;
  const bool numbers =
      readOptional(in, read.solverMode, path, "solverMode", diagnostics) &&
      readOptional(in, read.limits.maxIterations, path, "maxIterations", diagnostics) &&
      readOptional(in, read.limits.tolerance, path, "tolerance", diagnostics) &&
      readOptional(in, read.limits.stepLimit, path, "stepLimit", diagnostics) &&
      readOptional(in, read.limits.fieldScale, path, "fieldScale", diagnostics) &&
      readOptional(in, read.fieldEnhancementThreshold, path, "fieldEnhancementThreshold",
                   diagnostics) &&
      readOptional(in, read.temperatureModels, path, "temperatureModels", diagnostics);
  if (!numbers) return false;
  std::string extra;
  if (in >> extra) {
    diagnostics.inputError(path,
                           "the file holds more than seven values (solverMode, maxIterations, "
                           "tolerance, stepLimit, fieldScale, fieldEnhancementThreshold, "
                           "temperatureModels): \"" +
                               extra + "\" follows temperatureModels");
    return false;
  }
  if (const auto problem = settingsRangeProblem(read)) {
    diagnostics.inputError(path, *problem);
    return false;
  }
  if (const auto warning = skipSolveWarning(read)) diagnostics.inputWarning(path, *warning);
  settings = read;
  return true;
}

}  // namespace pvstack
