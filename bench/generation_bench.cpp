// SPDX-License-Identifier: MIT
// Cost of the multiple-reflection generation model for a thin-film p-i-n stack of about
// 1000 nodes under a finely sampled spectrum of 2000 points from 300 nm to 4000 nm.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <iomanip>
#include <sstream>
#include <vector>

#include "device/mesh.h"
#include "io/c_number.h"
#include "io/layer.h"
#include "numerics/physical_constants.h"
#include "optics/generation.h"

namespace pvstack {
namespace {

constexpr double kRoomTemperatureK = 300.0;
constexpr int kSpectrumPoints = 2000;
constexpr double kShortestNm = 300.0;
constexpr double kLongestNm = 4000.0;
constexpr double kSunTemperatureK = 5800.0;
// Photon flux of the whole spectrum, cm^-2 s^-1, about that of one sun.
constexpr double kTotalPhotonFlux = 4.3e17;
constexpr double kPhotonEnergyEvNm = 1239.84;  // E (eV) = kPhotonEnergyEvNm / lambda (nm)
// Optical tables: 200 points from 280 nm to 1200 nm; beyond, the lookup treats the layer as
// transparent.
constexpr int kTablePoints = 200;
constexpr double kTableShortestNm = 280.0;
constexpr double kTableLongestNm = 1200.0;
constexpr double kPerMetrePerPerCm = 100.0;
constexpr double kFrontReflectance = 0.05;
constexpr double kBackReflectance = 0.8;

TextValue tv(double value) {
  std::ostringstream text;
  text << std::setprecision(17) << value;
  return makeTextValue(text.str());
}

// Amorphous-semiconductor absorption: a Tauc edge alpha = tauc (E - Eg)^2 / E above the gap,
// joined to an Urbach tail of width urbach below it (1/cm).
double absorptionPerCm(double energyEv, double gapEv) {
  constexpr double kTaucPerCmEv = 6e5;
  constexpr double kUrbachEv = 0.05;
  constexpr double kEdgePerCm = 3e3;
  if (energyEv <= gapEv) return kEdgePerCm * std::exp((energyEv - gapEv) / kUrbachEv);
  const double excess = energyEv - gapEv;
  return kEdgePerCm + kTaucPerCmEv * excess * excess / energyEv;
}

// A layer with an absorption table for the given gap, on a uniform mesh of meshNm.
Layer opticalLayer(double thicknessUm, double epsR, double gapEv, double meshNm) {
  Layer l;
  l.thickness = tv(thicknessUm);
  l.epsR = tv(epsR);
  l.bandGap = tv(gapEv);
  l.meshMin = tv(meshNm);
  l.meshMax = tv(meshNm);
  const double step = (kTableLongestNm - kTableShortestNm) / (kTablePoints - 1);
  for (int i = 0; i < kTablePoints; ++i) {
    const double lambdaNm = kTableShortestNm + step * i;
    l.opticalWavelength.push_back(lambdaNm * kMetresPerNanometre);
    l.opticalValue.push_back(absorptionPerCm(kPhotonEnergyEvNm / lambdaNm, gapEv) *
                             kPerMetrePerPerCm);
  }
  return l;
}

// Black-body photon spectrum of the sun's temperature, scaled to one sun's photon flux.
void sunSpectrum(std::vector<double>& flux, std::vector<double>& wavelengths) {
  const double step = (kLongestNm - kShortestNm) / (kSpectrumPoints - 1);
  const double kTSunEv = kBoltzmannEvPerK * kSunTemperatureK;
  double total = 0.0;
  for (int i = 0; i < kSpectrumPoints; ++i) {
    const double lambdaNm = kShortestNm + step * i;
    const double photons =
        1.0 / (std::pow(lambdaNm, 4) * (std::exp(kPhotonEnergyEvNm / lambdaNm / kTSunEv) - 1.0));
    wavelengths.push_back(lambdaNm * kMetresPerNanometre);
    flux.push_back(photons);
    total += photons;
  }
  for (double& phi : flux) phi *= kTotalPhotonFlux / total;
}

void computeGenerationPin(benchmark::State& state) {
  // p window, intrinsic absorber, n back layer: 100 + 800 + 100 intervals.
  const std::vector<Layer> layers{opticalLayer(0.02, 9.0, 2.0, 0.2),
                                  opticalLayer(0.5, 11.9, 1.75, 0.625),
                                  opticalLayer(0.03, 11.0, 1.8, 0.3)};
  Device d = buildDevice(layers, kBoltzmannEvPerK * kRoomTemperatureK);
  std::vector<double> flux;
  std::vector<double> wavelengths;
  sunSpectrum(flux, wavelengths);
  for (auto _ : state) {
    const bool settled =
        computeGeneration(d, kFrontReflectance, kBackReflectance, flux, wavelengths);
    if (!settled) {
      state.SkipWithError("the reflection sweep did not settle");
      break;
    }
    benchmark::DoNotOptimize(d.generation.data());
    benchmark::ClobberMemory();
  }
  state.counters["nodes"] = d.nodeCount;
  state.SetItemsProcessed(state.iterations() * d.nodeCount * kSpectrumPoints);
}
BENCHMARK(computeGenerationPin)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pvstack
