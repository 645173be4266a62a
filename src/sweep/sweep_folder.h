// SPDX-License-Identifier: MIT
#pragma once

// The files of a sweep folder:
//   plan.json                 the sweep file as read (absolute base files, mode, axes with their
//                             values, the points' options); written before any point runs,
//                             read by collect
//   sweep.csv, sweep.json     the table, one row per point
//   points/NNNN/point.json    the point's record: index, --set list and base files
//   points/NNNN/run.log       the point's standard output and error (and, when its process
//                             died, a last line saying how)
//   points/NNNN/summary.json  written by the point's run

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "results/names.h"
#include "sweep/plan.h"
#include "sweep/sweep_file.h"

namespace pvstack {

inline constexpr const char* kPlanFileName = "plan.json";
inline constexpr const char* kPointFileName = "point.json";
inline constexpr const char* kRunLogName = "run.log";

// Writes text to path whole: under a temporary name in the same folder (path + "." + the
// process id + ".tmp"), then renamed. False when it could not be written or renamed (a full
// disk, a folder in the way, a missing folder), with the system's reason in reason when it is
// given; the temporary file is then removed and the file at path, when there was one, is left
// as it was.
bool writeFileAtomically(const std::filesystem::path& path, const std::string& text,
                         std::string* reason = nullptr);

// The record that identifies a point's run: its index, its "key=value" list and the base files.
nlohmann::json pointRecord(const SweepFile& sweep, const SweepPoint& point);

// True when folder holds a summary.json of a run of exactly this point (its point.json equals
// the record): such a point is not run again.
bool isPointFinished(const std::filesystem::path& folder, const nlohmann::json& record);

// Writes plan.json into the sweep folder (created when missing); false when it could not, with
// the system's reason in reason when it is given.
bool writePlanFile(const SweepFile& sweep, std::string* reason = nullptr);

// Reads plan.json of a sweep folder back; on a mistake nothing, with problem set to one line
// "<file>: <what is wrong>". A plan written before plans held the options (no "options"
// entry) takes them from the folder's point records, so that such a folder still collects.
std::optional<SweepFile> readPlanFile(const std::filesystem::path& sweepFolder,
                                      std::string& problem);

// Reads a JSON file; nothing when it is missing or not valid JSON.
std::optional<nlohmann::json> readJsonFile(const std::filesystem::path& path);

}  // namespace pvstack
