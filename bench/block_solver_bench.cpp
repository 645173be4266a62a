// SPDX-License-Identifier: MIT
// Time of one block-tridiagonal solve (one coupled Newton step) against the number of mesh
// nodes; the fitted complexity should come out as O(N).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <vector>

#include "solvers/coupled/block_solver.h"
#include "solvers/coupled/node_layout.h"

namespace {

struct BlockSystem {
  std::vector<double> lower, diagonal, upper, rhs;
};

// Random 3x3 blocks with entries in [-1, 1] and a diagonal that dominates its assembled row,
// as the contact rows and discretised operators make the Newton systems.
BlockSystem randomDominantSystem(int n, std::mt19937& rng) {
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  const auto blocks =
      static_cast<std::size_t>(pvstack::Layout3::kBlock) * static_cast<std::size_t>(n);
  const auto vectors =
      static_cast<std::size_t>(pvstack::Layout3::kUnknowns) * static_cast<std::size_t>(n);
  BlockSystem s{std::vector<double>(blocks), std::vector<double>(blocks),
                std::vector<double>(blocks), std::vector<double>(vectors)};
  for (std::size_t k = 0; k < blocks; ++k) {
    s.lower[k] = entry(rng);
    s.diagonal[k] = entry(rng);
    s.upper[k] = entry(rng);
  }
  for (std::size_t row = 0; row < vectors; ++row) {
    const std::size_t diagonalEntry = (row / 3) * 9 + (row % 3) * 4;
    s.diagonal[diagonalEntry] = 10.0;
    s.rhs[row] = entry(rng);
  }
  return s;
}

// The off-diagonal blocks cut to the drift-diffusion pattern ([x 0 0; x x 0; x 0 x]).
void keepTransportPattern(BlockSystem& s) {
  constexpr int kOutside[] = {1, 2, 5, 7};
  for (std::size_t b = 0; b < s.lower.size(); b += 9) {
    for (const int k : kOutside) {
      s.lower[b + k] = 0.0;
      s.upper[b + k] = 0.0;
    }
  }
}

void solve(benchmark::State& state, pvstack::BlockCoupling coupling) {
  const int n = static_cast<int>(state.range(0));
  std::mt19937 rng(12345);
  BlockSystem s = randomDominantSystem(n, rng);
  if (coupling == pvstack::BlockCoupling::kTransport) keepTransportPattern(s);
  pvstack::BlockWork<3> work(n);
  std::vector<double> x(static_cast<std::size_t>(pvstack::Layout3::kUnknowns) *
                        static_cast<std::size_t>(n));
  for (auto _ : state) {
    pvstack::solveBlockTridiagonal<3>(s.lower, s.diagonal, s.upper, s.rhs, n, work, x, coupling);
    benchmark::DoNotOptimize(x.data());
    benchmark::ClobberMemory();
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK_CAPTURE(solve, general, pvstack::BlockCoupling::kGeneral)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Complexity(benchmark::oN);
BENCHMARK_CAPTURE(solve, transport, pvstack::BlockCoupling::kTransport)
    ->RangeMultiplier(10)
    ->Range(100, 100000)
    ->Complexity(benchmark::oN);

}  // namespace
