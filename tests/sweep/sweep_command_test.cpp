// SPDX-License-Identifier: MIT
// `pvstack sweep` and `pvstack collect` through the real executable: mistakes in the command
// line or the sweep file, the jobs file and the Slurm script, and collect on point folders
// whose summaries the test writes.
#include "sweep/sweep_command.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "sweep/jobs_file.h"
#include "sweep_fixtures.h"

namespace pvstack {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::readFile;
using test::Scratch;
using test::writeBaseFiles;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs pvstack with args in dir, without standard input.
Result runPvstack(const fs::path& dir, const std::vector<std::string>& args) {
  const int status = test::runPvstackIn(dir, args);
  return {status, readFile(dir / ".stdout"), readFile(dir / ".stderr")};
}

const std::string kSweepText =
    "ambient = \"light.amb\"\ndevice = \"cell.dev\"\n"
    "[[axis]]\nkey = \"layer1.thickness\"\nvalues = [1, 2.5]\n"
    "[[axis]]\nkey = \"layer1.donors\"\nvalues = [\"1e15\", \"2e15\"]\n";

// A command-line mistake, and the exact first line of standard error it must give.
struct BadCall {
  const char* name;
  std::vector<std::string> args;
  std::string error;
  bool wholeLine = true;  // false: the line begins so (the rest is the TOML reader's)
  bool usage = false;     // true: the usage line follows as the second and last line
};

void PrintTo(const BadCall& c, std::ostream* os) { *os << c.name; }

class BadCalls : public ::testing::TestWithParam<BadCall> {};

TEST_P(BadCalls, EndWithStatusOneAndSayWhatIsWrong) {
  Scratch s;
  writeBaseFiles(s);
  s.write("scan.toml", kSweepText);
  s.write("broken.toml", "ambient = \"light.amb\"\ndevice = \n");
  s.write("notes/readme.txt", "");
  const Result r = runPvstack(s.path(), GetParam().args);
  EXPECT_EQ(r.status, 1);
  const std::string line = r.err.substr(0, r.err.find('\n'));
  if (GetParam().wholeLine) {
    EXPECT_EQ(line, GetParam().error);
  } else {
    EXPECT_EQ(line.rfind(GetParam().error, 0), 0u) << line;
  }
  if (GetParam().usage) {
    EXPECT_EQ(r.err.substr(line.size()),
              "\nUsage: pvstack sweep SWEEP.toml [-j N] [-o DIR] [--jobs FILE] [--slurm FILE "
              "[--per-task K]]  (pvstack sweep --help)\n");
  }
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(fs::exists(s.path() / "scan"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadCalls,
    ::testing::Values(
        BadCall{"no_file", {"sweep"}, "pvstack: error: give a sweep file"},
        BadCall{"missing_file",
                {"sweep", "none.toml"},
                "pvstack: error: none.toml: cannot open the sweep file"},
        BadCall{"broken_file",
                {"sweep", "broken.toml"},
                "pvstack: error: broken.toml: line 2: ",
                false},
        BadCall{"zero_workers",
                {"sweep", "scan.toml", "-j", "0"},
                "pvstack: error: -j needs a whole number of at least 1, not \"0\""},
        BadCall{"word_workers",
                {"sweep", "scan.toml", "-jtwo"},
                "pvstack: error: -j needs a whole number of at least 1, not \"two\""},
        BadCall{"zero_per_task",
                {"sweep", "scan.toml", "--slurm", "a.sh", "--per-task", "0"},
                "pvstack: error: --per-task needs a whole number of at least 1, not \"0\"",
                true,
                true},
        BadCall{"negative_per_task",
                {"sweep", "scan.toml", "--slurm", "a.sh", "--per-task", "-3"},
                "pvstack: error: --per-task needs a whole number of at least 1, not \"-3\"",
                true,
                true},
        BadCall{"word_per_task",
                {"sweep", "scan.toml", "--slurm", "a.sh", "--per-task", "3x"},
                "pvstack: error: --per-task needs a whole number of at least 1, not \"3x\"",
                true,
                true},
        BadCall{"per_task_without_value",
                {"sweep", "scan.toml", "--slurm", "a.sh", "--per-task"},
                "pvstack: error: the option --per-task needs a value",
                true,
                true},
        BadCall{"per_task_without_slurm",
                {"sweep", "scan.toml", "--jobs", "j.txt", "--per-task", "4"},
                "pvstack: error: --per-task sets the command lines per Slurm array task; give it "
                "with --slurm",
                true,
                true},
        BadCall{"jobs_without_file",
                {"sweep", "scan.toml", "--jobs"},
                "pvstack: error: the option --jobs needs a value"},
        BadCall{"unknown_option",
                {"sweep", "scan.toml", "--fast"},
                "pvstack: error: unknown option \"--fast\""},
        BadCall{"two_files",
                {"sweep", "scan.toml", "other.toml"},
                "pvstack: error: more than one sweep file or folder given"},
        BadCall{
            "collect_nothing", {"collect"}, "pvstack: error: give a sweep folder or sweep file"},
        BadCall{"collect_plain_folder",
                {"collect", "notes"},
                "pvstack: error: notes/plan.json: missing (is this a sweep folder? give the sweep "
                "file)"},
        BadCall{"endless_sweep_file",
                {"sweep", "/dev/zero"},
                "pvstack: error: /dev/zero: the file is larger than 64 MiB, more than any input "
                "of this kind holds (is it the right file?)"},
        // --jobs and --slurm must not write over a file the sweep reads or keeps.
        BadCall{"jobs_over_sweep_file",
                {"sweep", "scan.toml", "--jobs", "scan.toml"},
                "pvstack: error: --jobs scan.toml: is the sweep file of this sweep, which the "
                "command lines would replace; give another file"},
        BadCall{"jobs_over_device",
                {"sweep", "scan.toml", "--jobs", "./cell.dev"},
                "pvstack: error: --jobs ./cell.dev: is the device file of this sweep, which the "
                "command lines would replace; give another file"},
        BadCall{"slurm_over_ambient",
                {"sweep", "scan.toml", "--jobs", "j.txt", "--slurm", "light.amb"},
                "pvstack: error: --slurm light.amb: is the ambient file of this sweep, which the "
                "command lines would replace; give another file"},
        BadCall{"jobs_over_plan",
                {"sweep", "scan.toml", "--jobs", "scan/plan.json"},
                "pvstack: error: --jobs scan/plan.json: is the sweep plan of this sweep, which "
                "the command lines would replace; give another file"},
        BadCall{"jobs_in_points",
                {"sweep", "scan.toml", "--jobs", "scan/points/0000/run.log"},
                "pvstack: error: --jobs scan/points/0000/run.log: lies in the sweep's points/ "
                "folder, which the points' runs write; give another file"},
        BadCall{"jobs_and_slurm_one_file",
                {"sweep", "scan.toml", "--jobs", "j.txt", "--slurm", "./j.txt"},
                "pvstack: error: --jobs and --slurm name the same file (./j.txt): the Slurm "
                "script would replace the command lines it runs; give two files"},
        BadCall{"collect_takes_no_workers",
                {"collect", "scan.toml", "-j", "2"},
                "pvstack: error: unknown option \"-j\""}));

TEST(SweepCommand, HelpDescribesBothCommands) {
  Scratch s;
  const Result r = runPvstack(s.path(), {"sweep", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("Usage: pvstack sweep SWEEP.toml", 0), 0u);
  EXPECT_NE(r.out.find("pvstack collect SWEEP_FOLDER"), std::string::npos);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(SweepCommand, JobsFileHoldsOneQuotedAbsoluteCommandLinePerPoint) {
  Scratch s;
  writeBaseFiles(s);
  // A path with shell characters in it is quoted.
  s.write("it's (a) cell.dev", pvstack::testing::uniformDevice());
  s.write("in/scan.toml", "ambient = \"../light.amb\"\ndevice = \"../it's (a) cell.dev\"\n" +
                              kSweepText.substr(kSweepText.find("[[axis]]")));
  const Result r = runPvstack(s.path() / "in",
                              {"sweep", "scan.toml", "--jobs", "jobs.txt", "--slurm", "array.sh"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> lines = linesOf(readFile(s.path() / "in/jobs.txt"));
  ASSERT_EQ(lines.size(), 4u);
  const fs::path sweepFolder = s.path() / "in/scan";
  EXPECT_EQ(lines[1], shellQuote(PVSTACK_EXECUTABLE) + " -q -o " +
                          (sweepFolder / "points/0001").string() +
                          " --set 'layer1.thickness=1' --set 'layer1.donors=2e15' " +
                          (s.path() / "light.amb").string() + " " +
                          shellQuote((s.path() / "it's (a) cell.dev").string()) + " >" +
                          (sweepFolder / "points/0001/run.log").string() + " 2>&1");
  EXPECT_NE(lines[1].find("'\\''s (a) cell.dev'"), std::string::npos) << lines[1];
  // Every point's folder and record are ready for collect; nothing has run.
  for (int i = 0; i < 4; ++i) {
    const fs::path folder = sweepFolder / ("points/000" + std::to_string(i));
    const json record = json::parse(readFile(folder / "point.json"));
    EXPECT_EQ(record.at("index"), i);
    EXPECT_FALSE(fs::exists(folder / "summary.json"));
  }
  EXPECT_TRUE(fs::exists(sweepFolder / "plan.json"));
  const std::string script = readFile(s.path() / "in/array.sh");
  EXPECT_NE(script.find("\n#SBATCH --array=0-3\n"), std::string::npos) << script;
  EXPECT_NE(script.find((s.path() / "in/jobs.txt").string()), std::string::npos) << script;
}

TEST(SweepCommand, SlurmAloneKeepsItsJobsFileInTheSweepFolder) {
  Scratch s;
  writeBaseFiles(s);
  s.write("scan.toml", kSweepText);
  const Result r = runPvstack(s.path(), {"sweep", "scan.toml", "--slurm", "array.sh", "-o", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(linesOf(readFile(s.path() / "out/jobs.txt")).size(), 4u);
  EXPECT_NE(readFile(s.path() / "array.sh").find((s.path() / "out/jobs.txt").string()),
            std::string::npos);
}

TEST(CollectCommand, BuildsTheTableFromFinishedPointsByFolderOrBySweepFile) {
  Scratch s;
  writeBaseFiles(s);
  s.write("scan.toml", kSweepText);
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "jobs.txt"}).status, 0);
  // Points 0 and 2 finished (as a cluster would have left them), 1 failed, 3 never ran.
  s.write("scan/points/0000/summary.json",
          R"({"status":"solved","figures_of_merit":{"Voc_V":0.61,"Jsc_mA_per_cm2":30.5,)"
          R"("FF_percent":80,"Pmax_mW_per_cm2":14.9,"efficiency_percent":14.9}})");
  s.write(
      "scan/points/0001/summary.json",
      R"({"status":"failed","stages":[{"name":"equilibrium","status":"failed","message":"no convergence"}]})");
  s.write("scan/points/0002/summary.json",
          R"({"status":"solved","figures_of_merit":{"Voc_V":0.63,"Jsc_mA_per_cm2":31,)"
          R"("FF_percent":81,"Pmax_mW_per_cm2":15.8,"efficiency_percent":15.8}})");
  const Result byFolder = runPvstack(s.path(), {"collect", "scan"});
  EXPECT_EQ(byFolder.status, 2);  // not every point solved
  EXPECT_EQ(byFolder.out, "sweep: 4 points, 2 solved, 2 failed; table: " +
                              (s.path() / "scan/sweep.csv").string() + "\n");
  const std::string csv = readFile(s.path() / "scan/sweep.csv");
  EXPECT_EQ(linesOf(csv),
            (std::vector<std::string>{
                "index,layer1.thickness,layer1.donors,status,Voc_V,Jsc_mA_per_cm2,FF_percent,"
                "Pmax_mW_per_cm2,efficiency_percent,reason",
                "0,1,1e15,solved,0.61,30.5,80,14.9,14.9,",
                "1,1,2e15,failed,,,,,,equilibrium: failed: no convergence",
                "2,2.5,1e15,solved,0.63,31,81,15.8,15.8,",
                "3,2.5,2e15,failed,,,,,,the run left no summary.json"}));
  fs::remove(s.path() / "scan/sweep.csv");
  EXPECT_EQ(runPvstack(s.path(), {"collect", "scan.toml"}).status, 2);
  EXPECT_EQ(readFile(s.path() / "scan/sweep.csv"), csv);
  EXPECT_TRUE(json::parse(readFile(s.path() / "scan/sweep.json")).at("points").is_array());
}

// A run whose J-V curve solved and whose quantum-efficiency scan alone failed keeps its
// figures of merit in the table, with the scan named as the failed stage; a run whose light
// sweep failed keeps none, even when its summary holds figures of the points before.
TEST(CollectCommand, KeepsTheFiguresOfAPointWhoseOnlyTheQuantumEfficiencyScanFailed) {
  Scratch s;
  writeBaseFiles(s);
  s.write("scan.toml", kSweepText);
  ASSERT_EQ(runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "jobs.txt"}).status, 0);
  const std::string figures =
      R"("figures_of_merit":{"Voc_V":0.61,"Jsc_mA_per_cm2":30.5,"FF_percent":80,)"
      R"("Pmax_mW_per_cm2":14.9,"efficiency_percent":14.9})";
  s.write("scan/points/0000/summary.json",
          R"({"status":"failed","exit_status":2,"stages":[)"
          R"({"name":"equilibrium","status":"solved","message":null},)"
          R"({"name":"light_sweep","status":"solved","message":null},)"
          R"({"name":"qe_scan","status":"failed","message":"stopped at 700 nm"}],)" +
              figures + "}");
  s.write("scan/points/0001/summary.json",
          R"({"status":"failed","exit_status":2,"stages":[)"
          R"({"name":"light_sweep","status":"failed","message":"diverged at 0.5 V"},)"
          R"({"name":"qe_scan","status":"failed","message":"stopped at 300 nm"}],)" +
              figures + "}");
  EXPECT_EQ(runPvstack(s.path(), {"collect", "scan"}).status, 2);
  const std::vector<std::string> rows = linesOf(readFile(s.path() / "scan/sweep.csv"));
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[1], "0,1,1e15,failed,0.61,30.5,80,14.9,14.9,qe_scan: failed: stopped at 700 nm");
  EXPECT_EQ(rows[2], "1,1,2e15,failed,,,,,,light_sweep: failed: diverged at 0.5 V");
  const json points = json::parse(readFile(s.path() / "scan/sweep.json")).at("points");
  EXPECT_EQ(points[0]["failed_stage"], "qe_scan");
  EXPECT_EQ(points[0]["Voc_V"], 0.61);
  EXPECT_EQ(points[1]["failed_stage"], "light_sweep");
  EXPECT_TRUE(points[1]["Voc_V"].is_null());
  EXPECT_TRUE(points[3]["failed_stage"].is_null());  // never ran
}

// A write the sweep commands cannot make, and the exact standard error it must give (the
// scratch folder's path in place of "@").
struct FailedWrite {
  const char* name;
  std::vector<std::string> args;
  std::string error;
};

void PrintTo(const FailedWrite& c, std::ostream* os) { *os << c.name; }

class FailedWrites : public ::testing::TestWithParam<FailedWrite> {};

TEST_P(FailedWrites, EndWithStatusTwoNameTheFileAndLeaveNoTemporaryFile) {
  Scratch s;
  writeBaseFiles(s);
  s.write("scan.toml", kSweepText);
  s.write("plain", "a file where a folder should be");
  fs::create_directories(s.path() / "jobs-folder");
  fs::create_directories(s.path() / "taken/plan.json");
  fs::create_directories(s.path() / "collected/sweep.csv/inside");
  const Result prepared =
      runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "j.txt", "-o", "collected"});
  ASSERT_EQ(prepared.status, 0) << prepared.err;
  const Result r = runPvstack(s.path(), GetParam().args);
  EXPECT_EQ(r.status, 2);
  std::string error = GetParam().error;
  error.replace(error.find('@'), 1, s.path().string());
  EXPECT_EQ(r.err, error);
  for (const auto& e : fs::recursive_directory_iterator(s.path())) {
    EXPECT_NE(e.path().extension(), ".tmp") << e.path();
  }
}

INSTANTIATE_TEST_SUITE_P(
    SweepFolder, FailedWrites,
    ::testing::Values(
        FailedWrite{"jobs_file_is_a_folder",
                    {"sweep", "scan.toml", "--jobs", "jobs-folder"},
                    "pvstack: error: @/jobs-folder: cannot write the jobs file (Is a directory)\n"},
        FailedWrite{"slurm_script_below_a_file",
                    {"sweep", "scan.toml", "--slurm", "plain/array.sh"},
                    "pvstack: error: @/plain/array.sh: cannot write the Slurm script (Not a "
                    "directory)\n"},
        FailedWrite{"plan_is_a_folder",
                    {"sweep", "scan.toml", "--jobs", "j.txt", "-o", "taken"},
                    "pvstack: error: @/taken/plan.json: cannot write the sweep plan (Is a "
                    "directory)\n"},
        FailedWrite{"sweep_folder_below_a_file",
                    {"sweep", "scan.toml", "-o", "plain/out"},
                    "pvstack: error: @/plain/out: the folder cannot be created (Not a "
                    "directory)\n"},
        FailedWrite{"table_is_a_folder",
                    {"collect", "collected"},
                    "pvstack: error: @/collected/sweep.csv: cannot write the sweep table (Is a "
                    "directory)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A value that would reach the jobs file or the Slurm script holding a control character: the
// sweep file (its text in TOML, with escapes such as \n) or the command line, and the first
// line of standard error ("@" stands for the scratch folder).
struct HostileValue {
  const char* name;
  std::string toml;
  std::vector<std::string> args;  // after sweep scan.toml --jobs jobs.txt --slurm array.sh
  std::string error;              // the line begins so
  std::string problem;            // and holds this
};

void PrintTo(const HostileValue& c, std::ostream* os) { *os << c.name; }

class HostileValues : public ::testing::TestWithParam<HostileValue> {};

TEST_P(HostileValues, AreRefusedBeforeAnythingIsWritten) {
  const HostileValue& c = GetParam();
  Scratch s;
  writeBaseFiles(s);
  s.write("light\n.amb", "0\n");
  s.write("scan.toml", c.toml);
  std::vector<std::string> args = {"sweep",    "scan.toml", "--jobs",
                                   "jobs.txt", "--slurm",   "array.sh"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  const Result r = runPvstack(s.path(), args);
  EXPECT_EQ(r.status, 1);
  std::string error = c.error;
  if (const auto at = error.find('@'); at != std::string::npos) {
    error.replace(at, 1, s.path().string());
  }
  EXPECT_EQ(r.err.rfind(error, 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
  // Nothing written: no sweep folder, jobs file, script or marker.
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(s.path())) {
    const std::string name = e.path().filename().string();
    if (name != "light.amb" && name != "cell.dev" && name != "fast.txt" && name != "scan.toml" &&
        name != "light\n.amb" && name != ".stdout" && name != ".stderr") {
      written.push_back(name);
    }
  }
  EXPECT_TRUE(written.empty()) << written.front();
}

const std::string kBases = "ambient = \"light.amb\"\ndevice = \"cell.dev\"\n";
const std::string kAxisHead = "[[axis]]\nkey = \"layer1.thickness\"\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileValues,
    ::testing::Values(
        HostileValue{"axis_value_line_break",
                     kBases + kAxisHead + "values = [1, \"0\\ntouch MARK #\"]\n",
                     {},
                     "pvstack: error: scan.toml: line 5: axis 1 (\"layer1.thickness\"): value 2 "
                     "holds a line break; ",
                     "must be one line of printable text"},
        HostileValue{"axis_value_escape",
                     kBases + kAxisHead + "values = [\"1\\u001b]0;x\\u0007\"]\n",
                     {},
                     "pvstack: error: scan.toml: line 5: axis 1 (\"layer1.thickness\"): value 1 "
                     "holds the control character 0x1b",
                     ""},
        HostileValue{"axis_value_tab",
                     kBases + kAxisHead + "values = [\"1\\t2\"]\n",
                     {},
                     "pvstack: error: scan.toml: line 5: axis 1 (\"layer1.thickness\"): value 1 "
                     "holds a tab",
                     ""},
        HostileValue{"axis_key",
                     kBases + "[[axis]]\nkey = \"layer1.thickness\\ntouch MARK\"\nvalues = [1]\n",
                     {},
                     "pvstack: error: scan.toml: line 4: axis 1: the key "
                     "\"layer1.thickness\\ntouch MARK\" holds a line break",
                     ""},
        HostileValue{"option_value",
                     kBases + "options = [\"--cv-freq\", \"1e6\\ntouch MARK #\"]\n" + kAxisHead +
                         "values = [1]\n",
                     {},
                     "pvstack: error: scan.toml: line 3: option \"1e6\\ntouch MARK #\" holds a "
                     "line break",
                     ""},
        HostileValue{"output_name",
                     kBases + "output = \"out\\ntouch MARK\"\n" + kAxisHead + "values = [1]\n",
                     {},
                     "pvstack: error: scan.toml: line 3: \"output\" (@/out\\ntouch MARK) holds a "
                     "line break",
                     ""},
        HostileValue{
            "base_file_name",
            "ambient = \"light\\n.amb\"\ndevice = \"cell.dev\"\n" + kAxisHead + "values = [1]\n",
            {},
            "pvstack: error: scan.toml: line 1: \"ambient\" (@/light\\n.amb) holds a line "
            "break",
            ""},
        HostileValue{"output_option",
                     kBases + kAxisHead + "values = [1]\n",
                     {"-o", "out\ntouch MARK"},
                     "pvstack: error: @/out\\ntouch MARK: the path holds a line break; ",
                     "generated command lines"},
        HostileValue{"jobs_file_name",
                     kBases + kAxisHead + "values = [1]\n",
                     {"--jobs", "jobs\n.txt"},
                     "pvstack: error: @/jobs\\n.txt: the path holds a line break",
                     ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A sweep file whose points the runs would refuse: the first line of standard error must
// begin with prefix ("@" stands for the scratch folder) and hold problem.
struct LateMistake {
  const char* name;
  std::string toml;  // after the base-file lines
  std::string prefix;
  std::string problem;
};

void PrintTo(const LateMistake& c, std::ostream* os) { *os << c.name; }

class LateMistakes : public ::testing::TestWithParam<LateMistake> {};

// Run here, as jobs or as a Slurm array: refused before any point, with nothing written.
TEST_P(LateMistakes, AreRefusedBeforeTheFirstPointInEveryWayOfRunning) {
  const LateMistake& c = GetParam();
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{}, {"--jobs", "jobs.txt"}, {"--slurm", "array.sh"}}) {
    SCOPED_TRACE(mode.empty() ? "local" : mode.front());
    Scratch s;
    writeBaseFiles(s);
    s.write("scan.toml", kBases + c.toml);
    std::vector<std::string> args = {"sweep", "scan.toml"};
    args.insert(args.end(), mode.begin(), mode.end());
    const Result r = runPvstack(s.path(), args);
    EXPECT_EQ(r.status, 1);
    std::string prefix = "pvstack: error: " + c.prefix;
    prefix.replace(prefix.find('@'), 1, s.path().string());
    EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    EXPECT_NE(r.err.find(c.problem), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    EXPECT_EQ(r.out, "");
    for (const char* written : {"scan", "jobs.txt", "array.sh"}) {
      EXPECT_FALSE(fs::exists(s.path() / written)) << written;
    }
  }
}

std::string axis(const std::string& key, const std::string& values) {
  return "[[axis]]\nkey = \"" + key + "\"\nvalues = [" + values + "]\n";
}

const std::string kVoltageAxis = axis("ambient.voltages", "\"0,0.5\", \"0,0.1\"");

INSTANTIATE_TEST_SUITE_P(
    Cases, LateMistakes,
    ::testing::Values(
        LateMistake{"misspelt_field", axis("layer.acceptor", "1e15"),
                    "@/scan.toml: point 1 of 1 (axis 1 layer.acceptor=1e+15): --set "
                    "layer.acceptor=1e+15: unknown key \"layer.acceptor\"",
                    "; no point is run"},
        LateMistake{"misspelt_layer_name", axis("base.acceptors", "1e15"),
                    "@/scan.toml: point 1 of 1 (axis 1 base.acceptors=1e+15): ",
                    "\"base\" is neither ambient, settings, layer<N> nor the name of a layer"},
        LateMistake{"layer_index_out_of_range", axis("layer2.thickness", "1"),
                    "@/scan.toml: point 1 of 1 ", "the layer index 2 is out of range"},
        LateMistake{"value_out_of_range_at_a_later_point", axis("layer1.thickness", "1, 2, -1"),
                    "@/scan.toml: point 3 of 3 (axis 1 layer1.thickness=-1): ",
                    "thickness in µm must be positive"},
        LateMistake{"value_not_a_number", axis("layer1.donors", "\"1e15\", \"abc\""),
                    "@/scan.toml: point 2 of 2 ", "\"abc\" is not a number"},
        LateMistake{"voltage_text", axis("ambient.voltages", "\"0:0.1:0.5\", \"0:abc\""),
                    "@/scan.toml: point 2 of 2 ", "a range is start:step:stop, three numbers"},
        LateMistake{"temperature_zero", axis("ambient.temperature", "300, 0"),
                    "@/scan.toml: point 2 of 2 ", "the temperature must be positive"},
        LateMistake{"whole_number_setting", axis("settings.solverMode", "0.5"),
                    "@/scan.toml: point 1 of 1 ", "\"0.5\" is not a whole number"},
        LateMistake{"mesh_without_interval", axis("layer1.meshMax", "0"),
                    "@/scan.toml: point 1 of 1 ", "give no mesh interval"},
        LateMistake{"second_axis_of_a_product",
                    axis("layer1.thickness", "1, 2") + axis("layer1.donors", "\"1e15\", \"-1\""),
                    "@/scan.toml: point 2 of 4 (axis 1 layer1.thickness=1, axis 2 "
                    "layer1.donors=-1): ",
                    "layer1.donors=-1"},
        LateMistake{"one_value_by_two_axes",
                    axis("layer1.thickness", "1") + axis("LAYER1.Thickness", "2"),
                    "@/scan.toml: axis 2 (\"LAYER1.Thickness\") names the same input value as axis "
                    "1 (\"layer1.thickness\")",
                    "no point is run"},
        LateMistake{"option_frequency", "options = [\"--cv-freq\", \"abc\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 1 of 2 (axis 1 ambient.voltages=0,0.5): --cv-freq \"abc\"",
                    "give one frequency"},
        LateMistake{"option_resistance",
                    "options = [\"--cv-freq\", \"1e5\", \"--ac-series\", \"-1\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 1 of 2 ", "--ac-series \"-1\": give a resistance"},
        LateMistake{"option_range", "options = [\"--cf\", \"10:1:5\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 1 of 2 ", "FMIN <= FMAX"},
        LateMistake{"option_without_its_analysis",
                    "options = [\"--ac-traps\", \"kinetic\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 1 of 2 ", "need --cv-freq, --cf or --cf-list"},
        LateMistake{"option_set_key",
                    "options = [\"--set\", \"layer1.acceptor=1\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 1 of 2 ", "unknown key \"layer1.acceptor\""},
        LateMistake{"profile_word", "options = [\"--profiles\", \"0.5,bogus\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 1 of 2 ", "\"bogus\" is neither a voltage nor"},
        LateMistake{"profile_voltage_one_point_lacks",
                    "options = [\"--profiles\", \"0.5\"]\n" + kVoltageAxis,
                    "@/scan.toml: point 2 of 2 (axis 1 ambient.voltages=0,0.1): --profiles: ",
                    "0.5 V is not one of the voltages"},
        LateMistake{"small_signal_in_solver_mode_1",
                    "options = [\"--cv-freq\", \"1e5\"]\n" + axis("ambient.voltages", "\"0,0.5\"") +
                        axis("settings.solverMode", "0, 1"),
                    "@/scan.toml: point 2 of 2 ", "it needs solver mode 0"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SweepCommand, LinkedPointsFolderIsRefusedAndItsTargetUntouched) {
  Scratch s;
  writeBaseFiles(s);
  s.write("scan.toml", kSweepText);
  s.write("elsewhere/0000/point.json", "keep me\n");
  fs::create_directories(s.path() / "scan");
  fs::create_directory_symlink(s.path() / "elsewhere", s.path() / "scan/points");
  const Result r = runPvstack(s.path(), {"sweep", "scan.toml", "--jobs", "jobs.txt"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("pvstack: error: " + (s.path() / "scan/points").string() +
                            ": is a symbolic link; pvstack writes only inside the result folder",
                        0),
            0u)
      << r.err;
  EXPECT_EQ(readFile(s.path() / "elsewhere/0000/point.json"), "keep me\n");
  EXPECT_FALSE(fs::exists(s.path() / "elsewhere/0001"));
  EXPECT_FALSE(fs::exists(s.path() / "jobs.txt"));
}

}  // namespace
}  // namespace pvstack
