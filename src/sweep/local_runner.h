// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sweep/plan.h"
#include "sweep/sweep_file.h"

namespace pvstack {

struct LocalRunOptions {
  std::filesystem::path executable;  // the pvstack that runs each point
  std::size_t workers = 1;           // processes at a time, at least 1
  bool showProgress = false;         // a progress line on standard error, rewritten in place
};

struct LocalRunCounts {
  std::size_t skipped = 0;  // finished before (their summary.json of the same point kept)
  std::size_t run = 0;      // run now
  std::size_t failed = 0;   // of those run now: a non-zero exit status, or the process died
};

// Runs every point of the sweep that is not finished yet, each as its own process (fork and
// execv with the point's argument vector, no shell) writing into its point folder, at most
// workers at a time. Before a point runs, its folder gets its point.json and loses an old
// summary.json; its standard output and error go to run.log, and a process that dies or
// ends without a summary.json gets a last line there saying how. A point that fails never
// stops the others.
LocalRunCounts runPointsLocally(const SweepFile& sweep, const LocalRunOptions& options);

// The progress line's text: "sweep: 12/30 points done, 1 failed, about 2:05 left" (the time
// left as "42 s", "2:05" or "1:02:05"; left out when not known).
std::string progressText(std::size_t done, std::size_t total, std::size_t failed,
                         std::optional<double> secondsLeft);

}  // namespace pvstack
