// SPDX-License-Identifier: MIT
// pvstack fit on the CdTe example cell (coarse mesh, few voltages): measured-like data made by
// the program itself from known values, with Gaussian noise of a fixed seed, fitted from starts
// far away; the recovered values must lie within a few of their reported standard errors. And
// the mistakes of a user, each ending with a message that names the file and exit status 1.
// And the journal: a fit killed with runs in flight goes on from it, one it cannot use is noted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>

#include "../sweep/sweep_fixtures.h"
#include "fit/fit_file.h"
#include "fit/fit_journal.h"
#include "fit/fit_model.h"
#include "io/console.h"
#include "io/device_file.h"

namespace {
// The solvers' and readers' console texts go to standard output, their reports to standard
// error, as in a run.
pvstack::Console console(std::cout);
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::runPvstackIn;
using test::Scratch;

constexpr double kSigmas = 3.0;
// A coarse mesh (about 210 nodes) keeps a run near 0.1 s.
const std::vector<std::string> kCoarseMesh = {"CdTe.meshMax=60", "SnO2.meshMax=100",
                                              "CdTe.meshMin=5"};

// The CdTe example's contacts: barriers 0.1 and 1.1 eV, 1e7 cm/s, reflectances 0.1 and 0.8.
std::string lightAmbient(bool qe, const std::string& voltages) {
  return std::string("1\n") + PVSTACK_SOURCE_DIR + "/examples/am15g.spe\n300\n" +
         (qe ? "1 QE\n" : "0\n") + "1\n0.1\n1.1\n1e7\n1e7\n0.1\n1e7\n1e7\n0.8\n" + voltages;
}
std::string darkAmbient(const std::string& voltages) {
  return "0\n300\n0\n1\n0.1\n1.1\n1e7\n1e7\n0.1\n1e7\n1e7\n0.8\n" + voltages;
}

// "a\nb\n...": the voltages i step for i from first to last (an ambient file lists each one).
std::string voltageLines(int first, int last, double step) {
  std::string lines;
  for (int i = first; i <= last; ++i) lines += std::to_string(i * step) + "\n";
  return lines;
}

std::string tomlList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (const std::string& s : items) list += (list.size() > 1 ? ", \"" : "\"") + s + "\"";
  return list + "]";
}

// A [[parameter]] table.
std::string parameter(const std::string& key, const std::string& start, const std::string& bounds,
                      bool log) {
  return "[[parameter]]\nkey = \"" + key + "\"\nstart = " + start + "\nbounds = " + bounds +
         (log ? "\nscale = \"log\"\n" : "\n");
}

// A [[data]] table; extra lines (a window) may follow.
std::string data(const std::string& kind, const std::string& file, const std::string& ambient,
                 const std::string& weight = "") {
  return "[[data]]\nkind = \"" + kind + "\"\nfile = \"" + file + "\"\nambient = \"" + ambient +
         "\"\n" + (weight.empty() ? "" : "weight = " + weight + "\n");
}

const std::string kParameter = parameter("CdTe.acceptors", "2e15", "[1e12, 1e17]", true);

class FitEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(fs::path(PVSTACK_SOURCE_DIR) / "examples/cdte/cell.dev",
                  scratch_.path() / "cell.dev");
    scratch_.write("light.amb", lightAmbient(false, voltageLines(0, 17, 0.05)));
    scratch_.write("eqe.amb", lightAmbient(true, "0\n"));
    scratch_.write("dark.amb", darkAmbient(voltageLines(0, 10, 0.1)));
  }

  // Runs the cell with the true values and writes the curve with noise to file: J + sigma z
  // (light), |J| 10^(sigma z) (dark), 100 (QE + sigma z) in % (EQE), from xLow on.
  void measure(const std::string& ambient, DataKind kind, const std::vector<std::string>& truth,
               double sigma, const std::string& file, double xLow = 0.0) {
    std::vector<std::string> args = {"-q", "-o", "truth"};
    for (const std::string& s : kCoarseMesh) args.insert(args.end(), {"--set", s});
    for (const std::string& s : truth) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {ambient, "cell.dev"});
    ASSERT_EQ(runPvstackIn(scratch_.path(), args), 0) << readFile(scratch_.path() / ".stderr");
    const RunCurves curves = readRunCurves(scratch_.path() / "truth");
    const std::optional<SimulatedCurve>& c = kind == DataKind::kEqe ? curves.qe : curves.iv;
    ASSERT_TRUE(c);
    std::normal_distribution<double> noise(0.0, sigma);
    std::ostringstream out;
    out << (kind == DataKind::kEqe ? "wavelength (nm), EQE (%)\n" : "V (V), J (mA/cm2)\n");
    out.precision(8);
    for (std::size_t i = 0; i < c->x.size(); ++i) {
      if (c->x[i] < xLow) continue;
      const double z = noise(random_);
      const double y = kind == DataKind::kLightJv  ? c->y[i] + z
                       : kind == DataKind::kDarkJv ? c->y[i] * std::pow(10.0, z)
                                                   : 100.0 * (c->y[i] + z);
      out << c->x[i] << ',' << y << '\n';
    }
    scratch_.write(file, out.str());
  }

  // Writes FIT.toml (the coarse mesh fixed) with the given tables, runs
  // pvstack fit on it and returns fit.json.
  json fit(const std::string& tables) {
    scratch_.write("FIT.toml", "device = \"cell.dev\"\noutput = \"out\"\nset = " +
                                   tomlList(kCoarseMesh) + "\n" + tables);
    status_ = runPvstackIn(scratch_.path(), {"fit", "FIT.toml", "-j", "2"});
    return json::parse(readFile(scratch_.path() / "out/fit.json"), nullptr, false);
  }

  static void expectWithinErrors(const json& p, double truth) {
    SCOPED_TRACE(p.dump());
    ASSERT_TRUE(p["standard_error"].is_number());
    const double error = p["standard_error"].get<double>();
    EXPECT_GT(error, 0.0);
    EXPECT_LT(std::abs(p["value"].get<double>() - truth), kSigmas * error);
    // An error no bigger than a tenth of the value: the data do determine it.
    EXPECT_LT(error, 0.1 * truth);
    EXPECT_TRUE(p["pinned"].is_null());
  }

  Scratch scratch_;
  std::mt19937 random_{20261215};
  int status_ = -1;
};

TEST_F(FitEndToEnd, RecoversAcceptorAndDefectDensityFromALightJvFromAFactorTenAway) {
  measure("light.amb", DataKind::kLightJv, {}, 0.05, "light.csv");
  const json result = fit(parameter("CdTe.acceptors", "2e15", "[1e12, 1e17]", true) +
                          parameter("CdTe.defect1.density", "2e13", "[1e11, 1e17]", true) +
                          data("light-jv", "light.csv", "light.amb", "20"));
  ASSERT_EQ(status_, 0) << readFile(scratch_.path() / ".stderr");
  EXPECT_EQ(result["status"], "converged");
  expectWithinErrors(result["parameters"][0], 2e14);  // the example cell's values
  expectWithinErrors(result["parameters"][1], 2e14);
  EXPECT_GT(result["runs"].get<int>(), 5);
  // The best-fit device holds the fitted and the fixed values and reads back.
  std::vector<Layer> layers;
  ASSERT_TRUE(readDeviceFile((scratch_.path() / "out/best-fit.dev").string(), layers, console,
                             diagnostics));
  EXPECT_EQ(layers[2].acceptorDensity.value, result["parameters"][0]["value"].get<double>());
  EXPECT_EQ(layers[2].meshMax.text, "60");
  // A progress line per iteration.
  EXPECT_NE(readFile(scratch_.path() / ".stderr").find("fit: iteration 1: cost"),
            std::string::npos);
}

TEST_F(FitEndToEnd, FitsDarkJvOnLogCurrentAndEqeTogether) {
  const std::vector<std::string> truth = {"CdTe.thickness=1.5", "CdTe.defect1.density=1e15"};
  measure("dark.amb", DataKind::kDarkJv, truth, 0.01, "dark.csv", 0.3);
  measure("eqe.amb", DataKind::kEqe, truth, 0.005, "eqe.csv");
  const json result = fit(parameter("CdTe.defect1.density", "1e14", "[1e11, 1e17]", true) +
                          parameter("CdTe.thickness", "3", "[0.5, 6]", false) +
                          data("dark-jv", "dark.csv", "dark.amb", "100") +
                          data("eqe", "eqe.csv", "eqe.amb", "2") + "window = [300, 900]\n");
  ASSERT_EQ(status_, 0) << readFile(scratch_.path() / ".stderr");
  expectWithinErrors(result["parameters"][0], 1e15);
  expectWithinErrors(result["parameters"][1], 1.5);
  ASSERT_EQ(result["data_sets"].size(), 2u);
  EXPECT_EQ(result["data_sets"][0]["residual_unit"], "decades of |J|");
  // The weights match the noise: each set's weighted rms residual is near 1; the plain one is
  // in the set's unit, the weighted one over the weight.
  for (const json& set : result["data_sets"]) {
    EXPECT_LT(set["weighted_residual_rms"].get<double>(), 1.6) << set.dump();
    EXPECT_NEAR(set["residual_rms"].get<double>(),
                set["weighted_residual_rms"].get<double>() / set["weight"].get<double>(),
                1e-12 * set["weighted_residual_rms"].get<double>());
  }
  EXPECT_TRUE(result["warnings"].empty()) << result["warnings"].dump();
}

TEST_F(FitEndToEnd, AValueOnItsBoundAndAModelShortOfTheDataAreWarnedOf) {
  // The data were made with 2e14 acceptors; bounds from 1e15 on hold the value at the lower
  // bound, where the curve misses the data by far more than their noise (0.05 mA/cm2, weight
  // 20). The solver's status stays; fit.json and standard error say what is wrong.
  measure("light.amb", DataKind::kLightJv, {}, 0.05, "light.csv");
  const json result = fit(parameter("CdTe.acceptors", "2e15", "[1e15, 1e17]", true) +
                          data("light-jv", "light.csv", "light.amb", "20"));
  ASSERT_TRUE(result.is_object()) << readFile(scratch_.path() / ".stderr");
  const json& p = result["parameters"][0];
  EXPECT_EQ(p["pinned"], "lower");
  EXPECT_FALSE(p["determined"].get<bool>());
  EXPECT_GT(result["residual_variance"].get<double>(), 4.0);
  EXPECT_EQ(status_, result["status"] == "converged" ? 0 : 2);
  const std::string stderrText = readFile(scratch_.path() / ".stderr");
  ASSERT_EQ(result["warnings"].size(), 2u) << result["warnings"].dump();
  for (const char* text : {"fit: warning: CdTe.acceptors rests on its lower bound (1e+15)",
                           "fit: warning: residual variance ", "the model cannot reach the data"}) {
    EXPECT_NE(stderrText.find(text), std::string::npos) << text << "\n" << stderrText;
  }
}

TEST_F(FitEndToEnd, ABackReflectanceTheLightNeverReachesIsNotGivenAConfidentValue) {
  // 4 µm of CdTe absorb all the light it can use before the back contact: the back reflectance
  // moves the light J-V by 0.04 mA/cm2 from 0 to 1, hardly more than the noise. It must come out
  // with a large error, undetermined, pinned or strongly correlated; the acceptors stay
  // determined.
  measure("light.amb", DataKind::kLightJv, {}, 0.05, "light.csv");
  const json result = fit(parameter("CdTe.acceptors", "2e15", "[1e12, 1e17]", true) +
                          parameter("ambient.backReflectance", "0.3", "[0, 1]", false) +
                          data("light-jv", "light.csv", "light.amb", "20"));
  ASSERT_TRUE(result.is_object()) << readFile(scratch_.path() / ".stderr");
  expectWithinErrors(result["parameters"][0], 2e14);
  const json& r = result["parameters"][1];
  const json& c = result["correlation"][0][1];
  const bool flagged = !r["pinned"].is_null() || !r["determined"].get<bool>() ||
                       r["standard_error"].get<double>() > 0.2 ||
                       (c.is_number() && std::abs(c.get<double>()) > 0.95);
  EXPECT_TRUE(flagged) << r.dump();
}

TEST_F(FitEndToEnd, RunsThatAllFailEndTheFitAsFailedNotAsACrash) {
  // One Newton iteration is too few for any bias point: every run fails, every point counts as a
  // large residual; the fit must end with status 2, say so in fit.json and keep the run logs.
  scratch_.write("light.csv", "V (V), J (mA/cm2)\n0,23\n0.5,22\n");
  scratch_.write("FIT.toml", "device = \"cell.dev\"\noutput = \"out\"\nset = " +
                                 tomlList({"settings.maxIterations=1", "CdTe.meshMax=60"}) + "\n" +
                                 parameter("CdTe.acceptors", "2e15", "[1e12, 1e17]", true) +
                                 data("light-jv", "light.csv", "light.amb"));
  EXPECT_EQ(runPvstackIn(scratch_.path(), {"fit", "FIT.toml", "-j", "2"}), 2);
  const json result = json::parse(readFile(scratch_.path() / "out/fit.json"), nullptr, false);
  ASSERT_TRUE(result.is_object()) << readFile(scratch_.path() / ".stderr");
  EXPECT_EQ(result["status"], "failed");
  EXPECT_EQ(result["failed_runs"], result["runs"]);
  EXPECT_NE(readFile(scratch_.path() / "out/curves/1-light-jv.csv").find("0,23,,"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(scratch_.path() / "out/runs/000001/run.log"));
}

// A fit killed (SIGKILL) while its runs are in flight, after the journal holds an accepted
// step: the rerun of the same command goes on from that step and ends where a fit that ran
// through ends. The kill comes at a fixed point of the fit, not at a time: the fit runs from a
// copy of pvstack-fit whose pvstack beside it is a script that runs the real one until the
// journal holds an accepted step, and from then on stands for a run in flight (a half-written
// IV.csv of nonsense and no summary.json) until it is killed with the fit.
class FitResume : public FitEndToEnd {
 protected:
  // Starts bin/pvstack-fit FIT.toml -j 2 in the scratch folder in a process group of its own.
  pid_t startBlockedFit() {
    const fs::path bin = scratch_.path() / "bin";
    fs::create_directories(bin);
    fs::copy_file(fs::path(PVSTACK_EXECUTABLE).parent_path() / "pvstack-fit", bin / "pvstack-fit");
    const std::string runs = (scratch_.path() / "out/runs").string();
    scratch_.write("bin/pvstack",
                   "#!/bin/sh\n"
                   "if grep -q '\"iteration\": [1-9]' " +
                       shellQuote((scratch_.path() / "out/fit-journal.json").string()) +
                       " 2>/dev/null; then\n"
                       "  printf 'V(v),I(mA/cm2)\\n0,999\\n0.5,999\\n' > \"$3/IV.csv\"\n"
                       "  touch " +
                       shellQuote(marker().string()) +
                       "\n"
                       "  exec sleep 300\n"
                       "fi\n"
                       "exec " +
                       shellQuote(PVSTACK_EXECUTABLE) + " \"$@\"\n");
    fs::permissions(bin / "pvstack", fs::perms::owner_all);
    const std::string command = "cd " + shellQuote(scratch_.path().string()) +
                                " && exec bin/pvstack-fit FIT.toml -j 2 </dev/null >.stdout "
                                "2>.stderr";
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid;
  }

  fs::path marker() const { return scratch_.path() / "a-run-is-in-flight"; }

  // Waits until a run is in flight after an accepted step; false when the fit ended first.
  bool waitForRunInFlight(pid_t fit) {
    // A bound on the wait only, so that a fault cannot hang the suite: the fit gets there
    // within a few seconds.
    constexpr int kMostPolls = 30000;
    for (int i = 0; i < kMostPolls; ++i) {
      if (fs::exists(marker())) return true;
      int status = 0;
      if (waitpid(fit, &status, WNOHANG) == fit) return false;
      usleep(10000);
    }
    return false;
  }
};

TEST_F(FitResume, AFitKilledWithRunsInFlightGoesOnFromItsLastAcceptedStepToTheSameOptimum) {
  measure("light.amb", DataKind::kLightJv, {}, 0.05, "light.csv");
  const std::string tables = parameter("CdTe.acceptors", "2e15", "[1e12, 1e17]", true) +
                             parameter("CdTe.defect1.density", "2e13", "[1e11, 1e17]", true) +
                             data("light-jv", "light.csv", "light.amb", "20");
  scratch_.write("FIT.toml", "device = \"cell.dev\"\noutput = \"out\"\nset = " +
                                 tomlList(kCoarseMesh) + "\n" + tables);
  // The same fit run through, into another folder (the folder is not an input).
  ASSERT_EQ(runPvstackIn(scratch_.path(), {"fit", "FIT.toml", "-j", "2", "-o", "through"}), 0);
  const json through = json::parse(readFile(scratch_.path() / "through/fit.json"));

  const pid_t fit = startBlockedFit();
  ASSERT_GT(fit, 0);
  const bool inFlight = waitForRunInFlight(fit);
  kill(fit, SIGKILL);
  int status = 0;
  waitpid(fit, &status, 0);
  kill(-fit, SIGKILL);  // anything left of its process group
  ASSERT_TRUE(inFlight) << readFile(scratch_.path() / ".stderr");
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const json journal = json::parse(readFile(scratch_.path() / "out/fit-journal.json"));
  ASSERT_GE(journal["iteration"].get<int>(), 1);
  EXPECT_FALSE(journal["finished"].get<bool>());
  EXPECT_FALSE(fs::exists(scratch_.path() / "out/fit.json"));
  // The killed fit left a run folder of nonsense and no summary.json.
  const fs::path inFlightRun =
      scratch_.path() / "out/runs" / runFolderName(journal["next_run_folder"].get<std::size_t>());
  ASSERT_TRUE(fs::exists(inFlightRun / "IV.csv"));
  EXPECT_FALSE(fs::exists(inFlightRun / "summary.json"));

  ASSERT_EQ(runPvstackIn(scratch_.path(), {"fit", "FIT.toml", "-j", "2"}), 0)
      << readFile(scratch_.path() / ".stderr");
  const std::string err = readFile(scratch_.path() / ".stderr");
  const int step = journal["iteration"].get<int>();
  EXPECT_NE(err.find("fit: resuming from accepted step " + std::to_string(step) +
                     " of an interrupted fit (cost "),
            std::string::npos)
      << err;
  EXPECT_EQ(err.find("fit: iteration 0:"), std::string::npos) << err;
  const json resumed = json::parse(readFile(scratch_.path() / "out/fit.json"));
  EXPECT_EQ(resumed["status"], "converged");
  // The run in flight was neither read as a result nor counted as a failed run, and is gone.
  EXPECT_EQ(resumed["failed_runs"], 0);
  EXPECT_FALSE(fs::exists(scratch_.path() / "out/runs"));
  // The resumed process ran fewer runs than the whole fit; the record counts both processes'.
  const int newRuns = resumed["runs"].get<int>() - journal["runs"].get<int>();
  EXPECT_GT(newRuns, 0);
  EXPECT_LT(newRuns, through["runs"].get<int>());
  EXPECT_GT(resumed["iterations"].get<int>(), step);
  // The same optimum within the fit's tolerance: the cost within its function tolerance
  // (1e-4 of itself), the values within a tenth of their standard errors.
  EXPECT_NEAR(resumed["cost"].get<double>(), through["cost"].get<double>(),
              1e-4 * through["cost"].get<double>());
  for (std::size_t k = 0; k < 2; ++k) {
    const json& p = resumed["parameters"][k];
    const json& q = through["parameters"][k];
    EXPECT_NEAR(p["value"].get<double>(), q["value"].get<double>(),
                0.1 * q["standard_error"].get<double>())
        << p.dump();
  }
  EXPECT_TRUE(json::parse(readFile(scratch_.path() / "out/fit-journal.json"))["finished"]);
}

struct UnusableJournal {
  const char* name;
  bool damaged;             // the journal's text cut in half, else whole
  const char* changedFile;  // rewritten with a comment line after the journal (or null)
  std::string note;         // {dir} stands for the scratch folder
};

void PrintTo(const UnusableJournal& u, std::ostream* os) { *os << u.name; }

class FitUnusableJournal : public FitEndToEnd,
                           public ::testing::WithParamInterface<UnusableJournal> {};

// A journal the fit cannot go on from is noted on standard error, and the fit starts over and
// leaves a journal of its own inputs.
TEST_P(FitUnusableJournal, IsNotedAndTheFitStartsOver) {
  const UnusableJournal& u = GetParam();
  measure("light.amb", DataKind::kLightJv, {}, 0.05, "light.csv");
  scratch_.write("FIT.toml", "device = \"cell.dev\"\noutput = \"out\"\nmax_iterations = 1\nset = " +
                                 tomlList(kCoarseMesh) + "\n" +
                                 parameter("CdTe.acceptors", "2e15", "[1e12, 1e17]", true) +
                                 data("light-jv", "light.csv", "light.amb", "20"));
  std::string problem;
  const std::optional<FitFile> file = readFitFile(scratch_.path() / "FIT.toml", problem);
  ASSERT_TRUE(file) << problem;
  std::optional<FitModel> model = buildFitModel(*file, problem);
  ASSERT_TRUE(model) << problem;
  FitJournal journal;
  journal.inputs = fitInputs(*model);
  journal.step = {1, 10.0, {15.0}, 1.0, {}, {}};
  journal.runs = journal.nextRunFolder = 4;
  const std::string text = journalJson(*model, journal).dump(2);
  scratch_.write("out/fit-journal.json", u.damaged ? text.substr(0, text.size() / 2) : text);
  if (u.changedFile != nullptr) {
    scratch_.write(u.changedFile, "# edited\n" + readFile(scratch_.path() / u.changedFile));
  }

  EXPECT_NE(runPvstackIn(scratch_.path(), {"fit", "FIT.toml", "-j", "2"}), 1);
  std::string note = u.note;
  for (std::size_t at; (at = note.find("{dir}")) != std::string::npos;) {
    note.replace(at, 5, scratch_.path().string());
  }
  const std::string err = readFile(scratch_.path() / ".stderr");
  EXPECT_NE(err.find(note + "\nfit: iteration 0: cost "), std::string::npos) << err;
  EXPECT_EQ(err.find("resuming"), std::string::npos) << err;
  model = buildFitModel(*readFitFile(scratch_.path() / "FIT.toml", problem), problem);
  ASSERT_TRUE(model) << problem;
  EXPECT_EQ(readJournal(scratch_.path() / "out/fit-journal.json", *model, fitInputs(*model)).state,
            JournalState::kFinished);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitUnusableJournal,
    ::testing::Values(
        UnusableJournal{"Damaged", true, nullptr,
                        "fit: ignoring {dir}/out/fit-journal.json: not a journal this fit can "
                        "resume from (unreadable or not a JSON object); starting over"},
        UnusableJournal{"OfOtherData", false, "light.csv",
                        "fit: ignoring {dir}/out/fit-journal.json: it is the journal of a fit of "
                        "other inputs ({dir}/light.csv changed); starting over"},
        UnusableJournal{"OfAnEditedFitFile", false, "FIT.toml",
                        "fit: ignoring {dir}/out/fit-journal.json: it is the journal of a fit of "
                        "other inputs ({dir}/FIT.toml changed); starting over"}),
    [](const auto& info) { return std::string(info.param.name); });

// A journal that cannot be written is a file not written: named with the reason, exit status
// 2, and found before any run.
TEST_F(FitEndToEnd, AJournalThatCannotBeWrittenEndsTheFitBeforeAnyRun) {
  scratch_.write("light.csv", "V (V), J (mA/cm2)\n0,23\n0.5,22\n");
  fs::create_directories(scratch_.path() / "out/fit-journal.json");
  fit(kParameter + data("light-jv", "light.csv", "light.amb"));
  EXPECT_EQ(status_, 2);
  EXPECT_NE(readFile(scratch_.path() / ".stderr")
                .find("pvstack: error: " + scratch_.path().string() +
                      "/out/fit-journal.json: cannot be written (Is a directory); nothing is run"),
            std::string::npos)
      << readFile(scratch_.path() / ".stderr");
  EXPECT_FALSE(fs::exists(scratch_.path() / "out/runs"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "out/fit.json"));
}

// runs/ (whose contents a fit removes) and curves/ (which it writes) as links to an outside
// folder: refused before any run, the link and its target left as they were.
TEST_F(FitEndToEnd, ALinkedRunsOrCurvesFolderIsRefusedAndItsTargetUntouched) {
  scratch_.write("light.csv", "V (V), J (mA/cm2)\n0,23\n0.5,22\n");
  for (const std::string sub : {"runs", "curves"}) {
    SCOPED_TRACE(sub);
    fs::remove_all(scratch_.path() / "out");
    fs::remove_all(scratch_.path() / "elsewhere");
    scratch_.write("elsewhere/1/IV.csv", "keep me\n");
    fs::create_directories(scratch_.path() / "out");
    fs::create_directory_symlink(scratch_.path() / "elsewhere", scratch_.path() / "out" / sub);
    fit(kParameter + data("light-jv", "light.csv", "light.amb"));
    EXPECT_EQ(status_, 1);
    EXPECT_NE(readFile(scratch_.path() / ".stderr")
                  .find("pvstack: error: " + (scratch_.path() / "out" / sub).string() +
                        ": is a symbolic link; pvstack writes only inside the result folder"),
              std::string::npos)
        << readFile(scratch_.path() / ".stderr");
    EXPECT_EQ(readFile(scratch_.path() / "elsewhere/1/IV.csv"), "keep me\n");
    EXPECT_TRUE(fs::is_symlink(scratch_.path() / "out" / sub));
    EXPECT_FALSE(fs::exists(scratch_.path() / "out/fit.json"));
  }
}

struct Mistake {
  const char* name;
  std::string toml;     // after the device and set lines
  std::string message;  // in standard error; {dir} stands for the scratch folder
};

void PrintTo(const Mistake& m, std::ostream* os) { *os << m.name; }

class FitMistakes : public FitEndToEnd, public ::testing::WithParamInterface<Mistake> {};

TEST_P(FitMistakes, EndWithAMessageNamingTheFileAndStatusOne) {
  scratch_.write("light.csv", "V (V), J (mA/cm2)\n0,23\n0.5,22\n");
  scratch_.write("nounits.csv", "V, J\n0,23\n");
  scratch_.write("hex.csv", "V (V), J (mA/cm2)\n0,23\n0x1p-1,22\n");
  scratch_.write("eqe.csv", "wavelength (nm), EQE (%)\n200,10\n400,70\n");
  fit(GetParam().toml);
  EXPECT_EQ(status_, 1);
  std::string message = GetParam().message;
  for (std::size_t at; (at = message.find("{dir}")) != std::string::npos;) {
    message.replace(at, 5, scratch_.path().string());
  }
  EXPECT_NE(readFile(scratch_.path() / ".stderr").find("pvstack: error: " + message),
            std::string::npos)
      << readFile(scratch_.path() / ".stderr");
  EXPECT_FALSE(fs::exists(scratch_.path() / "out"));  // nothing run, nothing written
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FitMistakes,
    ::testing::Values(
        Mistake{"KeyTheDeviceLacks",
                parameter("CdTe.defect2.density", "1", "[0, 2]", false) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: CdTe.defect2.density=0: the defect index 2 is out of range; "
                "layer 3 (CdTe) has 1 defect(s)"},
        Mistake{"DataWithoutUnits", kParameter + data("light-jv", "nounits.csv", "light.amb"),
                "{dir}/nounits.csv: line 1: column 1 (V): the header \"V\" states no unit"},
        Mistake{"HexadecimalNumberInTheData", kParameter + data("light-jv", "hex.csv", "light.amb"),
                "{dir}/hex.csv: line 3: \"0x1p-1\" is not a decimal number"},
        Mistake{"LightDataWithADarkAmbient", kParameter + data("light-jv", "light.csv", "dark.amb"),
                "{dir}/light.csv: the ambient file {dir}/dark.amb is dark, but the data set is a "
                "light J-V"},
        Mistake{"VoltagesBeyondTheAmbients", kParameter + data("light-jv", "light.csv", "eqe.amb"),
                "{dir}/light.csv: the measured voltages run from 0 to 0.5 V, beyond the 0 to 0 "
                "V of the ambient file {dir}/eqe.amb"},
        Mistake{"EqeWithoutTheScan", kParameter + data("eqe", "eqe.csv", "light.amb"),
                "{dir}/eqe.csv: the ambient file {dir}/light.amb does not ask for the "
                "quantum-efficiency scan"},
        Mistake{"EqeBelowTheScan", kParameter + data("eqe", "eqe.csv", "eqe.amb"),
                "{dir}/eqe.csv: the measured wavelengths run from 200 to 400 nm, beyond the "
                "scan's 300 to 1400 nm"},
        Mistake{"SameValueByNameAndByIndex",
                kParameter + parameter("layer3.acceptors", "2e15", "[1e12, 1e17]", true) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: parameters \"CdTe.acceptors\" and \"layer3.acceptors\" name "
                "the same input value; fit it once"},
        Mistake{"SameValueByTheRecordsFieldName",
                kParameter + parameter("CdTe.acceptorDensity", "2e15", "[1e12, 1e17]", true) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: parameters \"CdTe.acceptors\" and \"CdTe.acceptorDensity\" "
                "name the same input value"},
        Mistake{"SameAmbientValueInOtherLetterCase",
                parameter("ambient.temperature", "300", "[250, 350]", false) +
                    parameter("AMBIENT.Temperature", "300", "[250, 350]", false) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: parameters \"ambient.temperature\" and \"AMBIENT.Temperature\" "
                "name the same input value"},
        Mistake{"ValueFixedInSetAndFree",
                parameter("layer3.MeshMin", "5", "[2, 10]", false) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: parameter \"layer3.MeshMin\" and the \"set\" entry "
                "\"CdTe.meshMin=5\" name the same input value; give it in one of them"},
        Mistake{"WholeNumberSetting",
                kParameter + parameter("settings.solverMode", "0", "[-1, 1]", false) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: parameter \"settings.solverMode\" takes whole numbers only"},
        Mistake{"WholeNumberDefectField",
                parameter("CdTe.defect1.chargeType", "1", "[0, 2]", false) +
                    data("light-jv", "light.csv", "light.amb"),
                "{dir}/FIT.toml: parameter \"CdTe.defect1.chargeType\" takes whole numbers only"},
        Mistake{"NoData", kParameter,
                "FIT.toml: no [[data]] table: a fit needs at least one measured data set"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FitEndToEnd, AMissingFitFileOrABadOptionIsAnInputError) {
  EXPECT_EQ(runPvstackIn(scratch_.path(), {"fit", "GONE.toml"}), 1);
  EXPECT_EQ(readFile(scratch_.path() / ".stderr"),
            "pvstack: error: GONE.toml: the file does not exist or cannot be read\n");
  EXPECT_EQ(runPvstackIn(scratch_.path(), {"fit", "GONE.toml", "-j", "0"}), 1);
  EXPECT_NE(readFile(scratch_.path() / ".stderr").find("-j needs a whole number"),
            std::string::npos);
  EXPECT_EQ(runPvstackIn(scratch_.path(), {"fit"}), 1);
  EXPECT_NE(readFile(scratch_.path() / ".stderr").find("give a fit file"), std::string::npos);
}

// The fit is its own program beside pvstack; a pvstack without it says what is missing and
// where it looked, instead of failing somewhere later.
TEST_F(FitEndToEnd, APvstackWithoutItsFitProgramSaysSo) {
  const std::filesystem::path alone = scratch_.path() / "alone";
  std::filesystem::create_directories(alone);
  std::filesystem::copy_file(PVSTACK_EXECUTABLE, alone / "pvstack");
  const std::string command = "cd " + shellQuote(scratch_.path().string()) + " && " +
                              shellQuote((alone / "pvstack").string()) +
                              " fit FIT.toml </dev/null >.stdout 2>.stderr";
  EXPECT_EQ(test::runShell(command), 1);
  const std::string err = readFile(scratch_.path() / ".stderr");
  EXPECT_NE(err.find("pvstack: fit: cannot start " + (alone / "pvstack-fit").string()),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace pvstack
