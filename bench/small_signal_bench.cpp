// SPDX-License-Identifier: MIT
// Cost of the small-signal analysis: one admittance point (a frequency's complex block solve
// on the Jacobian of a solved bias point) against the number of mesh nodes, whose fitted
// complexity should come out as O(N) (target: under 0.2 ms per 1000 nodes), and a whole C-V-f
// map, 20 biases by 50 frequencies at 1000 nodes with the DC steps between the biases.
#include <benchmark/benchmark.h>

#include <cmath>
#include <iostream>
#include <vector>

#include "device/mesh.h"
#include "io/console.h"
#include "numerics/physical_constants.h"
#include "smallsignal/admittance.h"
#include "solvers/coupled/coupled.h"
#include "solvers/equilibrium/equilibrium.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
}  // namespace

namespace pvstack {
namespace {

constexpr double kThicknessUm = 2.0;
constexpr double kNanometrePerMicron = 1e3;
constexpr double kT300 = 300.0 * kBoltzmannEvPerK;
const ContactVelocities kContacts{1e7, 1e7, 1e7, 1e7};

TextValue text(const char* v) { return makeTextValue(v); }

// Schottky contact on 1e16 n-type silicon with a deep acceptor level, on a uniform mesh of
// about `nodes` nodes.
std::vector<Layer> schottkyLayers(int nodes) {
  Layer l;
  const double stepNm = kThicknessUm * kNanometrePerMicron / nodes;
  l.thickness = text("2");
  l.epsR = text("11.7");
  l.bandGap = text("1.12");
  l.affinity = text("4.05");
  l.nc = text("2.8e19");
  l.nv = text("1.04e19");
  l.muN = text("1000");
  l.muP = text("400");
  l.donorDensity = text("1e16");
  l.acceptorDensity = text("0");
  l.meshMin = makeTextValue(std::to_string(stepNm));
  l.meshMax = makeTextValue(std::to_string(stepNm));
  DefectSpec trap;
  trap.chargeType = 0;
  trap.distribution = 0;
  trap.density = text("5e15");
  trap.energyLevel = text("0.4");
  trap.width = text("0");
  trap.sigmaN = text("1e-15");
  trap.sigmaP = text("1e-15");
  l.defects = {trap};
  return {l};
}

Device solvedAtEquilibrium(const std::vector<Layer>& layers) {
  Device d = buildDevice(layers, kT300);
  for (int i = 0; i < d.nodeCount; ++i) d.eqVacuumLevel[i] = d.affinity[i] + 0.5 * d.bandGap[i];
  solveEquilibrium(
      d,
      Contacts{
          .hasBarriers = true, .barrierLeft = 0.7, .barrierRight = kT300 * std::log(2.8e19 / 5e15)},
      HalfBoxSampling::kCentre, console);
  return d;
}

void BM_AdmittancePoint(benchmark::State& state) {
  const std::vector<Layer> layers = schottkyLayers(static_cast<int>(state.range(0)));
  Device d = solvedAtEquilibrium(layers);
  CoupledWork coupled(d.nodeCount);
  solveCoupled(d, coupled, FieldEnhancedCapture::kOn, 0.0, -0.5, kContacts, console);
  SmallSignalWork w(d.nodeCount);
  lineariseBiasPoint(d, kContacts, TrapResponse::kKinetic, w);
  double f = 1e3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(admittanceAt(d, w, f));
    f = f < 1e7 ? f * 1.3 : 1e3;
  }
  state.SetComplexityN(d.nodeCount);
  state.counters["nodes"] = d.nodeCount;
}
BENCHMARK(BM_AdmittancePoint)->RangeMultiplier(4)->Range(256, 16384)->Complexity(benchmark::oN);

// 20 biases from 0 to -1 V, each a DC step, a linearisation and 50 frequencies.
void BM_CapacitanceMap(benchmark::State& state) {
  const std::vector<Layer> layers = schottkyLayers(1000);
  for (auto _ : state) {
    Device d = solvedAtEquilibrium(layers);
    CoupledWork coupled(d.nodeCount);
    SmallSignalWork w(d.nodeCount);
    double previous = 0.0;
    for (int k = 0; k < 20; ++k) {
      const double v = -0.05 * k;
      solveCoupled(d, coupled, FieldEnhancedCapture::kOn, previous, v, kContacts, console);
      previous = v;
      lineariseBiasPoint(d, kContacts, TrapResponse::kKinetic, w);
      for (int j = 0; j < 50; ++j)
        benchmark::DoNotOptimize(admittanceAt(d, w, std::pow(10.0, 1 + 0.14 * j)));
    }
  }
}
BENCHMARK(BM_CapacitanceMap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pvstack
