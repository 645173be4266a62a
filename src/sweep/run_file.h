// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "run_arguments/run_arguments.h"

// A saved setup: one run's command line as a TOML file, read and written, and the same taken
// from the summary.json of a finished run. A run file:
//   ambient = "light.amb"          the input files, relative to the run file's folder
//   device = "cell.dev"
//   settings = "fast.txt"          optional
//   set = ["CdTe.thickness=2"]     the --set values, in order
//   output = "out"                 optional (default: output/<ambient>_<device>)
//   profiles = "0,mpp,voc"         every other option of a run (runOptions() of the scopes
//   plot = true                    kRun and kPoint) under its name without "--": a flag
//   cv-freq = 1e6                  true or false, a value as a text or a number
// The run is the command line given in the run file's folder, with the paths as written there.
// Every key comes from the option table of the command line: an option added there is a key
// of run files and of summary.json without a further edit.

namespace pvstack {

// A run read from a run file or a summary: the folder it starts in, its input files and its
// options in force (in the order of runOptions()), with their paths as given (relative to
// folder, or absolute).
struct RunFile {
  std::filesystem::path folder;  // absolute
  std::string ambient, device;
  std::optional<std::string> settings;
  std::vector<GivenOption> options;
};

// The key of an option in a run file and in summary.json: its name without "--".
std::string_view runFileKey(const RunOption& option);

// Reads the run file at path (TOML). On a mistake returns nothing and sets problem to one line
// "<file>: [line N: ]<what is wrong>"; the input files must exist, and every option value is
// checked as the command line checks it.
std::optional<RunFile> readRunFile(const std::filesystem::path& path, std::string& problem);

// The same from text already read; path names the file in messages and relative paths are
// taken from its folder.
std::optional<RunFile> parseRunText(std::string_view text, const std::filesystem::path& path,
                                    std::string& problem);

// The run that wrote the summary.json at path (or in the result folder at path): the folder it
// was started in, its input files, --set values, output folder and options. On a summary
// without what a rerun needs (or whose input files are gone), nothing, with problem as above.
std::optional<RunFile> readRunFromSummary(const std::filesystem::path& path, std::string& problem);

// The command line of the run in its folder, without the program name: the input files, then
// the options.
std::vector<std::string> runArguments(const RunFile& run);

// The run as the text of a run file in folder, its paths relative to folder (absolute where no
// relative path leads there); comment, when not empty, is the first line's text after "# ".
std::string runFileText(const RunFile& run, const std::filesystem::path& folder,
                        const std::string& comment);

}  // namespace pvstack
