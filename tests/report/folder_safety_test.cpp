// SPDX-License-Identifier: MIT
// Result folders as a colleague's or a downloaded one may come: profile file names that gnuplot
// would run as commands, and subfolders that are symbolic links to folders elsewhere. Through
// the real executable; each hostile name tries to create a marker file, which must not appear.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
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

// Files of a finished folder made into what no run writes: a FIFO (which would block the
// reader for ever), a link to /dev/zero (which would fill the memory) and summary.json values
// of the wrong type or shape. plot reads past them and ends with the given status.
struct DamagedFile {
  const char* name;
  std::function<void(const fs::path&)> damage;  // applied to the copied folder
  int status;
  const char* figure;        // drawn all the same; nullptr for a refused folder
  const char* message = "";  // in standard error
};

void PrintTo(const DamagedFile& c, std::ostream* os) { *os << c.name; }

class DamagedFiles : public FinishedRun, public ::testing::WithParamInterface<DamagedFile> {};

// Replaces the first match of pattern in the folder's summary.json by replacement.
void editSummary(const fs::path& folder, const std::string& pattern,
                 const std::string& replacement) {
  std::string text = readText(folder / "summary.json");
  const std::size_t at = text.find(pattern);
  ASSERT_NE(at, std::string::npos) << pattern;
  text.replace(at, pattern.size(), replacement);
  writeText(folder / "summary.json", text);
}

TEST_P(DamagedFiles, AreReadPastWithoutHangingOrEndingTheCommand) {
  const DamagedFile& c = GetParam();
  ScratchDir dir(std::string("damaged-") + c.name);
  const fs::path folder = copyOfRun(dir.path(), "run");
  c.damage(folder);
  const auto r = runPvstack(dir.path(), {"plot", "run"});
  EXPECT_EQ(r.status, c.status) << r.err;
  if (c.figure != nullptr) EXPECT_TRUE(fs::is_regular_file(folder / c.figure)) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedFiles,
    ::testing::Values(
        DamagedFile{"summary_fifo",
                    [](const fs::path& f) {
                      fs::remove(f / "summary.json");
                      ASSERT_EQ(::mkfifo((f / "summary.json").c_str(), 0600), 0);
                    },
                    0, "report.html"},
        DamagedFile{"profile_dev_zero",
                    [](const fs::path& f) {
                      fs::remove(f / "profiles" / "0.1.csv");
                      fs::create_symlink("/dev/zero", f / "profiles" / "0.1.csv");
                    },
                    1, nullptr,
                    "pvstack: error: run/profiles/0.1.csv: not a band diagram in the layout of "
                    "thermalEqui.csv"},
        DamagedFile{"profiles_not_objects",
                    [](const fs::path& f) {
                      editSummary(f, "\"profiles\": [", "\"profiles\": [5, {\"file\": 7}, ");
                    },
                    0, "bands-0.1.svg"},
        DamagedFile{"boundaries_not_rising",
                    [](const fs::path& f) {
                      std::string text = readText(f / "summary.json");
                      const std::size_t from = text.find("\"layer_boundaries_um\"");
                      ASSERT_NE(from, std::string::npos);
                      text.replace(from, text.find(']', from) + 1 - from,
                                   "\"layer_boundaries_um\": [2, 1, 0]");
                      writeText(f / "summary.json", text);
                    },
                    0, "bands.svg"}),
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

// A fit.json edited by hand: a data set that is not an object is refused with its place, and
// texts of the wrong type are read as empty rather than ending the command.
TEST(FitFigure, RefusesADataSetThatIsNotAnObjectAndReadsWrongTypedTextsAsEmpty) {
  std::string problem;
  EXPECT_FALSE(planFitFigure(nlohmann::json::parse(R"({"data_sets": [5]})"), problem));
  EXPECT_EQ(problem, "data set 1 of fit.json is not an object (5)");
  const auto figure =
      planFitFigure(nlohmann::json::parse(
                        R"({"data_sets": [{"kind": 5, "curve_file": [], "residual_unit": 7}]})"),
                    problem);
  ASSERT_TRUE(figure);
  EXPECT_NE(figure->script.find("set ylabel \"residual ()\""), std::string::npos) << figure->script;
}

}  // namespace
}  // namespace pvstack::report
