// SPDX-License-Identifier: MIT
// Result folders as a colleague's or a downloaded one may come: profile file names that gnuplot
// would run as commands, and subfolders that are symbolic links to folders elsewhere. Through
// the real executable; each hostile name tries to create a marker file, which must not appear.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report/figures.h"
#include "report/fit_figures.h"
#include "report/report.h"
#include "report_run.h"

namespace pvstack::report {
namespace {

namespace fs = std::filesystem;
using pvstack::testing::onPath;
using pvstack::testing::readText;
using pvstack::testing::runPvstack;
using pvstack::testing::ScratchDir;
using pvstack::testing::writeText;

constexpr const char* kMarker = "MARK";

// One finished light run with its band diagrams, copied into a fresh folder for each case.
class FinishedRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir("folder-safety");
    pvstack::testing::writeLightRunInputs(dir_->path());
    status_ = runPvstack(dir_->path(), {"--profiles", "0.1", "light.amb", "pn.dev"}).status;
  }
  static void TearDownTestSuite() { delete dir_; }
  void SetUp() override {
    if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
    ASSERT_EQ(status_, 0);
  }
  // A copy of the finished run's folder at dir/name.
  static fs::path copyOfRun(const fs::path& dir, const std::string& name) {
    const fs::path copy = dir / name;
    fs::copy(dir_->path() / "output" / "light_pn", copy, fs::copy_options::recursive);
    return copy;
  }
  static const fs::path& inputs() { return dir_->path(); }
  static ScratchDir* dir_;
  static int status_;
};
ScratchDir* FinishedRun::dir_ = nullptr;
int FinishedRun::status_ = -1;

// A profile file name and whether plot draws it (true) or refuses the folder naming it.
struct HostileName {
  const char* name;
  std::string stem;  // profiles/<stem>.csv
  bool drawn;
  const char* problem;  // in the message when refused
};

void PrintTo(const HostileName& c, std::ostream* os) { *os << c.name; }

class HostileProfileNames : public FinishedRun,
                            public ::testing::WithParamInterface<HostileName> {};

TEST_P(HostileProfileNames, RunNoCommandWhenTheFolderIsPlotted) {
  const HostileName& c = GetParam();
  ScratchDir dir(std::string("hostile-") + c.name);
  const fs::path folder = copyOfRun(dir.path(), "run");
  fs::copy_file(folder / "profiles" / "0.1.csv", folder / "profiles" / (c.stem + ".csv"));
  const auto r = runPvstack(dir.path(), {"plot", "run"});
  EXPECT_FALSE(fs::exists(folder / kMarker)) << "a command ran";
  EXPECT_FALSE(fs::exists(dir.path() / kMarker)) << "a command ran";
  if (c.drawn) {
    EXPECT_EQ(r.status, 0) << r.err;
    // The figure of the hostile file is drawn under its own name, beside the ordinary one.
    EXPECT_TRUE(fs::exists(folder / ("bands-" + c.stem + ".svg")));
    EXPECT_TRUE(fs::exists(folder / "bands-0.1.svg"));
  } else {
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("pvstack: error: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    // One line: the name's control characters are written out, not printed.
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
    EXPECT_FALSE(fs::exists(folder / kReportFileName));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileProfileNames,
    ::testing::Values(
        HostileName{"backquote", "a`touch MARK`b", true, ""},
        HostileName{"double_quote_system", "x\"; system(\"touch MARK\"); \"", true, ""},
        HostileName{"single_quote_system", "x'; system('touch MARK'); '", true, ""},
        HostileName{"macro_and_shell", "@x !touch MARK $(touch MARK)", true, ""},
        HostileName{"line_break_and_bang", "v\n!touch MARK\n", false,
                    "profiles/v\\n!touch MARK\\n.csv: the file name holds a line break"},
        HostileName{"carriage_return", "v\r!touch MARK", false,
                    "the file name holds a carriage return"}),
    [](const auto& info) { return std::string(info.param.name); });

// A subfolder that a command removes and writes files in, made a link to an outside folder
// holding a file of the kind the command would remove.
struct LinkedSubfolder {
  const char* name;
  const char* subfolder;
  const char* marker;  // in the outside folder
  bool plotOnly;       // pvstack plot on a finished folder, else a run (with --plot)
};

void PrintTo(const LinkedSubfolder& c, std::ostream* os) { *os << c.name; }

class LinkedSubfolders : public FinishedRun,
                         public ::testing::WithParamInterface<LinkedSubfolder> {};

TEST_P(LinkedSubfolders, AreRefusedAndTheirTargetIsUntouched) {
  const LinkedSubfolder& c = GetParam();
  ScratchDir dir(std::string("linked-") + c.name);
  const fs::path folder = copyOfRun(dir.path(), "run");
  const fs::path outside = dir.path() / "elsewhere";
  writeText(outside / c.marker, "keep me\n");
  fs::remove_all(folder / c.subfolder);
  fs::create_directory_symlink(outside, folder / c.subfolder);
  const fs::path in = inputs();
  const auto r =
      c.plotOnly ? runPvstack(dir.path(), {"plot", "run"})
                 : runPvstack(dir.path(), {"--plot", "--profiles", "0.1", "-o", "run",
                                           (in / "light.amb").string(), (in / "pn.dev").string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("pvstack: error: run/" + std::string(c.subfolder) +
                       ": is a symbolic link; pvstack writes only inside the result folder"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(readText(outside / c.marker), "keep me\n");
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(outside)) ++files;
  EXPECT_EQ(files, 1u) << "nothing written into the link's target";
  EXPECT_TRUE(fs::is_symlink(folder / c.subfolder)) << "the link itself is left as it was";
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkedSubfolders,
                         ::testing::Values(LinkedSubfolder{"run_profiles", "profiles", "keep.csv",
                                                           false},
                                           LinkedSubfolder{"run_plots", "plots", "keep.gp", false},
                                           LinkedSubfolder{"plot_plots", "plots", "keep.gp", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// gnuplot itself reads each quoted text back exactly and runs nothing: backquotes, macros, both
// kinds of quote, backslashes and gnuplot's own shell escape.
TEST(GnuplotQuoting, ReadsBackEveryTextExactlyAndRunsNothing) {
  if (!onPath("gnuplot")) GTEST_SKIP() << "gnuplot is not installed here (Debian: gnuplot-nox)";
  ScratchDir dir("gnuplot-quoting");
  const std::vector<std::string> texts = {"plain.csv",
                                          "a`touch MARK`b",
                                          "x\"; system(\"touch MARK\"); \"",
                                          "x'; system('touch MARK'); '",
                                          "it''s",
                                          "@x",
                                          "back\\slash\\n",
                                          "!touch MARK",
                                          "$(touch MARK)",
                                          ""};
  std::string script = "x = 'touch MARK'\nset print '-'\n";
  std::string expected;
  for (const std::string& t : texts) {
    script += "print " + quoted(t) + "\n";
    expected += t + "\n";
  }
  writeText(dir.path() / "q.gp", script);
  const int raw = std::system(("cd " + pvstack::testing::shellQuote(dir.path().string()) +
                               " && gnuplot q.gp >out.txt 2>err.txt")
                                  .c_str());
  ASSERT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << readText(dir.path() / "err.txt");
  EXPECT_EQ(readText(dir.path() / "out.txt"), expected);
  EXPECT_FALSE(fs::exists(dir.path() / kMarker)) << "a command ran";
}

// fit.json's texts that go into the fit figure's script: a line break is refused naming the data
// set, quotes, backslashes and backquotes are carried as text.
TEST(FitFigure, RefusesControlCharactersAndQuotesTheRestOfFitJson) {
  const auto fit = [](const std::string& curve, const std::string& unit) {
    return nlohmann::json{
        {"data_sets", {{{"kind", "light-jv"}, {"curve_file", curve}, {"residual_unit", unit}}}}};
  };
  std::string problem;
  EXPECT_FALSE(planFitFigure(fit("curves/a\n!touch MARK\n.csv", "mA/cm2"), problem));
  EXPECT_EQ(problem,
            "data set 1: curve_file \"curves/a\\n!touch MARK\\n.csv\" holds a line break, which "
            "the figure's script cannot hold");
  problem.clear();
  EXPECT_FALSE(planFitFigure(fit("curves/a.csv", "mA\r!touch MARK"), problem));
  EXPECT_NE(problem.find("residual_unit \"mA\\r!touch MARK\" holds a carriage return"),
            std::string::npos)
      << problem;
  const auto figure = planFitFigure(fit("curves/it's \\ `.csv", "mA"), problem);
  ASSERT_TRUE(figure);
  EXPECT_NE(figure->script.find("plot \"curves/it's \\\\ \\140.csv\" using"), std::string::npos)
      << figure->script;
}

}  // namespace
}  // namespace pvstack::report
