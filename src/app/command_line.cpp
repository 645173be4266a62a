// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <filesystem>
#include <iostream>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/simulation.h"
#include "device/mesh.h"
#include "io/ambient.h"
#include "io/device_file.h"
#include "io/diagnostics.h"
#include "io/settings.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

constexpr const char* kVersionText = "pvstack 0.1.0";
constexpr const char* kUsageText =
    "Usage: pvstack AMBIENT_FILE DEVICE_FILE [SETTINGS_FILE]\n"
    "\n"
    "Simulates a one-dimensional layered semiconductor device (drift-diffusion with\n"
    "defect states): thermal equilibrium, then the dark or illuminated current-voltage\n"
    "curve, optionally the quantum efficiency.\n"
    "\n"
    "  AMBIENT_FILE   operating conditions (.amb): illumination, temperature, contacts,\n"
    "                 voltages\n"
    "  DEVICE_FILE    XML layer stack (.dev)\n"
    "  SETTINGS_FILE  optional: solverMode maxIterations tolerance stepLimit fieldScale\n"
    "                 (solverMode 0: coupled Newton solver; 1: quasi-Fermi-level solver\n"
    "                 with thermionic-field emission at heterointerfaces)\n"
    "\n"
    "Results go to output/<ambient>_<device>/ (thermalEqui.csv, IV.csv, QE.csv).\n"
    "Exit status: 0 success, 1 input error, 2 a solve failed or results not written.\n"
    "\n"
    "  -h, --help     show this text\n"
    "  --version      show the version\n";

void eraseFirst(std::string& text, std::string_view part) {
  const std::size_t at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
}

}  // namespace

std::string outputFolderName(const std::string& ambientPath, const std::string& devicePath) {
  std::string a = ambientPath;
  eraseFirst(a, ".amb");
  std::string d = devicePath;
  eraseFirst(d, ".dev");
  std::string name = "output/" + a + "_" + d;
  for (char& c : name) {
    if (c == '\\' || c == ':' || c == '.') c = '_';
  }
  return name;
}

int runCommandLine(int argc, const char* const* argv) {
  if (argc >= 2) {
    const std::string_view first = argv[1];
    if (first == "-h" || first == "--help") {
      std::cout << kUsageText;
      return kExitSuccess;
    }
    if (first == "--version") {
      std::cout << kVersionText << '\n';
      return kExitSuccess;
    }
  }
  if (argc < 3) {
    std::cout << kNotEnoughArgumentsText << '\n';
    std::cerr << "pvstack: error: give an ambient file and a device file (pvstack --help)\n";
    return kExitInputError;
  }
  const std::string ambientPath = argv[1];
  const std::string devicePath = argv[2];

  Ambient ambient;
  if (!readAmbientFile(ambientPath, ambient)) return kExitInputError;
  std::vector<Layer> layers;
  if (!readDeviceFile(devicePath, layers)) return kExitInputError;
  if (const auto problem = meshProblem(layers)) {
    reportInputError(devicePath, *problem);
    return kExitInputError;
  }
  if (!(ambient.temperature > 0.0)) {
    reportInputError(ambientPath, "the temperature must be positive (K)");
    return kExitInputError;
  }
  const double kT = ambient.temperature * kBoltzmannEvPerK;
  Device device = buildDevice(layers, kT);
  const std::string outputFolder = outputFolderName(ambientPath, devicePath);

  SolverSettings settings;
  settings.maxIterations = device.maxIterations;
  settings.tolerance = device.tolerance;
  settings.stepLimit = device.stepLimit;
  settings.fieldScale = device.fieldScale;
  if (argc == 4 && !readSettingsFile(argv[3], settings)) return kExitInputError;
  device.maxIterations = settings.maxIterations;
  device.tolerance = settings.tolerance;
  device.stepLimit = settings.stepLimit;
  device.fieldScale = settings.fieldScale;
  std::error_code ignored;
  std::filesystem::create_directory("output", ignored);

  const bool complete = runSimulation(device, outputFolder, settings.solverMode, ambient, kT);
  return complete ? kExitSuccess : kExitSolverFailure;
}

}  // namespace pvstack
