// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "report/figures.h"

// The figures of a sweep folder (the sweep.json that pvstack sweep and collect write): each
// figure of merit against the axis of a one-axis (or zipped) sweep, or as a map over the two
// axes of a product sweep. Scripts carry their points inline and run from the sweep folder.

namespace pvstack::report {

inline constexpr const char* kSweepTableName = "sweep.json";
inline constexpr const char* kTooManyAxesText =
    "only one- and two-axis sweeps are drawn (a zipped sweep against its first axis); this "
    "sweep has ";

// One axis of the sweep: its --set key and its values as numbers, in the order of the file.
struct SweepAxisValues {
  std::string key;
  std::vector<double> values;
  std::vector<std::string> texts;  // the values as sweep.json holds them, for the table
};

// One point of the sweep table. The figures of merit are empty for a failed point and where
// the run could not give them.
struct SweepRow {
  std::size_t index = 0;
  std::vector<double> axisValues;  // one per axis, in axis order
  bool solved = false;
  std::optional<double> vocV, jscMilliampPerCm2, fillFactorPercent, pmaxMilliwattPerCm2,
      efficiencyPercent;
  std::string reason;
  // The J-V curve solved, only the quantum-efficiency scan failed: the figures of merit are
  // drawn, marked.
  bool qeScanFailed = false;
};

struct SweepTable {
  bool zipped = false;
  std::vector<SweepAxisValues> axes;
  std::vector<SweepRow> rows;
};

// Reads <folder>/sweep.json; on a mistake (missing, not JSON, an axis value that is not a
// number) nothing, with problem set to one line naming the file.
std::optional<SweepTable> readSweepTable(const std::string& folder, std::string& problem);

// True when an axis is drawn on a logarithmic scale: every value above zero and the largest
// more than kLogAxisSpan times the smallest.
inline constexpr double kLogAxisSpan = 100.0;
bool wantsLogAxis(const std::vector<double>& values);

// The figures of the table: sweep_voc, sweep_jsc, sweep_ff and sweep_efficiency, as curves
// against the axis (one axis, or a zipped sweep) or as maps (two axes of a product sweep). A
// figure of merit that no point gives (a dark sweep has none, a failed point gives none) is
// left out, so the list may be empty. Nothing, with problem set, for a product sweep of three
// or more axes.
std::optional<std::vector<Figure>> planSweepFigures(const SweepTable& table, std::string& problem);

// The names of the figures planSweepFigures may plan (their SVG files without ".svg"),
// whether or not a table gives them.
std::vector<std::string> sweepFigureNames();

}  // namespace pvstack::report
