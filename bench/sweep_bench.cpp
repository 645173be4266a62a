// SPDX-License-Identifier: MIT
// Whole runs of the program, as the command line makes them, on a silicon-like n+/p cell:
// 0.5 um n+ (1e18 cm^-3, mesh 0.5-5 nm) on 4.5 um p (1e16 cm^-3, mesh 0.5-20 nm), one midgap
// level (1e15 cm^-3, 1e-15 cm^2) in both, contacts 1e7 cm/s without reflection, light given as
// a generation table G = 2.5e21 exp(-1e4 x) cm^-3 s^-1. Dark run: equilibrium and 0-0.7 V in
// 0.05 V steps; light run: 0-0.7 V in 0.01 V steps. The argument divides both mesh sizes, so
// the node count grows about tenfold per tenfold argument (1103 nodes at 1, 1.1e6 at 1000).
// Counters: the node count and the peak resident memory of the process so far (MB); run one
// size alone (--benchmark_filter) to read the peak of that size.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "app/command_line.h"
#include "io/console.h"
#include "io/diagnostics.h"

namespace {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return c; }
};

std::string layer(double thickness, const char* donors, const char* acceptors, double meshMin,
                  double meshMax) {
  std::ostringstream out;
  out << "  <Material name=\"m\" thickness=\"" << thickness << "\">\n"
      << "    <Basic><E>11.7</E><G>1.12</G><A>4.05</A><Nc>2.8e19</Nc><Nv>1.04e19</Nv>"
      << "<Mn>1000</Mn><Mp>400</Mp><Nd>" << donors << "</Nd><Na>" << acceptors << "</Na></Basic>\n"
      << "    <Defects count=\"1\"><D><T>0</T><K>0</K><N>1e15</N><E>0.56</E><W>0</W>"
      << "<S>1e-15</S><S>1e-15</S></D><States tails=\"0\"/></Defects>\n"
      << "    <Optics><a/><b/><Table><p wl=\"300\">1e7</p><p wl=\"1100\">1e2</p></Table></Optics>\n"
      << "    <MeshMin>" << meshMin << "</MeshMin><MeshMax>" << meshMax << "</MeshMax>\n"
      << "  </Material>\n";
  return out.str();
}

// Writes the inputs for mesh refinement `scale` into a folder of its own and returns it.
std::filesystem::path writeInputs(int scale) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pvstack_sweep_bench_" + std::to_string(scale));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "cell.dev") << "<?xml version=\"1.0\"?>\n<Device layers=\"2\">\n"
                                  << layer(0.5, "1e18", "0", 0.5 / scale, 5.0 / scale)
                                  << layer(4.5, "0", "1e16", 0.5 / scale, 20.0 / scale)
                                  << "</Device>\n";
  std::ofstream gen(dir / "light.gen");
  for (int k = 0; k <= 500; ++k) {
    const double xCm = 5e-4 * k / 500;
    gen << xCm * 1e4 << " " << 2.5e21 * std::exp(-1e4 * xCm) << "\n";
  }
  const char* contacts = "1e7 1e7 0 1e7 1e7 0\n";
  std::ofstream dark(dir / "dark.amb");
  dark << "0\n300\n0\n0\n" << contacts;
  for (int k = 0; k <= 14; ++k) dark << 0.05 * k << "\n";
  std::ofstream light(dir / "light.amb");
  light << "1\nlight.gen\n300\n0\n0\n" << contacts;
  for (int k = 0; k <= 70; ++k) light << 0.01 * k << "\n";
  return dir;
}

void BM_WholeRun(benchmark::State& state, const char* ambient) {
  const std::filesystem::path dir = writeInputs(static_cast<int>(state.range(0)));
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir);
  const char* argv[] = {"pvstack", ambient, "cell.dev"};
  NullBuffer sink;
  std::ostream discarded(&sink);
  pvstack::Console silent(discarded);
  pvstack::Diagnostics diagnostics(std::cerr);
  for (auto _ : state) {
    const int status = pvstack::runCommandLine(3, argv, silent, diagnostics);
    if (status != 0) {
      state.SkipWithError("the run did not complete");
      break;
    }
  }
  std::filesystem::current_path(previous);
  std::ifstream thermal(dir / "output" /
                        (std::string(ambient).substr(0, std::string(ambient).find('.')) + "_cell") /
                        "thermalEqui.csv");
  long rows = 0;
  for (std::string line; std::getline(thermal, line);) ++rows;
  state.counters["nodes"] = static_cast<double>(rows > 0 ? rows - 1 : 0);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK_CAPTURE(BM_WholeRun, dark, "dark.amb")
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_WholeRun, light, "light.amb")
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();
// The same at 1.1e5 and 1.1e6 nodes, one run each (seconds to a minute per run).
BENCHMARK_CAPTURE(BM_WholeRun, dark_large, "dark.amb")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime();
BENCHMARK_CAPTURE(BM_WholeRun, light_large, "light.amb")
    ->Arg(100)
    ->Arg(1000)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->MeasureProcessCPUTime();

}  // namespace
