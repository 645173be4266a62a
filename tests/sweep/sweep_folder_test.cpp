// SPDX-License-Identifier: MIT
// The atomic writer of the sweep and fit folders: a write that fails (a folder in the way, a
// file where a folder should be, a full disk) is reported and leaves no temporary file and
// the earlier file as it was.
#include "sweep/sweep_folder.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::Scratch;

// The files below folder whose name ends in ".tmp".
std::vector<std::string> temporaryFiles(const fs::path& folder) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.path().extension() == ".tmp") found.push_back(e.path().string());
  }
  return found;
}

// A target the writer cannot write, made below the scratch folder.
struct BlockedTarget {
  const char* name;
  const char* target;    // relative to the scratch folder
  const char* blocking;  // a regular file made first, or nullptr
  const char* folder;    // a folder made first, or nullptr
};

void PrintTo(const BlockedTarget& c, std::ostream* os) { *os << c.name; }

class BlockedTargets : public ::testing::TestWithParam<BlockedTarget> {};

TEST_P(BlockedTargets, FailAndLeaveNoTemporaryFile) {
  Scratch s;
  if (GetParam().blocking) s.write(GetParam().blocking, "a file of the user's");
  if (GetParam().folder) fs::create_directories(s.path() / GetParam().folder / "inside");
  EXPECT_FALSE(writeFileAtomically(s.path() / GetParam().target, "text\n"));
  EXPECT_EQ(temporaryFiles(s.path()), std::vector<std::string>{});
  if (GetParam().blocking) {
    EXPECT_EQ(readFile(s.path() / GetParam().blocking), "a file of the user's");
  }
  if (GetParam().folder) {
    EXPECT_TRUE(fs::is_directory(s.path() / GetParam().folder / "inside"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Writer, BlockedTargets,
    ::testing::Values(BlockedTarget{"folder_in_the_way", "jobs", nullptr, "jobs"},
                      BlockedTarget{"empty_folder_in_the_way", "jobs", nullptr, "jobs/inside"},
                      BlockedTarget{"parent_is_a_file", "plain/jobs.txt", "plain", nullptr},
                      BlockedTarget{"parent_missing", "missing/jobs.txt", nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Writer, ReplacesAFileWhole) {
  Scratch s;
  s.write("table.csv", "old\n");
  ASSERT_TRUE(writeFileAtomically(s.path() / "table.csv", "new\n"));
  EXPECT_EQ(readFile(s.path() / "table.csv"), "new\n");
  EXPECT_EQ(temporaryFiles(s.path()), std::vector<std::string>{});
}

TEST(Writer, AFullDiskLeavesTheEarlierFileAndNoTemporaryFile) {
  Scratch s;
  s.write("table.csv", "old\n");
  // A file-size limit stands for a full disk: a write beyond it fails (with SIGXFSZ ignored).
  constexpr rlim_t kLimitBytes = 4096;
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = kLimitBytes;
  const auto previous = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const bool written =
      writeFileAtomically(s.path() / "table.csv", std::string(4 * kLimitBytes, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(readFile(s.path() / "table.csv"), "old\n");
  EXPECT_EQ(temporaryFiles(s.path()), std::vector<std::string>{});
}

// The temporary name is predictable (file + "." + process id + ".tmp"): a link planted there, to
// a file outside the folder, is replaced, never written through, and what it points to is kept.
TEST(Writer, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  Scratch s;
  s.write("outside.txt", "a file of the user's");
  fs::create_directory(s.path() / "folder");
  const fs::path target = s.path() / "folder" / "table.csv";
  const fs::path planted = target.string() + "." + std::to_string(::getpid()) + ".tmp";
  fs::create_symlink(s.path() / "outside.txt", planted);
  ASSERT_TRUE(writeFileAtomically(target, "new\n"));
  EXPECT_EQ(readFile(target), "new\n");
  EXPECT_FALSE(fs::is_symlink(target));
  EXPECT_EQ(readFile(s.path() / "outside.txt"), "a file of the user's");
  EXPECT_FALSE(fs::exists(fs::symlink_status(planted)));
}

}  // namespace
}  // namespace pvstack
