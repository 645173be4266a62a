// SPDX-License-Identifier: MIT
// A 100-point sweep of the silicon example (10 base dopings x 10 base thicknesses) run by
// `pvstack sweep` with one worker process and with two. Each point is a whole run of its own
// process, so wall time is what counts here: on two free cores -j 2 should take close to half
// the time of -j 1. Every iteration starts from an empty sweep folder (no resumed points).
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::filesystem::path writeSweepFile() {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / "pvstack_parallel_bench";
  std::filesystem::create_directories(dir);
  const std::filesystem::path example =
      std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples" / "silicon";
  std::ofstream toml(dir / "sweep.toml");
  toml
      << "ambient = \"" << (example / "light.amb").string() << "\"\n"
      << "device = \"" << (example / "cell.dev").string() << "\"\n"
      << "output = \"" << (dir / "out").string() << "\"\n"
      << "[[axis]]\nkey = \"layer2.acceptors\"\nlog = { start = 1e15, stop = 1e17, count = 10 }\n"
      << "[[axis]]\nkey = \"layer2.thickness\"\nlinear = { start = 100, stop = 280, count = 10 }\n";
  return dir;
}

// Runs the program with the arguments (no shell) and returns its exit status.
int runProgram(const std::string& sweepFile, const std::string& workers) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string program = PVSTACK_EXECUTABLE;
    execl(program.c_str(), program.c_str(), "sweep", sweepFile.c_str(), "-j", workers.c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_SiliconSweep100(benchmark::State& state) {
  const std::filesystem::path dir = writeSweepFile();
  const std::string workers = std::to_string(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(dir / "out");
    state.ResumeTiming();
    if (runProgram((dir / "sweep.toml").string(), workers) != 0) {
      state.SkipWithError("the sweep did not complete");
      break;
    }
  }
  state.counters["points"] = 100;
}

BENCHMARK(BM_SiliconSweep100)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->Repetitions(2)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
