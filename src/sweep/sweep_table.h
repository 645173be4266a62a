// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sweep/plan.h"
#include "sweep/sweep_file.h"

namespace pvstack {

// One row of the sweep table, read from a point's folder.
struct PointResult {
  SweepPoint point;
  std::string folder;  // relative to the sweep folder, e.g. "points/0007"
  bool solved = false;
  // The figures of merit from summary.json; empty for a dark run, a failed point or a value
  // the run could not give (the efficiency without a known input power).
  std::optional<double> vocV;
  std::optional<double> jscMilliampPerCm2;
  std::optional<double> fillFactorPercent;
  std::optional<double> pmaxMilliwattPerCm2;
  std::optional<double> efficiencyPercent;
  std::string reason;  // why the point failed; empty when solved
  // The first stage of the run that did not solve (summary.json's name, e.g. "qe_scan");
  // empty when solved or when the run left no readable summary.
  std::string failedStage;
};

// The stage name of the quantum-efficiency scan in summary.json. A run whose J-V stages all
// solved and only this scan failed keeps its figures of merit in the table.
inline constexpr const char* kQuantumEfficiencyStage = "qe_scan";

// Reads the result of one point from its folder: its summary.json, when point.json shows
// that it belongs to this point. A failed point whose only unsolved stage is the
// quantum-efficiency scan keeps its figures of merit (its J-V curve solved). A point with no
// summary.json (not run, or its process died) is failed, with the last line of its run.log as the
// reason where there is one.
PointResult readPointResult(const SweepFile& sweep, const SweepPoint& point,
                            std::size_t pointCount);

// The results of every point of the sweep, in point order.
std::vector<PointResult> collectResults(const SweepFile& sweep);

// The number of rows that solved.
std::size_t solvedCount(const std::vector<PointResult>& rows);

// The number of solved points in the table the sweep folder holds (its sweep.json); nothing
// when there is no readable table.
std::optional<std::size_t> solvedPointsInTable(const std::filesystem::path& sweepFolder);

// Writes sweep.csv and sweep.json into the sweep folder; false after reporting on standard
// error a file that could not be written.
bool writeSweepTable(const SweepFile& sweep, const std::vector<PointResult>& rows);

// The CSV form of the table: a header line "index,<axis keys>,status,Voc_V,Jsc_mA_per_cm2,
// FF_percent,Pmax_mW_per_cm2,efficiency_percent,reason", then one line per point; an empty
// cell where a value is missing; numbers in their shortest exact form.
std::string sweepCsv(const SweepFile& sweep, const std::vector<PointResult>& rows);

}  // namespace pvstack
