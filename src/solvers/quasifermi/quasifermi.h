// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>

#include "device/device.h"
#include "device/profile.h"
#include "io/console.h"
#include "solvers/decoupled/decoupled.h"

// Quasi-Fermi-level bias-point solver on the split-interface mesh: a decoupled iteration of an
// electron step that solves the electron continuity equation for Efn itself, the hole step and
// the Poisson step of the decoupled solver, and the interface tunnelling factors, repeated until
// the vacuum level settles. At every heterointerface the electron and hole currents are
// thermionic emission over the band offset, multiplied by (1 + tunnelling factor) for the
// thermionic-field emission through a spike beside it.
//
// Units: energies in eV (electron energies, equilibrium Fermi level at 0), kT in eV, lengths in
// cm, densities in cm^-3, currents in A/cm^2 (positive along +x), rates in cm^-3 s^-1.

namespace pvstack {

// Printed, followed by the target voltage and an end of line, when a bias point fails to
// converge.
inline constexpr const char* kQuasiFermiFailureText =
    "too many iterations, failed in converging at v=";
// Printed, followed by an end of line, when the electron step exceeds its iteration limit.
inline constexpr const char* kElectronStepLimitText =
    "too many iterations in calculating Efn , results may not be correct!";

// Outcome of one electron step.
enum class ElectronStepOutcome {
  kConverged,       // the largest change of efn fell to the device tolerance (or tolerance >= 1)
  kIterationLimit,  // more than maxIterations Newton iterations: the message has been printed
  kNonFinite,       // efn became non-finite
};

// Fills the quantities that stay fixed during an electron step: work.p from E0 and efp, and the
// Scharfetter-Gummel coefficients C_i = q muN_i Nc_i kT B((Ec_(i+1) - Ec_i)/kT) / dx_i
// (A/cm^2; 0 where dx_i = 0), so that Jn_i = C_i exp((Efn_i - Ec_i)/kT)
// (exp((Efn_(i+1) - Efn_i)/kT) - 1).
void prepareEfnStep(const Device& d, std::span<const double> e0, DecoupledWork& work, int count);

// Residual of the electron continuity equations at the device's efn into work.residual: the
// contact rows Jn_0 - q snLeft (n_0 - nLeft) - q (R_0 - G_0) dx_0/2 and
// Jn_(N-2) + q snRight (n_(N-1) - nRight) + q (R_(N-1) - G_(N-1)) dx_(N-2)/2 in A/cm^2 (the
// surface current and the contact node's half box), the interior rows 2 (Jn_i - Jn_(i-1)) /
// (dx_(i-1) + dx_i) - q R_i + q G_i in A/cm^3. Across a split layer boundary Jn is thermionic
// emission over the higher conduction-band edge, with the Richardson constant of the smaller Nc,
// times (1 + tunnelFactorN). Writes work.n, jn (jn[N-1] = jn[N-2]) and, with holeStep false,
// recombination and dRecombination. Needs prepareEfnStep for the same e0 and efp.
void efnResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                 double snLeft, double snRight);

// dF/dEfn of efnResidual into work.band (tridiagonal; sub-diagonal, diagonal and super-diagonal
// slots only): exact with E0, efp, the tunnelling factors and G fixed, given a vacuum level that
// is continuous across every split boundary. Reads work.coefficient, work.n and dRecombination of
// the last efnResidual at the same efn.
void efnJacobian(const Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                 double snLeft, double snRight);

// Newton iteration for efn with E0 = e0 and efp fixed. Each update is limited to 5 kT above
// kT = 0.015 eV and to stepLimit below; the iteration stops as stop says (decoupled.h): when the
// largest change is at most the device tolerance, or, polished, at the rounding of Efn. With
// tolerance >= 1 it returns at once with efn unchanged. After more than maxIterations iterations
// without reaching the tolerance it prints kElectronStepLimitText on console and keeps the last
// efn.
// Also leaves jn, recombination and dRecombination of the last residual evaluation.
ElectronStepOutcome solveElectronQuasiFermi(Device& d, std::span<const double> e0,
                                            DecoupledWork& work, int count, double snLeft,
                                            double snRight, StepStop stop, Console& console);

// Solves the split-interface device at the applied voltage vTarget (V, at x = 0), starting from
// the reference solution, which holds the state at vPrevious: the voltage step is applied as a
// ramp from node 0 to the last node. Then iterates hole and electron steps (the order swaps
// whenever the hole step fails), the Poisson step and the tunnelling factors, until the state
// solves the equations: the largest change of the vacuum level over an iteration is at most the
// device tolerance, the continuity steps (polished once the vacuum level has settled) converged,
// and the terminal current at the new vacuum level is within 0.1 (tolerance / kT) |J| of its
// limit, as its last change and the contraction of the last two changes estimate it (or its
// change is rounding). A small change of the vacuum level alone does not stop the iteration:
// while it contracts slowly the remaining error is many times the last change, and in a heavily
// doped region a change far below the tolerance still moves the majority current by more than
// the terminal current.
//
// The first passes start from the previous pass's vacuum level; a point not settled by then is
// accelerated: each further pass starts from the Anderson extrapolation of the last few passes
// (kept O(N) per pass), since the plain iteration contracts by nearly 1 per pass, or diverges,
// where the carrier that screens the band bending must also carry the current over a large band
// offset. A pass whose continuity steps failed restarts the history. A point still not settled
// after maxIterations passes goes on by Newton-Krylov steps on the pass (up to 30, each tested
// by a pass as before), from the start whose pass changed the vacuum level least: where the
// passes settle on a cycle or contract too slowly. The accepted state is a pass's own result.
//
// A point is accepted only when, in its last iteration, both continuity steps converged and the
// whole state is finite. On success writes vacuumLevel, efn, efp, the reference solution and
// the densities, charges, currents and rates of the accepted state, and returns its Profile. A
// tolerance of 1 or more accepts the shifted reference as it is.
//
// Failure returns nothing and leaves the reference solution unchanged (vacuumLevel holds the
// shifted guess, efn and efp the last steps' values): a failed Poisson step (no message); more
// than maxIterations iterations and the Newton-Krylov steps after them, a Newton-Krylov step
// that did not lower the pass's change, or a non-finite state (kQuasiFermiFailureText and the
// voltage, on console).
//
// tunnelling false leaves the tunnelling factors at 0 (pure thermionic emission at every
// interface), to show what the thermionic-field emission adds.
std::optional<Profile> solveQuasiFermi(Device& d, int count, double vPrevious, double vTarget,
                                       const ContactVelocities& contacts, bool tunnelling,
                                       Console& console);

}  // namespace pvstack
