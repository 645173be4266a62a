// SPDX-License-Identifier: MIT
// Sweeps of devices from a randomised grid that used to end early: a p-i-n cell past Voc in
// 0.05 V steps and p-type wide-gap windows on n-type absorbers in the dark; in the
// quasi-Fermi-level solver, n-type windows on n-type absorbers under light at high injection.
// Each either completes, or ends with the failure shown on the console and reported on stderr.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "run_pvstack.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;

struct GridCase {
  const char* folder;   // below tests/app/data
  const char* ambient;  // without .amb
  std::size_t voltages;
  bool completes;
  bool quasiFermi = false;  // solver mode 1
};

const GridCase kGridCases[] = {
    {"grid-pin", "light", 23, true},
    {"grid-window", "dark", 21, true},
    // Its Newton update stalls at a round-off floor above the tolerance (0.6 V and others):
    // accepted there by the round-off test.
    {"grid-window-2", "dark", 21, true},
    // The outer passes settle on a two-pass cycle of about 2 kT from 0.55 V on (the Poisson step
    // with frozen quasi-Fermi levels over-responds where transport sets the densities): solved by
    // Newton-Krylov on the outer pass.
    {"grid-cycle", "light", 13, true, true},
    // The outer passes contract by about 0.96 per pass at 0.5 V.
    {"grid-slow", "light", 12, true, true},
};

class GridSweeps : public ::testing::TestWithParam<GridCase> {};

TEST_P(GridSweeps, CompleteOrReportWhereTheyStopped) {
  const GridCase& c = GetParam();
  ScratchDir dir(std::string("grid-") + c.folder);
  const std::filesystem::path source =
      std::filesystem::path(PVSTACK_SOURCE_DIR) / "tests" / "app" / "data" / c.folder;
  std::filesystem::copy(source, dir.path() / "run");
  const std::filesystem::path run = dir.path() / "run";
  // The light ambient files of the quasi-Fermi cases name the examples' spectrum.
  std::filesystem::copy_file(std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples" / "am15g.spe",
                             run / "am15g.spe");
  std::vector<std::string> args = {std::string(c.ambient) + ".amb", "cell.dev"};
  if (c.quasiFermi) args.insert(args.end(), {"--set", "settings.solverMode=1"});
  const testing::RunResult r = runPvstack(run, args);
  const auto points =
      csvRows(readText(run / "output" / (std::string(c.ambient) + "_cell") / "IV.csv"), 5);
  if (c.completes) {
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(points.size(), c.voltages);
    EXPECT_EQ(r.out.find("too many iterations"), std::string::npos) << r.out;
  } else {
    EXPECT_EQ(r.status, 2);
    ASSERT_LT(points.size(), c.voltages);
    EXPECT_NE(r.out.find("too many iterations, failed in converging at"), std::string::npos);
    EXPECT_NE(r.err.find("pvstack: error: output/" + std::string(c.ambient) + "_cell: the " +
                         c.ambient + " sweep stopped at"),
              std::string::npos)
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Sweeps, GridSweeps, ::testing::ValuesIn(kGridCases), [](const auto& info) {
  std::string name = info.param.folder;
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
});

}  // namespace
}  // namespace pvstack
