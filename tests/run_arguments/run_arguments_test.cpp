// SPDX-License-Identifier: MIT
// The argument check a sweep makes of each point against the run itself: for every mistake the
// check must name the problem the run names after "pvstack: error: ", without printing anything,
// and accept what the run accepts.
#include "run_arguments/run_arguments.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "../app/run_pvstack.h"
#include "../app/test_devices.h"
#include "io/diagnostics.h"
#include "results/exit_codes.h"

namespace pvstack {
namespace {

using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

constexpr const char* kErrorPrefix = "pvstack: error: ";

struct ArgumentCase {
  const char* name;
  std::vector<std::string> options;  // after the ambient and device file
  bool accepted;
};

void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.name; }

class RunArguments : public ::testing::TestWithParam<ArgumentCase> {};

TEST_P(RunArguments, CheckNamesWhatTheRunNamesAndPrintsNothing) {
  const ArgumentCase& c = GetParam();
  ScratchDir dir(std::string("run-arguments-") + c.name);
  writeText(dir.path() / "dark.amb", std::string(::pvstack::testing::kDarkAmbient) + "0\n0.1\n");
  writeText(dir.path() / "cell.dev", ::pvstack::testing::uniformDevice());
  std::vector<std::string> args{"pvstack", (dir.path() / "dark.amb").string(),
                                (dir.path() / "cell.dev").string()};
  args.insert(args.end(), c.options.begin(), c.options.end());

  RunArgumentsCheck check;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const std::optional<std::string> problem = check.problem(args);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  if (c.accepted) {
    EXPECT_EQ(problem, std::nullopt) << *problem;
    return;
  }
  ASSERT_TRUE(problem.has_value());
  const auto r = runPvstack(dir.path(), std::vector<std::string>(args.begin() + 1, args.end()));
  EXPECT_EQ(r.status, kExitInputError) << r.err;
  const std::size_t at = r.err.find(kErrorPrefix);
  ASSERT_NE(at, std::string::npos) << r.err;
  const std::size_t begin = at + std::string(kErrorPrefix).size();
  EXPECT_EQ(*problem, r.err.substr(begin, r.err.find('\n', begin) - begin));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunArguments,
    ::testing::Values(
        ArgumentCase{"plain_run", {}, true}, ArgumentCase{"help", {"--help"}, true},
        ArgumentCase{
            "set_and_profiles", {"--set", "layer1.thickness=2", "--profiles", "0.1"}, true},
        ArgumentCase{"unknown_option", {"--bogus"}, false},
        ArgumentCase{"too_many_files", {"a.txt", "b.txt"}, false},
        ArgumentCase{"missing_settings_file", {"missing.txt"}, false},
        ArgumentCase{"set_value_out_of_range", {"--set", "layer1.thickness=-1"}, false},
        ArgumentCase{"set_unknown_key", {"--set", "layer9.thickness=1"}, false},
        ArgumentCase{"profile_off_the_sweep", {"--profiles", "0.05"}, false},
        ArgumentCase{"frequency_above_the_limit", {"--cv-freq", "2e15"}, false},
        ArgumentCase{"resistance_without_analysis", {"--ac-series", "1"}, false},
        ArgumentCase{"mesh_without_intervals",
                     {"--set", "layer1.meshMin=1e-9", "--set", "layer1.meshMax=1e-9"},
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

struct InForceCase {
  const char* name;
  std::vector<std::string> args;     // after the program name
  std::vector<std::string> inForce;  // "--name" or "--name=value", in the table's order
};

void PrintTo(const InForceCase& c, std::ostream* os) { *os << c.name; }

class OptionsInForce : public ::testing::TestWithParam<InForceCase> {};

// What a summary records of a command line and a rerun gives again: the last option of a slot,
// every --set value in order, no informational option; short names as their long ones.
TEST_P(OptionsInForce, AreTheLastOfEachSlotAndEveryRepeatedOne) {
  std::vector<const char*> argv{"pvstack"};
  for (const std::string& a : GetParam().args) argv.push_back(a.c_str());
  HeldDiagnostics held;
  const auto args = parseArguments(static_cast<int>(argv.size()), argv.data(), held.diagnostics());
  ASSERT_TRUE(args) << held.text();
  std::vector<std::string> words;
  for (const GivenOption& g : optionsInForce(*args)) {
    words.push_back(std::string(g.option->name) + (g.option->takesValue ? "=" + g.value : ""));
  }
  EXPECT_EQ(words, GetParam().inForce);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptionsInForce,
    ::testing::Values(
        InForceCase{"none", {"a.amb", "b.dev", "--help"}, {}},
        InForceCase{
            "short_names", {"-q", "-o", "out", "a.amb", "b.dev"}, {"--quiet", "--output=out"}},
        InForceCase{"joined_and_separate_values",
                    {"--profiles=0", "--set", "k=1", "--set=j=2", "--profiles", "mpp"},
                    {"--set=k=1", "--set=j=2", "--profiles=mpp"}},
        InForceCase{"range_after_list", {"--cf-list", "1,2", "--cf", "1:10:2"}, {"--cf=1:10:2"}},
        InForceCase{"list_after_range", {"--cf", "1:10:2", "--cf-list", "1,2"}, {"--cf-list=1,2"}},
        InForceCase{"table_order",
                    {"--ac-shunt", "1e4", "--plot", "--cv-freq", "1e5", "--ac-traps", "frozen"},
                    {"--plot", "--cv-freq=1e5", "--ac-traps=frozen", "--ac-shunt=1e4"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
