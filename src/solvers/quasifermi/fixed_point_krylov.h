// SPDX-License-Identifier: MIT
#pragma once

#include <functional>
#include <span>
#include <vector>

// Newton-Krylov solution of a fixed-point problem x = G(x), where G is one pass of an iteration
// that is available only as a map (the outer pass of a decoupled solver: continuity steps, then
// Poisson). Newton's method on F(x) = G(x) - x solves (I - G') s = F for the step; G' is never
// formed: restarted GMRES builds the step from directional derivatives G' v ~ (G(x + h v) - G(x))
// / h, one pass each. The plain pass is the preconditioner: where G contracts, I - G' is close to
// I and GMRES needs few passes; where a few modes of G contract slowly, oscillate or diverge, it
// needs about as many passes as there are such modes, and Newton converges where the plain pass
// and its mixing settle on a cycle. Every vector is O(N); the Krylov basis has a fixed length.

namespace pvstack {

// One pass of the map: writes G(x) into g (both count long); false when the pass failed.
using FixedPointMap = std::function<bool(std::span<const double> x, std::span<double> g)>;

// Krylov vectors per GMRES cycle and the cycles of one Newton step.
inline constexpr int kKrylovDimension = 20;
inline constexpr int kKrylovCycles = 2;

// Storage of the Newton-Krylov steps of one solve, allocated once.
struct FixedPointKrylovWork {
  std::vector<std::vector<double>> basis;  // kKrylovDimension + 1 orthonormal vectors
  std::vector<double> hessenberg;          // (kKrylovDimension + 1) x kKrylovDimension, by column
  std::vector<double> cosines, sines, rhs, coefficients;
  std::vector<double> g, f, step, probe, gProbe, trial, gTrial;

  explicit FixedPointKrylovWork(int count);
};

// Settings of one Newton step.
struct NewtonKrylovSettings {
  // Largest component (units of x) of a probe h v: far above the noise of a pass, far below the
  // scale on which G is nonlinear.
  double probe;
  // Largest component of a step; a longer Newton step is shortened to it.
  double maxStep;
  // GMRES ends when the linear residual is this share of |F| (2-norm).
  double forcing;
};

// Outcome of one Newton step.
enum class NewtonKrylovOutcome {
  kDecreased,   // x moved to x + lambda s, where |F| (2-norm) fell
  kNoDecrease,  // no step length of the backtracking lowered |F| (or its passes failed):
                // x unchanged
  kPassFailed,  // the pass at x or a product failed: x unchanged
};

// One Newton step from x (count values): F(x) by one pass, the GMRES step, then a backtracking
// line search lambda = 1, 1/2, ... that accepts the first x + lambda s with
// |F(x + lambda s)| <= (1 - 1e-4 lambda) |F(x)|. On kDecreased x holds the new point and
// residual |F| (max norm) there; map was last called at that point. Does not allocate.
struct NewtonKrylovResult {
  NewtonKrylovOutcome outcome;
  double residual;  // max |F| at x after the step (at the old x when it did not move)
  int passes;       // calls of map
};
NewtonKrylovResult newtonKrylovStep(const FixedPointMap& map, std::span<double> x, int count,
                                    const NewtonKrylovSettings& settings,
                                    FixedPointKrylovWork& work);

}  // namespace pvstack
