// SPDX-License-Identifier: MIT
#include "smallsignal/complex_blocks.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace pvstack {
namespace {

// A manufactured answer: choose x, form A x with real coupling blocks and complex diagonal
// blocks, solve, recover x.
TEST(ComplexBlockSolver, RecoversAManufacturedSolution) {
  constexpr int n = 40;
  // The fixed seed draws the same system on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> lower(9 * n), upper(9 * n);
  std::vector<ComplexBlock> diagonal(n);
  std::vector<ComplexVector> x(n), rhs(n), solution(n);
  for (auto& v : lower) v = u(rng);
  for (auto& v : upper) v = u(rng);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < 9; ++k) diagonal[i][k] = Complex{u(rng), u(rng)};
    // In a row-major 3x3 block, 4 * r picks entries 0, 4 and 8, the diagonal.
    for (int r = 0; r < 3; ++r) diagonal[i][4 * r].re += 8.0;  // diagonally dominant
    for (auto& c : x[i]) c = Complex{u(rng), u(rng)};
  }
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < 3; ++r) {
      Complex s;
      for (int c = 0; c < 3; ++c) {
        s = s + diagonal[i][3 * r + c] * x[i][c];
        // The end rows have one neighbour only. lower's first block and upper's last hold random
        // numbers that stay out of this product, so x comes back only if the solver ignores them
        // too.
        if (i > 0) s = s + lower[9 * i + 3 * r + c] * x[i - 1][c];
        if (i < n - 1) s = s + upper[9 * i + 3 * r + c] * x[i + 1][c];
      }
      rhs[i][r] = s;
    }
  }
  ComplexBlockWork work(n);
  solveComplexBlockTridiagonal(lower, diagonal, upper, rhs, n, work, solution);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < 3; ++c) {
      // The parts of x lie within [-1, 1], so this absolute bound is also one relative to the
      // largest possible part.
      EXPECT_NEAR(solution[i][c].re, x[i][c].re, 1e-12);
      EXPECT_NEAR(solution[i][c].im, x[i][c].im, 1e-12);
    }
  }
}

}  // namespace
}  // namespace pvstack
