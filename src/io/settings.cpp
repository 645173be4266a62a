// SPDX-License-Identifier: MIT
#include "io/settings.h"

#include <fstream>
#include <locale>

#include "io/diagnostics.h"

namespace pvstack {
namespace {

template <typename T>
bool readOptional(std::istream& in, T& value, const std::string& path, const char* name) {
  T read{};
  if (in >> read) {
    value = read;
    return true;
  }
  if (in.eof()) return true;  // a shorter file keeps the remaining defaults
  reportInputError(path, std::string("the settings value ") + name + " is not a number");
  return false;
}

}  // namespace

bool readSettingsFile(const std::string& path, SolverSettings& settings) {
  std::ifstream in(path);
  if (!in) {
    reportInputError(path, "the settings file cannot be opened");
    return false;
  }
  in.imbue(std::locale::classic());
  return readOptional(in, settings.solverMode, path, "solverMode") &&
         readOptional(in, settings.maxIterations, path, "maxIterations") &&
         readOptional(in, settings.tolerance, path, "tolerance") &&
         readOptional(in, settings.stepLimit, path, "stepLimit") &&
         readOptional(in, settings.fieldScale, path, "fieldScale");
}

}  // namespace pvstack
