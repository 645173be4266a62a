// SPDX-License-Identifier: MIT
// Time of one band LU solve against the number of equations; the fitted complexity
// should come out as O(N).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

#include "numerics/band_solver.h"

namespace {

// A random diagonally dominant band matrix with both sub-diagonals filled, as in the
// Poisson step on a split-interface mesh.
std::vector<double> randomDominantBand(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> offDiag(-1.0, 1.0);
  std::vector<double> a(static_cast<std::size_t>(pvstack::kBandSlots) * static_cast<std::size_t>(n),
                        0.0);
  for (int i = 0; i < n; ++i) {
    double offSum = 0.0;
    for (int j = i - 2; j <= i + 1; ++j) {
      if (j == i || j < 0 || j >= n) continue;
      const double value = offDiag(rng);
      a[static_cast<std::size_t>(pvstack::bandIndex(i, j))] = value;
      offSum += std::abs(value);
    }
    a[static_cast<std::size_t>(pvstack::bandIndex(i, i))] = offSum + 1.0;
  }
  return a;
}

void solveBandLU(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(12345);
  const std::vector<double> a = randomDominantBand(n, rng);
  std::uniform_real_distribution<double> rhs(-1.0, 1.0);
  std::vector<double> b(static_cast<std::size_t>(n));
  for (double& bi : b) bi = rhs(rng);
  pvstack::BandFactors factors(n);
  std::vector<double> x(static_cast<std::size_t>(n));
  for (auto _ : state) {
    pvstack::solveBandLU(n, a, b, factors, x);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(solveBandLU)->RangeMultiplier(10)->Range(1000, 1000000)->Complexity(benchmark::oN);

}  // namespace
