// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sweep/sweep_file.h"

namespace pvstack {

// One --set override of a point.
struct Assignment {
  std::string key;
  std::string value;
  bool operator==(const Assignment&) const = default;
};

// One point of a sweep: its number (from 0) and the value of every axis, in axis order.
struct SweepPoint {
  std::size_t index = 0;
  std::vector<Assignment> assignments;
};

// The points of a sweep file, in order: product mode counts like nested loops with the last
// axis innermost; zip mode takes the i-th value of every axis.
std::vector<SweepPoint> planPoints(const SweepFile& sweep);

// The number of points planPoints gives, or nothing when it exceeds kMaxSweepPoints (or
// when the axes of a zip differ in length).
std::optional<std::size_t> pointCount(const std::vector<Axis>& axes, CombineMode mode);

// The folder of point index of a sweep of count points: points/NNNN below the sweep folder,
// zero-padded to 4 digits or to as many as the last index needs.
std::filesystem::path pointFolder(const std::filesystem::path& sweepFolder, std::size_t index,
                                  std::size_t count);

// The argument vector that runs one point: executable -q -o FOLDER --set k=v ... AMBIENT
// DEVICE [SETTINGS]. Every element is passed as it is, never through a shell.
std::vector<std::string> pointArguments(const SweepFile& sweep, const SweepPoint& point,
                                        const std::filesystem::path& executable,
                                        const std::filesystem::path& folder);

}  // namespace pvstack
