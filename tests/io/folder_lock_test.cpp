// SPDX-License-Identifier: MIT
// The lock on an output folder: taken, refused while held, released with its holder (also a
// killed one); and through the real executable, every command that writes a folder refuses
// one that another process holds, and two runs into one folder at once leave one run's files.
#include "io/folder_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "../app/run_pvstack.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

const fs::path kExamples = fs::path(PVSTACK_SOURCE_DIR) / "examples";

TEST(FolderLock, IsRefusedWhileHeldAndFreeOnceReleased) {
  ScratchDir dir("lock-held");
  const fs::path folder = dir.path() / "a" / "b";
  {
    FolderLockResult first = lockFolder(folder);
    ASSERT_EQ(first.status, FolderLockStatus::kLocked) << first.problem;
    EXPECT_TRUE(fs::is_directory(folder));  // every missing level made
    // A second open of the folder is another holder, as another process would be.
    const FolderLockResult second = lockFolder(folder);
    EXPECT_EQ(second.status, FolderLockStatus::kInUse);
    EXPECT_EQ(second.problem, folder.string() + ": " + kFolderInUseText);
    // A moved lock is still held.
    const FolderLock moved = std::move(first.lock);
    EXPECT_EQ(lockFolder(folder).status, FolderLockStatus::kInUse);
  }
  EXPECT_EQ(lockFolder(folder).status, FolderLockStatus::kLocked);
  EXPECT_TRUE(fs::is_empty(folder));  // the lock adds nothing to the folder
}

TEST(FolderLock, AFolderThatCannotBeMadeIsNamedWithTheReason) {
  ScratchDir dir("lock-blocked");
  testing::writeText(dir.path() / "file", "a file where a folder should be");
  for (const fs::path& folder : {dir.path() / "file", dir.path() / "file" / "run"}) {
    const FolderLockResult r = lockFolder(folder);
    EXPECT_EQ(r.status, FolderLockStatus::kCannotCreate) << folder;
    EXPECT_EQ(r.problem, folder.string() + ": the folder cannot be created (Not a directory)");
  }
}

// A command of the program and the folder it writes into, below the scratch folder.
struct WritingCommand {
  const char* name;
  std::vector<std::string> args;
  const char* folder;
};

void PrintTo(const WritingCommand& c, std::ostream* os) { *os << c.name; }

class HeldFolder : public ::testing::TestWithParam<WritingCommand> {};

TEST_P(HeldFolder, IsRefusedWithTheFolderNamedAndLeftAsItWas) {
  ScratchDir dir("lock-command");
  const fs::path folder = dir.path() / GetParam().folder;
  if (std::string(GetParam().name) == "collect") {
    ASSERT_EQ(
        testing::runPvstack(dir.path(), {"sweep", "--jobs", "jobs.txt", "-o", "sweep",
                                         (kExamples / "schottky/temperature-series.toml").string()})
            .status,
        0);
  }
  // The folder as another process is writing it: a file of its own, and its lock.
  testing::writeText(folder / "IV.csv", "the other process's");
  const std::set<std::string> before = [&] {
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(folder)) names.insert(e.path().string());
    return names;
  }();
  const FolderLockResult held = lockFolder(folder);
  ASSERT_EQ(held.status, FolderLockStatus::kLocked);
  const testing::RunResult r = testing::runPvstack(dir.path(), GetParam().args);
  EXPECT_EQ(r.status, 1);
  const bool namedAsGiven =
      GetParam().name == std::string("run") || GetParam().name == std::string("plot");
  EXPECT_EQ(r.err,
            "pvstack: error: " + (namedAsGiven ? std::string(GetParam().folder) : folder.string()) +
                ": " + kFolderInUseText + "\n");
  std::set<std::string> after;
  for (const auto& e : fs::recursive_directory_iterator(folder)) after.insert(e.path().string());
  EXPECT_EQ(after, before);
  EXPECT_EQ(testing::readText(folder / "IV.csv"), "the other process's");
}

INSTANTIATE_TEST_SUITE_P(
    EveryWritingCommand, HeldFolder,
    ::testing::Values(
        WritingCommand{"run",
                       {"-o", "run", (kExamples / "silicon/light.amb").string(),
                        (kExamples / "silicon/cell.dev").string()},
                       "run"},
        WritingCommand{
            "sweep",
            {"sweep", "-o", "sweep", (kExamples / "schottky/temperature-series.toml").string()},
            "sweep"},
        WritingCommand{"collect", {"collect", "sweep"}, "sweep"},
        WritingCommand{"plot", {"plot", "run"}, "run"},
        WritingCommand{"fit", {"fit", "-o", "fit", (kExamples / "fit/FIT.toml").string()}, "fit"}),
    [](const auto& info) { return std::string(info.param.name); });

// Starts pvstack with args in dir, its output thrown away; the child's pid.
pid_t startPvstack(const fs::path& dir, const std::vector<std::string>& args) {
  std::vector<std::string> all = {PVSTACK_EXECUTABLE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    if (::chdir(dir.c_str()) == 0) ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return pid;
}

// Whether process pid holds a flock on folder, as /proc/locks lists it ("1: FLOCK ADVISORY
// WRITE <pid> <major>:<minor>:<inode> 0 EOF").
bool holdsLock(pid_t pid, const fs::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) return false;
  std::istringstream locks(testing::readText("/proc/locks"));
  const std::string owner = " " + std::to_string(pid) + " ";
  const std::string inode = ":" + std::to_string(info.st_ino) + " ";
  for (std::string line; std::getline(locks, line);) {
    if (line.find("FLOCK") != std::string::npos && line.find(owner) != std::string::npos &&
        line.find(inode) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// Whether process pid has ended (it is not reaped: waitpid still collects it).
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

// Waits until pid holds the lock on folder (at most 20 s, a loaded machine); false at once when
// pid ended first.
bool waitForLock(pid_t pid, const fs::path& folder) {
  for (int i = 0; i < 20000; ++i) {
    if (holdsLock(pid, folder)) return true;
    if (hasEnded(pid)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::set<std::string> filesBelow(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file()) names.insert(e.path().lexically_relative(folder).string());
  }
  return names;
}

TEST(FolderLockRun, TwoRunsIntoOneFolderAtOnceLeaveOneRunsFilesAndAKilledRunNoLock) {
  ScratchDir dir("lock-race");
  const fs::path folder = dir.path() / "same";
  const std::string ambient = (kExamples / "silicon/light.amb").string();
  const std::string device = (kExamples / "silicon/cell.dev").string();
  // The first run is held still while it holds the folder, so that the second surely
  // starts while the first is writing. Its finer mesh keeps it running for a second or so, long
  // enough for the lock to be seen on a loaded machine.
  const pid_t first = startPvstack(dir.path(), {"-q", "-o", "same", "--profiles", "0", "--set",
                                                "base.meshMax=20", ambient, device});
  ASSERT_TRUE(waitForLock(first, folder));
  ASSERT_EQ(::kill(first, SIGSTOP), 0);
  const testing::RunResult second =
      testing::runPvstack(dir.path(), {"-q", "-o", "same", "--profiles", "0.2", ambient, device});
  ASSERT_EQ(::kill(first, SIGCONT), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(first, &status, 0), first);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, std::string("pvstack: error: same: ") + kFolderInUseText + "\n");
  const std::set<std::string> firstRunsFiles = {"IV.csv", "summary.json", "thermalEqui.csv",
                                                "profiles/0.csv"};
  EXPECT_EQ(filesBelow(folder), firstRunsFiles);

  // A run killed while it holds the folder leaves no lock: the next run writes it.
  const pid_t killed =
      startPvstack(dir.path(), {"-q", "-o", "same", "--set", "base.meshMax=20", ambient, device});
  ASSERT_TRUE(waitForLock(killed, folder));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  ASSERT_EQ(::waitpid(killed, &status, 0), killed);
  const testing::RunResult next =
      testing::runPvstack(dir.path(), {"-q", "-o", "same", "--profiles", "0.2", ambient, device});
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(filesBelow(folder), (std::set<std::string>{"IV.csv", "summary.json", "thermalEqui.csv",
                                                       "profiles/0.2.csv"}));
}

}  // namespace
}  // namespace pvstack
