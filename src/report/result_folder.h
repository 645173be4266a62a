// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

// A finished run's result folder as the report reads it. The report only reads: it never runs a
// simulation, and it reads nothing but the files a run leaves.

namespace pvstack::report {

// IV.csv: the figures of merit line, the light flag, the index of largest power and the points
// (V, mA/cm^2, in the file's sign).
struct IvFile {
  double voc = 0.0, jsc = 0.0, fillFactor = 0.0, efficiency = 0.0;
  bool light = false;
  int maxPoint = 0;
  std::vector<double> v, j;
};

// A table in the layout of thermalEqui.csv: 16 values per node (x µm, Ec, Ev, Efn, Efp eV, n, p,
// acceptor-like and donor-like charge, nt, pt cm^-3, Jn, Jp, J total A/cm^2, recombination,
// generation cm^-3 s^-1).
struct ProfileTable {
  static constexpr int kColumns = 16;
  enum Column {
    kX,
    kEc,
    kEv,
    kEfn,
    kEfp,
    kN,
    kP,
    kAcceptorCharge,
    kDonorCharge,
    kNt,
    kPt,
    kJn,
    kJp,
    kJTotal,
    kRecombination,
    kGeneration
  };
  std::vector<std::vector<double>> rows;
  // True when some node holds a value above 0 (a log axis can show the column).
  bool hasPositive(Column c) const;
  bool hasNegative(Column c) const;
};

// One band diagram of --profiles: profiles/<stem>.csv.
struct ProfileFile {
  std::string stem;               // file name without .csv: a voltage, mpp or voc
  std::optional<double> voltage;  // V, from summary.json when it names the file
  ProfileTable table;
};

struct ResultFolder {
  std::filesystem::path path;
  std::optional<nlohmann::ordered_json> summary;  // summary.json, when present and readable
  std::string summaryProblem;                     // why summary.json could not be read
  std::optional<IvFile> iv;
  std::optional<ProfileTable> thermalEqui;
  std::optional<std::vector<std::pair<double, double>>> qe;  // nm, fraction
  std::vector<ProfileFile> profiles;                         // sorted by voltage, then name
};

// Reads the result files of the folder at path. Nothing, with the reason in problem, when the
// folder does not exist or holds neither IV.csv nor thermalEqui.csv. A file that is present but
// cannot be parsed is also a problem (named with its path).
std::optional<ResultFolder> readResultFolder(const std::filesystem::path& path,
                                             std::string& problem);

// The factor that turns the IV.csv currents into the convention with the generation current
// positive (forward dark current negative): summary.json's current_sign_generation_positive, or,
// without it, 1 for a light run and, for a dark run, the sign that makes the current at the
// largest forward voltage negative.
int generationPositiveSign(const ResultFolder& folder);

// The layer boundaries (µm, front of every layer and the back of the last) recorded in
// summary.json; empty without it.
std::vector<double> layerBoundaries(const ResultFolder& folder);

}  // namespace pvstack::report
