// SPDX-License-Identifier: MIT
// Cost of the solvers on real devices: the equilibrium solve and the dark sweep of the CdTe
// example, the whole illuminated run of that example through the command line, and one
// coupled Newton iteration (assembly plus block solve) against the number of mesh nodes,
// whose fitted complexity should come out as O(N).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <optional>
#include <span>
#include <sstream>
#include <streambuf>
#include <string>
#include <vector>

#include "app/command_line.h"
#include "app/simulation.h"
#include "device/mesh.h"
#include "io/ambient.h"
#include "io/device_file.h"
#include "numerics/physical_constants.h"
#include "solvers/coupled/assembly.h"
#include "solvers/coupled/block_solver.h"
#include "solvers/coupled/coupled.h"
#include "solvers/coupled/trap_terms.h"
#include "solvers/equilibrium/equilibrium.h"

namespace pvstack {
namespace {

constexpr double kNanometrePerMicron = 1e3;
constexpr int kWholeRunIterations = 3;

const std::string kCdTeFolder = std::string(PVSTACK_SOURCE_DIR) + "/examples/cdte";

// ---------------------------------------------------------------------------------------------
// Whole solves of the CdTe example.

struct ExampleInputs {
  std::vector<Layer> layers;
  Ambient ambient;
  double kT = 0.0;
};

// Reads cell.dev and the named ambient file of the CdTe example; false when either fails.
bool readCdTeInputs(const std::string& ambientName, ExampleInputs& inputs) {
  if (!readDeviceFile(kCdTeFolder + "/cell.dev", inputs.layers)) return false;
  if (!readAmbientFile(kCdTeFolder + "/" + ambientName, inputs.ambient)) return false;
  inputs.kT = inputs.ambient.temperature * kBoltzmannEvPerK;
  return true;
}

// A freshly built device solved to thermal equilibrium; nothing when the solve fails.
std::optional<Device> equilibriumDevice(const ExampleInputs& inputs) {
  Device d = buildDevice(inputs.layers, inputs.kT);
  writeEquilibriumStartGuess(d, inputs.kT);
  const Ambient& a = inputs.ambient;
  if (!solveEquilibrium(d, a.hasContactBarriers, a.barrierLeft, a.barrierRight)) {
    return std::nullopt;
  }
  return d;
}

// With an n-type front contact and a p-type back contact the user's forward bias lowers the
// front: the solver voltage is the user's voltage with the sign turned.
int biasPolarity(const Device& d) { return (d.pLeft < d.nLeft && d.pRight > d.nRight) ? -1 : 1; }

void BM_EquilibriumCdTe(benchmark::State& state) {
  ExampleInputs inputs;
  if (!readCdTeInputs("dark.amb", inputs)) {
    state.SkipWithError("cannot read the CdTe example");
    return;
  }
  for (auto _ : state) {
    std::optional<Device> d = equilibriumDevice(inputs);
    if (!d) {
      state.SkipWithError("equilibrium failed");
      break;
    }
    benchmark::DoNotOptimize(d->vacuumLevel.data());
  }
}
BENCHMARK(BM_EquilibriumCdTe)->Unit(benchmark::kMillisecond)->Iterations(kWholeRunIterations);

void BM_DarkSweepCdTe(benchmark::State& state) {
  ExampleInputs inputs;
  if (!readCdTeInputs("dark-iv.amb", inputs)) {
    state.SkipWithError("cannot read the CdTe example");
    return;
  }
  const Ambient& a = inputs.ambient;
  for (auto _ : state) {
    std::optional<Device> d = equilibriumDevice(inputs);
    if (!d) {
      state.SkipWithError("equilibrium failed");
      break;
    }
    const int polarity = biasPolarity(*d);
    double vPrevious = 0.0;
    bool solved = true;
    for (double v : a.voltages) {
      const double u = polarity * v;
      solved =
          solveCoupled(*d, 0, vPrevious, u, a.snLeft, a.spLeft, a.snRight, a.spRight).has_value();
      if (!solved) break;
      vPrevious = u;
    }
    if (!solved) {
      state.SkipWithError("a dark sweep point failed");
      break;
    }
    benchmark::DoNotOptimize(d->jn.data());
  }
  state.counters["points"] = static_cast<double>(a.voltages.size());
}
BENCHMARK(BM_DarkSweepCdTe)->Unit(benchmark::kMillisecond)->Iterations(kWholeRunIterations);

// Swallows everything written to it: the run's progress report stays off the console.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

// The illuminated run needs the spectrum the ambient file names relative to the example
// folder, so the benchmark works from inside that folder; the result files go to its
// output folder.
void BM_LightRunCdTe(benchmark::State& state) {
  const std::filesystem::path previousFolder = std::filesystem::current_path();
  std::filesystem::current_path(kCdTeFolder);
  const char* const argv[] = {"pvstack", "light.amb", "cell.dev"};
  const int argc = 3;
  NullBuffer sink;
  int status = kExitSuccess;
  for (auto _ : state) {
    std::streambuf* console = std::cout.rdbuf(&sink);
    status = runCommandLine(argc, argv);
    std::cout.rdbuf(console);
    if (status != kExitSuccess) {
      state.SkipWithError("the illuminated run did not complete");
      break;
    }
  }
  std::filesystem::current_path(previousFolder);
}
BENCHMARK(BM_LightRunCdTe)->Unit(benchmark::kMillisecond)->Iterations(kWholeRunIterations);

// ---------------------------------------------------------------------------------------------
// One coupled Newton iteration against the node count.

// Silicon n+/p cell: a 1 µm emitter on a 4 µm base.
constexpr double kEmitterMicrons = 1.0;
constexpr double kBaseMicrons = 4.0;
constexpr double kEmitterDonorsPerCm3 = 1e18;
constexpr double kBaseAcceptorsPerCm3 = 1e16;
constexpr double kDefectDensityPerCm3 = 1e14;
constexpr double kMidgapBelowEcEv = 0.56;
constexpr double kDefectWidthEv = 0.1;
constexpr double kCaptureCrossSectionCm2 = 1e-15;
constexpr double kSurfaceVelocityCmPerS = 1e7;
constexpr double kTemperatureK = 300.0;
constexpr double kForwardBiasV = 0.5;  // near the maximum-power point of a silicon cell
constexpr int kDonorLike = 1;
constexpr int kAcceptorLike = 0;
constexpr int kGaussianBand = 2;

// Full precision, so that a mesh step survives the text round trip unrounded.
TextValue tv(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return makeTextValue(text.str());
}

DefectSpec midgapGaussian(int chargeType) {
  DefectSpec d;
  d.chargeType = chargeType;
  d.distribution = kGaussianBand;
  d.density = tv(kDefectDensityPerCm3);
  d.energyLevel = tv(kMidgapBelowEcEv);
  d.width = tv(kDefectWidthEv);
  d.sigmaN = tv(kCaptureCrossSectionCm2);
  d.sigmaP = tv(kCaptureCrossSectionCm2);
  return d;
}

// A uniformly meshed silicon layer (step in nm) with one midgap Gaussian defect band.
// Material at 300 K: eps_r, Eg and chi (eV), Nc and Nv (cm^-3), mu_n and mu_p (cm^2/(V s)).
Layer siliconLayer(double thicknessMicrons, double donors, double acceptors, double stepNm,
                   int defectCharge) {
  Layer l;
  l.thickness = tv(thicknessMicrons);
  l.epsR = tv(11.7);
  l.bandGap = tv(1.12);
  l.affinity = tv(4.05);
  l.nc = tv(2.8e19);
  l.nv = tv(1.04e19);
  l.muN = tv(1000.0);
  l.muP = tv(400.0);
  l.donorDensity = tv(donors);
  l.acceptorDensity = tv(acceptors);
  l.defects = {midgapGaussian(defectCharge)};
  l.meshMin = tv(stepNm);
  l.meshMax = tv(stepNm);
  return l;
}

// The n+/p stack meshed with one uniform step that gives `intervals` intervals in all
// (intervals + 1 nodes) for a multiple of 10. A uniform layer of thickness t receives
// 2 trunc(t / (2 h)) intervals; aiming at intervals + 1/2 keeps every truncation clear of
// rounding in the step.
std::vector<Layer> siliconStack(int intervals) {
  const double totalMicrons = kEmitterMicrons + kBaseMicrons;
  const double stepNm = kNanometrePerMicron * totalMicrons / (intervals + 0.5);
  return {siliconLayer(kEmitterMicrons, kEmitterDonorsPerCm3, 0.0, stepNm, kDonorLike),
          siliconLayer(kBaseMicrons, 0.0, kBaseAcceptorsPerCm3, stepNm, kAcceptorLike)};
}

// Storage of one Newton iteration, allocated (and the trap terms' per-layer entries formed, as
// solveCoupled does once per solve) before the timing.
struct NewtonWork {
  std::vector<double> iterate, residual, update;               // 3N
  std::vector<double> lower, diagonal, upper;                  // 9N
  std::vector<double> electronCoefficients, holeCoefficients;  // N
  BlockWork blocks;
  DefectStateTable defects;
  explicit NewtonWork(int n)
      : iterate(static_cast<std::size_t>(kNodeUnknowns) * static_cast<std::size_t>(n)),
        residual(iterate.size()),
        update(iterate.size()),
        lower(static_cast<std::size_t>(kBlockSize) * static_cast<std::size_t>(n)),
        diagonal(lower.size()),
        upper(lower.size()),
        electronCoefficients(static_cast<std::size_t>(n)),
        holeCoefficients(static_cast<std::size_t>(n)),
        blocks(n) {}
};

void BM_CoupledIteration(benchmark::State& state) {
  const double kT = kTemperatureK * kBoltzmannEvPerK;
  const std::vector<Layer> layers = siliconStack(static_cast<int>(state.range(0)));
  Device d = buildDevice(layers, kT);
  writeEquilibriumStartGuess(d, kT);
  if (!solveEquilibrium(d, false, 0.0, 0.0)) {
    state.SkipWithError("equilibrium failed");
    return;
  }
  const int count = d.nodeCount;
  const double deltaV = biasPolarity(d) * kForwardBiasV;
  const ContactVelocities s{kSurfaceVelocityCmPerS, kSurfaceVelocityCmPerS, kSurfaceVelocityCmPerS,
                            kSurfaceVelocityCmPerS};
  NewtonWork w(count);
  prepareDefectStateTable(w.defects, layers, kT, buildCoupledLayerStates);
  coupledInitialGuess(d, deltaV, w.iterate);
  for (auto _ : state) {
    assembleResidual(d, w.iterate, count, w.electronCoefficients, w.holeCoefficients, false,
                     w.residual, deltaV, s, w.defects);
    assembleJacobian(d, w.iterate, count, w.electronCoefficients, w.holeCoefficients, w.lower,
                     w.diagonal, w.upper, s);
    solveBlockTridiagonal(w.lower, w.diagonal, w.upper, w.residual, count, w.blocks, w.update);
    benchmark::DoNotOptimize(w.update.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(count);
  state.counters["nodes"] = count;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CoupledIteration)->RangeMultiplier(10)->Range(100, 100000)->Complexity(benchmark::oN);

}  // namespace
}  // namespace pvstack
