// SPDX-License-Identifier: MIT
// Cost of the solvers on real devices: the equilibrium solve and the dark sweep of the CdTe
// example, the whole illuminated run of that example through the command line, the illuminated
// runs of the CdTe and CIGS examples with either bias-point solver side by side, one coupled
// Newton iteration (assembly plus block solve) and one quasi-Fermi-level bias point of a
// heterojunction against the number of mesh nodes, whose fitted complexities should come out
// as O(N).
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
#include "device/device.h"
#include "device/mesh.h"
#include "io/ambient.h"
#include "io/console.h"
#include "io/device_file.h"
#include "io/diagnostics.h"
#include "numerics/physical_constants.h"
#include "physics/trap_terms.h"
#include "run/steps.h"
#include "solvers/coupled/assembly.h"
#include "solvers/coupled/block_solver.h"
#include "solvers/coupled/coupled.h"
#include "solvers/equilibrium/equilibrium.h"
#include "solvers/quasifermi/quasifermi.h"

namespace {
// The solvers' and readers' console texts go to standard output, their reports to standard
// error, as in a run.
pvstack::Console console(std::cout);
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

namespace pvstack {
namespace {

constexpr double kNanometrePerMicron = 1e3;
constexpr int kWholeRunIterations = 3;

const std::string kExamplesFolder = std::string(PVSTACK_SOURCE_DIR) + "/examples";
const std::string kCdTeFolder = kExamplesFolder + "/cdte";

// ---------------------------------------------------------------------------------------------
// Whole solves of the CdTe example.

struct ExampleInputs {
  std::vector<Layer> layers;
  Ambient ambient;
  double kT = 0.0;
};

// Reads cell.dev and the named ambient file of the CdTe example; false when either fails.
bool readCdTeInputs(const std::string& ambientName, ExampleInputs& inputs) {
  if (!readDeviceFile(kCdTeFolder + "/cell.dev", inputs.layers, console, diagnostics)) return false;
  if (!readAmbientFile(kCdTeFolder + "/" + ambientName, inputs.ambient, console, diagnostics)) {
    return false;
  }
  inputs.kT = inputs.ambient.temperature * kBoltzmannEvPerK;
  return true;
}

// A freshly built device solved to thermal equilibrium; nothing when the solve fails.
std::optional<Device> equilibriumDevice(const ExampleInputs& inputs) {
  Device d = buildDevice(inputs.layers, inputs.kT);
  writeEquilibriumStartGuess(d);
  const Ambient& a = inputs.ambient;
  if (!solveEquilibrium(d, a.contacts, HalfBoxSampling::kCentre, console)) {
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
          solveCoupled(*d, FieldEnhancedCapture::kOn, vPrevious, u, a.contacts.velocities, console)
              .has_value();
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
  std::ostream discarded(&sink);
  Console silent(discarded);
  int status = kExitSuccess;
  for (auto _ : state) {
    status = runCommandLine(argc, argv, silent, diagnostics);
    if (status != kExitSuccess) {
      state.SkipWithError("the illuminated run did not complete");
      break;
    }
  }
  std::filesystem::current_path(previousFolder);
}
BENCHMARK(BM_LightRunCdTe)->Unit(benchmark::kMillisecond)->Iterations(kWholeRunIterations);

// The illuminated run of an example with the given solver mode (0 coupled, 1 quasi-Fermi
// level), set up as the command line sets it up: the inputs are read once, from inside the
// example folder since the ambient file names its spectrum relative to it, and every run
// builds its device afresh and writes its result files to a folder of its own under the
// system's temporary folder, so that the examples' output folders keep the command line's
// results.
void BM_LightRunByMode(benchmark::State& state, const char* example, int solverMode) {
  const std::filesystem::path previousFolder = std::filesystem::current_path();
  std::filesystem::current_path(kExamplesFolder + "/" + example);
  Ambient ambient;
  std::vector<Layer> layers;
  const bool read = readAmbientFile("light.amb", ambient, console, diagnostics) &&
                    readDeviceFile("cell.dev", layers, console, diagnostics);
  std::filesystem::current_path(previousFolder);
  if (!read) {
    state.SkipWithError("cannot read the example");
    return;
  }
  const double kT = ambient.temperature * kBoltzmannEvPerK;
  const std::string outputFolder = (std::filesystem::temp_directory_path() / "pvstack_bench" /
                                    (std::string(example) + "_mode" + std::to_string(solverMode)))
                                       .string();
  NullBuffer sink;
  std::ostream discarded(&sink);
  Console silent(discarded);
  for (auto _ : state) {
    Device device = buildDevice(layers, kT);
    const bool complete = runSimulation(device, outputFolder, solverMode, ambient, silent);
    if (!complete) {
      state.SkipWithError("the illuminated run did not complete");
      break;
    }
  }
  state.counters["points"] = static_cast<double>(ambient.voltages.size());
}
// A mode-1 run takes seconds: one run each.
constexpr int kModeOneRunIterations = 1;
BENCHMARK_CAPTURE(BM_LightRunByMode, cdte_mode0, "cdte", 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kWholeRunIterations);
BENCHMARK_CAPTURE(BM_LightRunByMode, cdte_mode1, "cdte", 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kModeOneRunIterations);
BENCHMARK_CAPTURE(BM_LightRunByMode, cigs_mode0, "cigs", 0)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kWholeRunIterations);
BENCHMARK_CAPTURE(BM_LightRunByMode, cigs_mode1, "cigs", 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kModeOneRunIterations);
// The a-Si:H p-i-n cell: the mode-1 run whose points take the most passes to settle.
BENCHMARK_CAPTURE(BM_LightRunByMode, asi_mode1, "asi", 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kModeOneRunIterations);

// ---------------------------------------------------------------------------------------------
// One coupled Newton iteration against the node count.

// Silicon n+/p cell: a 1 µm emitter on a 4 µm base.
constexpr double kEmitterMicrons = 1.0;
constexpr double kBaseMicrons = 4.0;
constexpr double kEmitterDonorsPerCm3 = 1e18;
constexpr double kBaseAcceptorsPerCm3 = 1e16;
constexpr double kDefectDensityPerCm3 = 1e14;
constexpr double kDefectWidthEv = 0.1;
constexpr double kCaptureCrossSectionCm2 = 1e-15;
constexpr double kSurfaceVelocityCmPerS = 1e7;
constexpr double kTemperatureK = 300.0;
constexpr double kForwardBiasV = 0.5;  // near the maximum-power point of a silicon cell
constexpr int kDonorLike = 1;
constexpr int kAcceptorLike = 0;
constexpr int kGaussianBand = 2;

// Material values at 300 K: eps_r, Eg and chi (eV), Nc and Nv (cm^-3), mu_n and mu_p
// (cm^2/(V s)).
struct Material {
  double epsR, bandGap, affinity, nc, nv, muN, muP;
};
constexpr Material kSilicon{11.7, 1.12, 4.05, 2.8e19, 1.04e19, 1000.0, 400.0};

// Full precision, so that a mesh step survives the text round trip unrounded.
TextValue tv(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return makeTextValue(text.str());
}

// A Gaussian defect band centred at midgap, levelBelowEc = Eg / 2 below the conduction band.
DefectSpec midgapGaussian(int chargeType, double levelBelowEc) {
  DefectSpec d;
  d.chargeType = chargeType;
  d.distribution = kGaussianBand;
  d.density = tv(kDefectDensityPerCm3);
  d.energyLevel = tv(levelBelowEc);
  d.width = tv(kDefectWidthEv);
  d.sigmaN = tv(kCaptureCrossSectionCm2);
  d.sigmaP = tv(kCaptureCrossSectionCm2);
  return d;
}

// A uniformly meshed layer (step in nm) with one midgap Gaussian defect band.
Layer meshedLayer(const Material& m, double thicknessMicrons, double donors, double acceptors,
                  double stepNm, int defectCharge) {
  Layer l;
  l.thickness = tv(thicknessMicrons);
  l.epsR = tv(m.epsR);
  l.bandGap = tv(m.bandGap);
  l.affinity = tv(m.affinity);
  l.nc = tv(m.nc);
  l.nv = tv(m.nv);
  l.muN = tv(m.muN);
  l.muP = tv(m.muP);
  l.donorDensity = tv(donors);
  l.acceptorDensity = tv(acceptors);
  l.defects = {midgapGaussian(defectCharge, m.bandGap / 2.0)};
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
  return {meshedLayer(kSilicon, kEmitterMicrons, kEmitterDonorsPerCm3, 0.0, stepNm, kDonorLike),
          meshedLayer(kSilicon, kBaseMicrons, 0.0, kBaseAcceptorsPerCm3, stepNm, kAcceptorLike)};
}

void BM_CoupledIteration(benchmark::State& state) {
  const double kT = kTemperatureK * kBoltzmannEvPerK;
  const std::vector<Layer> layers = siliconStack(static_cast<int>(state.range(0)));
  Device d = buildDevice(layers, kT);
  writeEquilibriumStartGuess(d);
  if (!solveEquilibrium(d, Contacts{}, HalfBoxSampling::kCentre, console)) {
    state.SkipWithError("equilibrium failed");
    return;
  }
  const int count = d.nodeCount;
  const double deltaV = biasPolarity(d) * kForwardBiasV;
  const ContactVelocities s{kSurfaceVelocityCmPerS, kSurfaceVelocityCmPerS, kSurfaceVelocityCmPerS,
                            kSurfaceVelocityCmPerS};
  // The solver's own work storage, allocated (and the trap terms' per-layer entries formed, as
  // solveCoupled does once per solve) before the timing; one iteration as runNewton makes it.
  CoupledWork w(count);
  prepareDefectStateTable(w.defects, layers, kT, buildCoupledLayerStates);
  formMeshFactors(d, count, w.exponentials);
  coupledInitialGuess(d, deltaV, w.candidate);
  for (auto _ : state) {
    BlockElimination<3> elimination(w.diagonal, w.upper, w.residual, count,
                                    BlockCoupling::kTransport, w.exponentials.opensLayer);
    assembleNewtonStep(d, w.candidate, count, w.electronCoefficients, w.holeCoefficients, false,
                       w.residual, deltaV, s, w.defects, w.exponentials, elimination);
    elimination.solve(w.residual);
    benchmark::DoNotOptimize(w.residual.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(count);
  state.counters["nodes"] = count;
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_CoupledIteration)->RangeMultiplier(10)->Range(100, 1000000)->Complexity(benchmark::oN);

// ---------------------------------------------------------------------------------------------
// One quasi-Fermi-level bias point of a heterojunction against the node count.

// CdS buffer and Cu(In,Ga)Se2 absorber with the values of the CIGS example: the smaller
// affinity of CdS puts a 0.3 eV conduction-band spike at the junction, so that the bias point
// exercises thermionic emission across the interface and the tunnelling factors of the spike.
constexpr Material kCdS{10.0, 2.4, 4.2, 2.2e18, 1.8e19, 100.0, 25.0};
constexpr Material kCigs{13.6, 1.15, 4.5, 2.2e18, 1.8e19, 100.0, 25.0};
constexpr double kBufferMicrons = 0.1;
constexpr double kAbsorberMicrons = 2.4;
constexpr double kBufferDonorsPerCm3 = 1e18;
constexpr double kAbsorberAcceptorsPerCm3 = 2e16;
constexpr double kHeterojunctionBiasV = 0.3;  // forward, from equilibrium in one step

// The n-CdS/p-CIGS stack meshed with one uniform step that gives `intervals` intervals in all
// for a multiple of 50 (buffer 0.04 of them, absorber 0.96; see siliconStack for the 1/2).
// The split-interface mesh has intervals + 2 nodes.
std::vector<Layer> heterojunctionStack(int intervals) {
  const double totalMicrons = kBufferMicrons + kAbsorberMicrons;
  const double stepNm = kNanometrePerMicron * totalMicrons / (intervals + 0.5);
  return {meshedLayer(kCdS, kBufferMicrons, kBufferDonorsPerCm3, 0.0, stepNm, kAcceptorLike),
          meshedLayer(kCigs, kAbsorberMicrons, 0.0, kAbsorberAcceptorsPerCm3, stepNm, kDonorLike)};
}

// As a dark mode-1 sweep starts: the equilibrium solved on the shared-node mesh and copied,
// as the reference solution, to the split-interface device. Every timed call starts from a
// copy of that device (made with the clock stopped), so that each solves the same point from
// the same state, tunnelling factors included.
void BM_QuasiFermiBiasPoint(benchmark::State& state) {
  const double kT = kTemperatureK * kBoltzmannEvPerK;
  const std::vector<Layer> layers = heterojunctionStack(static_cast<int>(state.range(0)));
  Device shared = buildDevice(layers, kT);
  writeEquilibriumStartGuess(shared);
  if (!solveEquilibrium(shared, Contacts{}, HalfBoxSampling::kCentre, console)) {
    state.SkipWithError("equilibrium failed");
    return;
  }
  Device equilibrium = buildSplitDevice(layers, kT);
  copySharedToSplit(shared, equilibrium);
  const int count = equilibrium.nodeCount;
  const double vTarget = biasPolarity(shared) * kHeterojunctionBiasV;
  const double s = kSurfaceVelocityCmPerS;
  Device d = equilibrium;
  for (auto _ : state) {
    state.PauseTiming();
    d = equilibrium;
    state.ResumeTiming();
    if (!solveQuasiFermi(d, count, 0.0, vTarget, {s, s, s, s}, true, console)) {
      state.SkipWithError("the bias point did not converge");
      break;
    }
    benchmark::DoNotOptimize(d.jn.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(count);
  state.counters["nodes"] = count;
  // CPU time per node and bias point (rates are taken over the CPU time).
  state.counters["cpu_per_node"] = benchmark::Counter(
      count, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  // The electron tunnelling factor of the junction, held by the buffer's last split node (the
  // shared mesh's last buffer node plus one): it shows that the spike is resolved, which takes
  // a step of a few nm; at the coarsest mesh it is close to 0.
  state.counters["tunnelFactorN"] = d.tunnelFactorN[shared.layerEnd[0] + 1];
}
BENCHMARK(BM_QuasiFermiBiasPoint)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace pvstack
