// SPDX-License-Identifier: MIT
// Cost of the defect-state model per mesh node: one trapped-charge and one recombination
// evaluation, as a Newton iteration of the Poisson and continuity steps performs them, from the
// layer's entry of node-independent quantities that the solvers form once per solve.
#include <benchmark/benchmark.h>

#include <cmath>
#include <iomanip>
#include <sstream>
#include <vector>

#include "io/c_number.h"
#include "io/layer.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"
#include "physics/trapped_charge.h"

namespace pvstack {
namespace {

constexpr double kBoltzmannEvPerK = 8.617343e-05;
constexpr double kRoomTemperatureK = 300.0;
constexpr double kEg = 1.75;    // eV, amorphous-silicon-like gap
constexpr double kNc = 2.5e20;  // cm^-3
constexpr double kNv = 2.5e20;  // cm^-3
constexpr int kNodeCount = 1000;

TextValue tv(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return makeTextValue(text.str());
}

DefectSpec defect(int chargeType, int distribution, double Et, double width) {
  DefectSpec d;
  d.chargeType = chargeType;
  d.distribution = distribution;
  d.density = tv(1e16);
  d.energyLevel = tv(Et);
  d.width = tv(width);
  d.sigmaN = tv(1e-15);
  d.sigmaP = tv(1e-16);
  return d;
}

Layer baseLayer() {
  Layer l;
  l.bandGap = tv(kEg);
  l.nc = tv(kNc);
  l.nv = tv(kNv);
  l.radiativeCoefficient = tv(1e-10);
  return l;
}

// Band tails (20 + 20 slices), midgap states (2 ranges) and one Gaussian defect (23 bins):
// 65 flat-band integrals per evaluation.
Layer tailMidgapGaussianLayer() {
  Layer l = baseLayer();
  l.defects = {defect(1, 2, 0.9, 0.1)};
  l.hasTailStates = true;
  l.hasMidgapStates = true;
  l.cbTailEnergy = tv(0.03);
  l.cbTailDensity = tv(1e21);
  l.cbTailSigmaN = tv(1e-15);
  l.cbTailSigmaP = tv(1e-17);
  l.vbTailEnergy = tv(0.05);
  l.vbTailDensity = tv(1e21);
  l.vbTailSigmaN = tv(1e-17);
  l.vbTailSigmaP = tv(1e-15);
  l.midgapSplit = tv(0.8);
  l.midgapAcceptorDensity = tv(1e16);
  l.midgapAcceptorSigmaN = tv(1e-16);
  l.midgapAcceptorSigmaP = tv(1e-14);
  l.midgapDonorDensity = tv(1e16);
  l.midgapDonorSigmaN = tv(1e-14);
  l.midgapDonorSigmaP = tv(1e-16);
  return l;
}

Layer singleLevelLayer() {
  Layer l = baseLayer();
  l.defects = {defect(0, 0, 0.8, 0.0)};
  return l;
}

void defectModelPerNode(benchmark::State& state, const Layer& layer) {
  const double kT = kBoltzmannEvPerK * kRoomTemperatureK;
  const NodeBands bands{kEg, kNc, kNv, std::sqrt(kNc * kNv * std::exp(-kEg / kT))};
  const double vth = thermalVelocity(kT);
  // Densities across a forward-biased p-i-n junction: n rises and p falls by 12 decades.
  std::vector<double> n(kNodeCount), p(kNodeCount);
  for (int i = 0; i < kNodeCount; ++i) {
    const double x = static_cast<double>(i) / (kNodeCount - 1);
    n[i] = std::pow(10.0, 4.0 + 12.0 * x);
    p[i] = std::pow(10.0, 16.0 - 12.0 * x);
  }
  LayerStates states;
  buildLayerStates(layer, kEg, kT, states);
  for (auto _ : state) {
    for (int i = 0; i < kNodeCount; ++i) {
      const NodeCharge c = trappedChargeAtNode(layer, states, bands, n[i], p[i], kT);
      const NodeRecombination r =
          recombinationAtNode(layer, states, bands, false, n[i], p[i], kT, vth);
      benchmark::DoNotOptimize(c);
      benchmark::DoNotOptimize(r);
    }
  }
  // Inverted rate of kNodeCount per iteration: seconds per node, printed with its SI prefix.
  state.counters["time_per_node"] = benchmark::Counter(
      kNodeCount, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(defectModelPerNode, tailsMidgapGaussian, tailMidgapGaussianLayer());
BENCHMARK_CAPTURE(defectModelPerNode, singleLevel, singleLevelLayer());

}  // namespace
}  // namespace pvstack
