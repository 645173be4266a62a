// SPDX-License-Identifier: MIT
#include "smallsignal/complex_blocks.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <random>
#include <vector>

namespace pvstack {
namespace {

// Diagonally dominant systems: the solution to near rounding.
constexpr double kSolveAbs = 1e-12;

// Unknowns per node, and every third row's coupling blocks complex (taken from the complex
// blocks, their real twins in the real arrays holding NaN so that reading them shows).
struct Case {
  int unknowns;
  bool complexRows;
};

class ComplexBlockSolver : public ::testing::TestWithParam<Case> {};

// A manufactured answer: choose x, form A x with real (or, at the marked rows, complex)
// coupling blocks and complex diagonal blocks, solve, recover x. The form with every coupling
// block complex, fed the same blocks, gives the same numbers bit for bit.
template <int N>
void expectManufacturedSolution(bool mixed) {
  constexpr int n = 40;
  constexpr int b = N * N;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> lower(b * n), upper(b * n);
  std::vector<ComplexBlock<N>> diagonal(n), complexLower(n), complexUpper(n);
  std::vector<unsigned char> complexRows(n, 0);
  std::vector<ComplexVector<N>> x(n), rhs(n), solution(n), allComplex(n);
  for (auto& v : lower) v = u(rng);
  for (auto& v : upper) v = u(rng);
  for (int i = 0; i < n; ++i) {
    for (int k = 0; k < b; ++k) {
      diagonal[i][k] = Complex{u(rng), u(rng)};
      complexLower[i][k] = Complex{lower[b * i + k], 0.0};
      complexUpper[i][k] = Complex{upper[b * i + k], 0.0};
    }
    for (int r = 0; r < N; ++r) diagonal[i][(N + 1) * r].re += 8.0;  // diagonally dominant
    for (auto& c : x[i]) c = Complex{u(rng), u(rng)};
    if (mixed && i % 3 == 1) {
      complexRows[i] = 1;
      for (int k = 0; k < b; ++k) {
        complexLower[i][k].im = u(rng);
        complexUpper[i][k].im = u(rng);
        lower[b * i + k] = std::numeric_limits<double>::quiet_NaN();
        upper[b * i + k] = std::numeric_limits<double>::quiet_NaN();
      }
    }
  }
  for (int i = 0; i < n; ++i) {
    for (int r = 0; r < N; ++r) {
      Complex s;
      for (int c = 0; c < N; ++c) {
        s = s + diagonal[i][N * r + c] * x[i][c];
        if (i > 0) s = s + complexLower[i][N * r + c] * x[i - 1][c];
        if (i < n - 1) s = s + complexUpper[i][N * r + c] * x[i + 1][c];
      }
      rhs[i][r] = s;
    }
  }
  ComplexBlockWork<N> work(n);
  if (mixed) {
    solveComplexBlockTridiagonal<N>(lower, diagonal, upper, rhs, n, work, solution, complexRows,
                                    complexLower, complexUpper);
  } else {
    solveComplexBlockTridiagonal<N>(lower, diagonal, upper, rhs, n, work, solution, {}, {}, {});
  }
  solveComplexBlockTridiagonal<N>(complexLower, diagonal, complexUpper, rhs, n, work, allComplex);
  for (int i = 0; i < n; ++i) {
    for (int c = 0; c < N; ++c) {
      EXPECT_NEAR(solution[i][c].re, x[i][c].re, kSolveAbs) << "node " << i << ", unknown " << c;
      EXPECT_NEAR(solution[i][c].im, x[i][c].im, kSolveAbs) << "node " << i << ", unknown " << c;
      EXPECT_EQ(allComplex[i][c].re, solution[i][c].re) << "node " << i << ", unknown " << c;
      EXPECT_EQ(allComplex[i][c].im, solution[i][c].im) << "node " << i << ", unknown " << c;
    }
  }
}

TEST_P(ComplexBlockSolver, RecoversAManufacturedSolution) {
  if (GetParam().unknowns == 3) {
    expectManufacturedSolution<3>(GetParam().complexRows);
  } else {
    expectManufacturedSolution<4>(GetParam().complexRows);
  }
}

INSTANTIATE_TEST_SUITE_P(Systems, ComplexBlockSolver,
                         ::testing::Values(Case{3, false}, Case{3, true}, Case{4, false},
                                           Case{4, true}));

}  // namespace
}  // namespace pvstack
