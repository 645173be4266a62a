// SPDX-License-Identifier: MIT
#pragma once

// The fit file (TOML): the base files, the fixed and the free --set values, the measured data.
//   device = "cell.dev"             base files, relative to the fit file's folder
//   ambient = "light.amb"           the default ambient of the data sets
//   settings = "fast.txt"           optional
//   output = "fit"                  optional: the fit folder (default: named after the file)
//   set = ["CdTe.meshMax=40"]       optional: --set values of every run, not fitted
//   max_iterations = 30             optional: Levenberg-Marquardt iterations
//   [[parameter]]                   one table per free parameter
//   key = "CdTe.acceptors"          a --set key
//   start = 2e13                    in the key's own unit
//   bounds = [1e12, 1e17]           lower and upper bound; the start lies between them
//   scale = "log"                   "linear" (default) or "log" (positive bounds)
//   step = 0.01                     optional: finite-difference step in the scaled value
//   [[data]]                        one table per measured data set
//   kind = "light-jv"               "light-jv", "dark-jv" (fitted on log10 |J|) or "eqe"
//   file = "light.csv"              two columns with units in the header line
//   ambient = "light.amb"           optional: the ambient of the runs that simulate it
//   weight = 1                      optional: multiplies the set's residuals
//   window = [0, 0.8]               optional: V (J-V) or nm (EQE) range of points fitted
//   qe_bias = "light"               optional, EQE only: the scan's --qe-bias, --qe-voltage and
//   qe_voltage = 0.0                --qe-range (the conditions the EQE was measured at)
//   qe_range = "300:1200:10"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/qe_request.h"
#include "overrides/overrides.h"

namespace pvstack {

// How a parameter is seen by the optimiser: the scaled value u it moves.
enum class ParameterScale {
  kLinear,  // u = (p - lower) / (upper - lower): the bounds are 0 and 1
  kLog,     // u = log10(p)
};

struct FitParameter {
  std::string key;                               // a --set key
  double start = 0.0, lower = 0.0, upper = 0.0;  // the key's unit
  ParameterScale scale = ParameterScale::kLinear;
  double step = 1e-2;  // finite-difference step in u
};

enum class DataKind {
  kLightJv,  // current density (mA/cm2, generation current positive) against voltage
  kDarkJv,   // the same in the dark, fitted on log10 |J|
  kEqe,      // external quantum efficiency (fraction) against wavelength (nm)
};

// "light-jv", "dark-jv", "eqe".
std::string_view dataKindWord(DataKind kind);

struct DataSetEntry {
  DataKind kind = DataKind::kLightJv;
  std::filesystem::path file;
  std::filesystem::path ambient;
  double weight = 1.0;
  std::optional<double> windowLow, windowHigh;  // V or nm
  QeRequest qe;  // an EQE's scan conditions (qe_bias, qe_voltage, qe_range)
};

// The options of the run that simulates the set: the --qe-* options of its scan conditions, in
// the order --qe-bias, --qe-voltage, --qe-range (none for a J-V or an EQE without conditions).
std::vector<std::string> qeRunOptions(const DataSetEntry& entry);

// A fit file, read and checked. Every path is absolute.
struct FitFile {
  std::filesystem::path file;
  std::filesystem::path device;
  std::optional<std::filesystem::path> settings;
  std::filesystem::path outputFolder;
  std::vector<Override> fixed;
  std::vector<FitParameter> parameters;
  std::vector<DataSetEntry> data;
  int maxIterations = 30;
};

// Reads the fit file at path. On a mistake returns nothing and sets problem to one line
// "<file>: [line N: ]<what is wrong>". The base and data files must exist; the keys are not
// checked against the device here (the runs do that).
std::optional<FitFile> readFitFile(const std::filesystem::path& path, std::string& problem);

// The same from text already read; path names the file and anchors relative paths.
std::optional<FitFile> parseFitText(std::string_view text, const std::filesystem::path& path,
                                    std::string& problem);

// The scaled value of a physical one, and back.
double toScaled(const FitParameter& p, double value);
double fromScaled(const FitParameter& p, double u);

}  // namespace pvstack
