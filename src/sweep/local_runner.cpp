// SPDX-License-Identifier: MIT
#include "sweep/local_runner.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "sweep/sweep_folder.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kExecFailedStatus = 127;
// After "pvstack: error: <point.json>"; the system's reason and ")" follow.
constexpr const char* kPointRecordNotWrittenText =
    ": cannot write the point's record, so the point is not run (";

struct Running {
  std::size_t index = 0;
  fs::path folder;
};

// Starts one point's process with its output in the point's run.log; the child's pid, or -1
// when no process could be started (the reason is then in run.log).
pid_t startPoint(const std::vector<std::string>& args, const fs::path& folder, bool endWithParent) {
  const std::string log = (folder / kRunLogName).string();
  const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (logFd < 0) return -1;
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child: only async-signal-safe calls until execv. A parent that died before the
    // death signal was set up is seen as a changed parent process id.
    if (endWithParent && (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)) {
      ::_exit(kExecFailedStatus);
    }
    const int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, STDIN_FILENO);
    ::dup2(logFd, STDOUT_FILENO);
    ::dup2(logFd, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    constexpr char kText[] = "pvstack sweep: the point's program could not be started\n";
    [[maybe_unused]] const auto written = ::write(STDERR_FILENO, kText, sizeof kText - 1);
    ::_exit(kExecFailedStatus);
  }
  ::close(logFd);
  return pid;
}

// Adds a last line to run.log when the process died or left no summary.json, so that the
// table can say why; returns whether the point failed.
bool recordEnd(const fs::path& folder, int waitStatus) {
  const bool exited = WIFEXITED(waitStatus);
  const bool failed = !exited || WEXITSTATUS(waitStatus) != 0;
  std::error_code error;
  const bool hasSummary = fs::is_regular_file(folder / kSummaryFileName, error);
  if (exited && hasSummary) return failed;
  std::ofstream log(folder / kRunLogName, std::ios::app);
  if (WIFSIGNALED(waitStatus)) {
    log << "pvstack sweep: the point's process was ended by signal " << WTERMSIG(waitStatus) << " ("
        << strsignal(WTERMSIG(waitStatus)) << ")\n";
  } else if (exited) {
    log << "pvstack sweep: the point's process ended with exit status " << WEXITSTATUS(waitStatus)
        << "\n";
  }
  return true;
}

// "1:02:03", "4:05" or "12 s".
std::string durationText(double seconds) {
  const long total = std::lround(seconds);
  char text[32];
  if (total >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
  } else if (total >= 60) {
    std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld s", total);
  }
  return text;
}

// Rewrites the progress line in place; the time left is estimated from the rate at which
// this run has finished points so far.
void showProgress(std::size_t done, std::size_t total, std::size_t failed, std::size_t runDone,
                  std::size_t toRun, Clock::time_point start) {
  std::optional<double> secondsLeft;
  if (runDone > 0 && runDone < toRun) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    secondsLeft = elapsed / static_cast<double>(runDone) * static_cast<double>(toRun - runDone);
  }
  std::cerr << '\r' << progressText(done, total, failed, secondsLeft) << "\x1b[K" << std::flush;
}

}  // namespace

std::size_t processorCount() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<std::size_t>(n) : 1;
}

std::optional<std::size_t> parseWorkerCount(std::string_view text) {
  std::size_t n = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), n);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size() || n < 1) {
    return std::nullopt;
  }
  return n;
}

fs::path ownExecutable(const char* argv0) {
  std::error_code error;
  const fs::path self = fs::read_symlink("/proc/self/exe", error);
  return error ? fs::absolute(argv0) : self;
}

std::string progressText(std::size_t done, std::size_t total, std::size_t failed,
                         std::optional<double> secondsLeft) {
  std::string text = "sweep: " + std::to_string(done) + "/" + std::to_string(total) +
                     " points done, " + std::to_string(failed) + " failed";
  if (secondsLeft) text += ", about " + durationText(*secondsLeft) + " left";
  return text;
}

void runProcesses(std::size_t count, std::size_t workers,
                  const std::function<ProcessJob(std::size_t)>& makeJob,
                  const std::function<void(std::size_t, bool)>& onEnd) {
  workers = std::max<std::size_t>(1, workers);
  std::map<pid_t, Running> running;
  std::size_t next = 0;
  while (next < count || !running.empty()) {
    while (next < count && running.size() < workers) {
      const std::size_t index = next++;
      const ProcessJob job = makeJob(index);
      const pid_t pid =
          job.arguments.empty() ? -1 : startPoint(job.arguments, job.folder, job.endWithParent);
      if (pid < 0) {
        onEnd(index, true);
        continue;
      }
      running[pid] = {index, job.folder};
    }
    if (running.empty()) continue;
    int status = 0;
    const pid_t pid = ::waitpid(-1, &status, 0);
    if (pid < 0 && errno != EINTR) break;
    const auto it = running.find(pid);
    if (it == running.end()) continue;
    const Running ended = it->second;
    running.erase(it);
    onEnd(ended.index, recordEnd(ended.folder, status));
  }
}

LocalRunCounts runPointsLocally(const SweepFile& sweep, const LocalRunOptions& options) {
  const std::vector<SweepPoint> points = planPoints(sweep);
  LocalRunCounts counts;
  std::vector<std::size_t> pending;
  for (const SweepPoint& p : points) {
    const fs::path folder = pointFolder(sweep.outputFolder, p.index, points.size());
    if (isPointFinished(folder, pointRecord(sweep, p))) {
      ++counts.skipped;
    } else {
      pending.push_back(p.index);
    }
  }
  const std::size_t toRun = pending.size();
  const Clock::time_point start = Clock::now();
  auto progress = [&] {
    if (options.showProgress) {
      showProgress(counts.skipped + counts.run, points.size(), counts.failed, counts.run, toRun,
                   start);
    }
  };
  progress();
  auto makeJob = [&](std::size_t i) {
    const SweepPoint& p = points[pending[i]];
    const fs::path folder = pointFolder(sweep.outputFolder, p.index, points.size());
    std::error_code error;
    fs::create_directories(folder, error);
    fs::remove(folder / kSummaryFileName, error);
    // Without its record a point's summary could not be told from another point's: the point
    // is not run (and so runs again next time).
    std::string why;
    if (!writeFileAtomically(folder / kPointFileName, pointRecord(sweep, p).dump(2) + "\n", &why)) {
      if (options.showProgress) std::cerr << "\r\x1b[K";
      std::cerr << "pvstack: error: " << (folder / kPointFileName).string()
                << kPointRecordNotWrittenText << why << ")\n";
      return ProcessJob{{}, folder};
    }
    return ProcessJob{pointArguments(sweep, p, options.executable, folder), folder};
  };
  auto onEnd = [&](std::size_t, bool failed) {
    ++counts.run;
    if (failed) ++counts.failed;
    progress();
  };
  runProcesses(toRun, options.workers, makeJob, onEnd);
  if (options.showProgress) std::cerr << '\n';
  return counts;
}

}  // namespace pvstack
