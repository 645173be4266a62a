// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pvstack {

// How the axes of a sweep combine into points.
enum class CombineMode {
  kProduct,  // every combination; the last axis varies fastest, as in nested loops
  kZip,      // the i-th value of every axis together; all axes have the same length
};

// One swept input: a --set key and the values it takes, as the text given to --set.
struct Axis {
  std::string key;
  std::vector<std::string> values;
};

// A sweep file, read and checked. Every path is absolute.
struct SweepFile {
  std::filesystem::path file;  // the sweep file itself
  std::filesystem::path ambient;
  std::filesystem::path device;
  std::optional<std::filesystem::path> settings;
  std::filesystem::path outputFolder;  // default: beside the sweep file, named after it
  CombineMode mode = CombineMode::kProduct;
  std::vector<Axis> axes;  // in the order of the file
  // Options every point's run gets besides its --set values, e.g. --cv-freq 1e6 or --plot:
  // the run options of OptionScope::kPoint (run_arguments.h), each followed by its value
  // where it takes one.
  std::vector<std::string> options;
};

// The most points a sweep may have; a larger plan is almost surely a mistake in a count.
inline constexpr std::size_t kMaxSweepPoints = 1'000'000;

// Reads the sweep file at path (TOML). On a mistake returns nothing and sets problem to one
// line "<file>: [line N: ]<what is wrong>". The base files must exist.
std::optional<SweepFile> readSweepFile(const std::filesystem::path& path, std::string& problem);

// The same from text already read; path names the file in messages and relative paths are
// taken from its folder.
std::optional<SweepFile> parseSweepText(std::string_view text, const std::filesystem::path& path,
                                        std::string& problem);

// The text given to --set for a computed range value: rounded to 12 significant digits, so
// that a range's round-off does not show (0.3, not 0.30000000000000004), and written in the
// shortest form that reads back as the same number. The run reads this text, so the table's
// value is exactly the value the run used.
std::string rangeValueText(double value);

// The values of a linear range of count points from start to stop; the first is start and
// the last is stop exactly. count 1 gives start alone.
std::vector<double> linearRange(double start, double stop, std::size_t count);

// The same with logarithmically even steps; start and stop must be positive.
std::vector<double> logRange(double start, double stop, std::size_t count);

}  // namespace pvstack
