// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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
// ends without a summary.json gets a last line there saying how. A point whose point.json
// cannot be written (a full disk) is not run and counts as failed, after a line on standard
// error naming the file and the reason; it runs on the next call. A point that fails never
// stops the others.
LocalRunCounts runPointsLocally(const SweepFile& sweep, const LocalRunOptions& options);

// One process to run: its argument vector (argument 0 the program's path) and the folder
// whose run.log receives its standard output and error. With endWithParent the process is
// killed (SIGKILL) when the process that started it dies, however it dies, instead of running
// on unwatched (Linux).
struct ProcessJob {
  std::vector<std::string> arguments;
  std::filesystem::path folder;
  bool endWithParent = false;
};

// Runs count processes, at most workers at a time, each started with fork and execv (no
// shell). makeJob(i) is called just before process i starts (it may prepare the folder,
// which must exist when it returns; a job without arguments is one it could not prepare, and
// is not started); onEnd(i, failed) when it has ended, failed meaning a
// non-zero exit status, death by a signal, no summary.json in its folder, or a process that
// could not be started. A process that dies or leaves no summary.json gets a last line in
// its run.log saying how. Process i is started before process i + 1.
void runProcesses(std::size_t count, std::size_t workers,
                  const std::function<ProcessJob(std::size_t)>& makeJob,
                  const std::function<void(std::size_t, bool)>& onEnd);

// The number of processors online (at least 1): the default number of workers.
std::size_t processorCount();

// The number of a -j or --per-task option: a whole number of at least 1, or nothing.
std::optional<std::size_t> parseWorkerCount(std::string_view text);

// This program's own file (from /proc/self/exe, else argv0 made absolute), to start workers.
std::filesystem::path ownExecutable(const char* argv0);

// The progress line's text: "sweep: 12/30 points done, 1 failed, about 2:05 left" (the time
// left as "42 s", "2:05" or "1:02:05"; left out when not known).
std::string progressText(std::size_t done, std::size_t total, std::size_t failed,
                         std::optional<double> secondsLeft);

}  // namespace pvstack
