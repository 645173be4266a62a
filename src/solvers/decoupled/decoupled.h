// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <vector>

#include "device/device.h"
#include "device/profile.h"
#include "io/contacts.h"
#include "numerics/band_solver.h"
#include "physics/defect_states.h"

// Decoupled (Gummel-type) solution of one bias point on the split-interface mesh: the
// electron continuity equation for Efn, the hole continuity equation for Efp and Poisson's
// equation for the vacuum level E0, each solved by a damped Newton iteration with the other
// two unknowns held fixed, repeated until E0 settles.
//
// Every layer of the split-interface mesh ends on a node of its own (dx = 0 there) and the
// next layer starts on another node at the same position. The two continuity equations
// couple such a pair by thermionic emission over the band step; Poisson's equation makes the
// vacuum level continuous across it. All three Jacobians live in band storage (4 slots per
// row, see band_solver.h); the Poisson row of a layer's first node reaches two nodes back.
//
// Units: energies in eV (electron energies, equilibrium Fermi level at 0), kT in eV, lengths
// in cm, densities in cm^-3, currents in A/cm^2 (positive along +x), rates in cm^-3 s^-1.

namespace pvstack {

// Work storage of one decoupled solve, shared by the three steps: allocated once per solve
// (or once per bias point by another driver) and reused by every step call and every Newton
// iteration, so that no step allocates.
struct DecoupledWork {
  std::vector<double> band;         // Jacobian of the current step, kBandSlots per row
  BandFactors factors;              // LU factors of band
  std::vector<double> previous;     // the step's unknown before the Newton update
  std::vector<double> update;       // Newton update (eV), limited to stepLimit
  std::vector<double> residual;     // F of the current step
  std::vector<double> coefficient;  // continuity steps: interval coefficient c_i, 0 where dx = 0
  std::vector<double> n;            // continuity steps: electron density (cm^-3)
  std::vector<double> p;            // continuity steps: hole density (cm^-3)
  std::vector<double> probe;        // hole step: the update of the state moved by round-off
  // The last hole step with the round-off floor accepted ended at that floor: the next one probes
  // the floor from its first update on.
  bool holeStepAtFloor = false;
  // Where it did: the update (eV per node) that round-off alone produces at the accepted state.
  std::vector<double> holeSpread;
  // Hole step: the residual of the tested state moved by that spread.
  std::vector<double> spreadResidual;
  // Node-independent defect-model quantities of every layer (defect_states.h), formed by
  // solveDecoupled before its first step, or by the first trapped-charge or recombination
  // evaluation of a step called on its own. Belongs to one device and kT.
  DefectStateTable defects;

  explicit DecoupledWork(int nodeCount);
};

// ---- Layer boundaries without a band step ----
//
// Where the two layers of a split boundary (dx_i = 0) share the band edge of a carrier (same
// affinity for electrons, same affinity + gap for holes: a homojunction written as two layers,
// or layers that differ only in doping, mobility or density of states), there is no barrier to
// emit over: the carrier crosses by drift and diffusion as across any other point of the mesh.
// The quasi-Fermi level of that carrier is then continuous, and the two nodes form one box: the
// layer end row is Ef_i - Ef_(i+1) = 0 (eV), the layer start row the carrier balance over both
// half boxes, 2 (J_(i+1) - J_(i-1)) / (dx_(i-1) + dx_(i+1)) with the rates of each node over its
// own half box, and the current stored for the zero-width interval is the one leaving the left
// half box, J_(i-1) + q (R_i - G_i) dx_(i-1) / 2 for electrons, J_(i-1) + q (G_i - R_i)
// dx_(i-1) / 2 for holes. A band step, however small, keeps thermionic emission.
bool joinedConductionBand(const Device& d, int i);
// Shares of the two half boxes of a split interface in its whole box: the layer end node's half
// interval dxBefore/2 and the layer start node's dxAfter/2. The Poisson row weighs the charge of
// the two nodes by them as well.
struct InterfaceBox {
  double before;
  double after;
};
InterfaceBox interfaceBox(double dxBefore, double dxAfter);
bool joinedValenceBand(const Device& d, int i);

// ---- Electron continuity: (1/q) dJn/dx = R - G for Efn, with E0 and Efp fixed ----

// Fills the quantities that stay fixed during an electron step: work.p from E0 and efp, and
// the Scharfetter-Gummel coefficients c_i = B((Ec_{i+1} - Ec_i)/kT) kT muN_i q Nc_i / dx_i
// exp(-Ec_i/kT) (0 where dx_i = 0), so that Jn_i = c_i (exp(Efn_{i+1}/kT) - exp(Efn_i/kT)).
void prepareElectronStep(const Device& d, std::span<const double> e0, DecoupledWork& work,
                         int count);

// Residual of the electron equations at the device's efn (A/cm^3) into work.residual. Writes
// work.n, jn (thermionic emission across a split layer boundary, jn[N-1] = jn[N-2]) and, via
// computeRecombination with holeStep false, recombination and dRecombination. The contact
// rows balance the current of the adjacent interval against surface recombination,
// q s (n - n_contact), and the net recombination q (R - G) dx/2 of the contact node's half box
// (at node 0: Jn_0 - q snLeft (n_0 - nLeft) = q (R_0 - G_0) dx_0/2), and are divided by the
// adjacent interval width. Needs prepareElectronStep for the same e0 and efp.
void electronResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                      double snLeft, double snRight);

// dF/dEfn of electronResidual (tridiagonal, exact with E0 and Efp fixed) into work.band.
// Reads work.coefficient, work.n and dRecombination of the last electronResidual at the same
// efn. Writes the sub-diagonal, diagonal and super-diagonal slots only; the caller clears the
// band before the first call of a step.
void electronJacobian(const Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                      double snLeft, double snRight);

// Newton iteration for efn with E0 = e0 and efp fixed; snLeft, snRight (cm/s) are the electron
// surface recombination velocities at node 0 and node count-1. Stops when the largest change
// of efn is at most 1e-6 eV (a fixed threshold, not the device tolerance), after more than
// maxIterations/2 iterations, or on a NaN change; in every case efn keeps its last update
// (which may be non-finite: the caller checks the state). Also leaves jn, recombination and
// dRecombination of the last residual evaluation.
void solveElectronContinuity(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                             double snLeft, double snRight);

// ---- Hole continuity: (1/q) dJp/dx = -(R - G) for Efp, with E0 and Efn fixed ----

// Fills work.n from E0 and efn, and the coefficients c_i = -B((Ev_i - Ev_{i+1})/kT) kT muP_i q
// Nv_i / dx_i exp(Ev_i/kT) (negative; 0 where dx_i = 0), so that
// Jp_i = c_i (exp(-Efp_{i+1}/kT) - exp(-Efp_i/kT)).
void prepareHoleStep(const Device& d, std::span<const double> e0, DecoupledWork& work, int count);

// Residual of the hole equations at the device's efp into work.residual. Writes work.p, jp
// (thermionic emission across a split layer boundary with a valence-band step, scaled by
// 1 + tunnelFactorP of the layer end node; a boundary without one is joined, see above) and, with
// holeStep true, recombination and dRecombination. The contact rows hold the half boxes as the
// electron rows do, with the sign of (1/q) dJp/dx = -(R - G). Needs prepareHoleStep for the same
// e0 and efn.
void holeResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                  double spLeft, double spRight);

// dF/dEfp of holeResidual into work.band, as electronJacobian.
void holeJacobian(const Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                  double spLeft, double spRight);

// When a Newton iteration of a continuity step has converged.
enum class StepStop {
  // The largest change is at most the device tolerance.
  kChangeWithinTolerance,
  // From there on, the iteration goes on until polishingEnds: it ends where Newton's quadratic
  // convergence reaches the rounding of the level. A majority current is the small difference
  // of large drift and diffusion terms: a quasi-Fermi level within the tolerance of its solution
  // can still carry a majority current far from the balanced one.
  kPolished,
};
// The distance (eV) from its solution at which a polished iteration stops.
inline constexpr double kPolishedChangeEv = 1e-13;
// True when a polished iteration ends after a Newton update of largest change `change` (eV)
// that followed one of `previousChange` (0 for none), the update being within the tolerance or
// following one that was (withinTolerance): the change is at most kPolishedChangeEv, or the
// quadratic estimate change^2 / previousChange of the remaining distance is, or, after one
// within the tolerance already, it fell by less than half (rounding has been reached) or is NaN.
bool polishingEnds(double change, double previousChange, bool withinTolerance);

// The largest ratio, over the rows of holeResidual at the state (e0, efn, efp), of |F| to the
// round-off floor of that row's terms: the unit round-off times the sum of the magnitudes of the
// one-sided drift and diffusion (or emission) fluxes of the row's intervals, each scaled by
// 1 + (the levels its exponentials are formed from)/kT, of the surface current and of the rates
// of the node's box; for a joined layer end row (Efp_i - Efp_(i+1)) the rounding of the two
// levels. With movedResidual (the residual of the same state with Efp moved by its round-off
// spread, one value per row), each row's floor also holds how far that move changes the row: a
// row of few holes next to the pile-up is known no better. A row whose residual is exactly 0
// counts 0. Evaluates holeResidual (so needs prepareHoleStep for the same e0 and efn) and leaves
// what it writes.
double holeResidualOverRoundOff(Device& d, std::span<const double> e0, DecoupledWork& work,
                                int count, double spLeft, double spRight,
                                std::span<const double> movedResidual = {});

// The hole step at its round-off floor. Where the valence band of an absorber stands far above
// a window's, the holes piled up in front of the offset (1e17..1e20 cm^-3) carry drift and
// diffusion terms whose rounding (Efp is known to one ulp, 1e-16 eV, i.e. a few 1e-9 A/cm^2 of
// those terms) is a current far above the hole currents that set the level of the holes behind
// the depleted window: the residual can be formed no better than that rounding, and Newton's
// update hands it on, magnified, to the level of the whole absorber's holes, which moves by
// 1e-6..1e-4 eV per iteration however long the iteration runs. The floor is measured at the state
// itself, as the coupled solver does: Efp moved by one unit in the last place of each value
// (alternately up and down; E0 and Efn are the step's fixed data) is as good a rounding of the
// same solution, so the difference of the two Newton updates, less the move itself, is the update
// that round-off alone produces there. The state passes when its update (root mean square) is at
// most kHoleRoundOffUpdateRatio times that spread and its residual is within
// kHoleRoundOffResidualRatio of its terms' floor and of the change that moving the state by the
// spread makes (holeResidualOverRoundOff with movedResidual): an update of 1e-4 eV of noise
// leaves rows of few holes (p ~ 1e-3 cm^-3) a second-order residual far above their terms'
// rounding. A state with a real error has an update of that error, orders of magnitude above the
// spread.
inline constexpr double kHoleRoundOffUpdateRatio = 4.0;
inline constexpr double kHoleRoundOffResidualRatio = 1e4;

// Whether the hole iteration may stop at the round-off floor (above) when its update has stopped
// shrinking.
enum class RoundOffFloor {
  kNotAccepted,  // only the change criteria of StepStop end the iteration
  kAccepted,     // a stalled, unclamped update at the state's floor ends it as converged
};

// Newton iteration for efp with E0 = e0 and efn fixed; spLeft, spRight (cm/s) are the hole
// surface recombination velocities. Returns true when the iteration has converged as stop says,
// or, with floor kAccepted, when an update larger than the tolerance, not clamped and more than
// half the previous one (or the first update, after a step that ended at the floor), is at the
// state's round-off floor: efp then keeps the state whose update was tested, jp, work.p and
// the rates belong to it, work.holeStepAtFloor is set and work.holeSpread holds the spread. Returns
// at once, with efp untouched, when tolerance >= 1. Returns false when it has not converged after
// more than maxIterations/2 iterations, or on a NaN change; efp then keeps the last update. With
// floor kNotAccepted the floor is never probed.
bool solveHoleContinuity(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                         double spLeft, double spRight,
                         StepStop stop = StepStop::kChangeWithinTolerance,
                         RoundOffFloor floor = RoundOffFloor::kNotAccepted);

// ---- Poisson step: the vacuum level e0 with both quasi-Fermi levels fixed ----

// Residual of the discretised Poisson equation at e0 into work.residual (C/cm^3 in the charge
// rows, eV in the contact rows and the continuity row of a split layer end). Writes the
// device's n and p from e0, efn, efp and the trapped charge through computeTrappedCharge.
// The contact rows hold e0 at the device's vacuumLevel of node 0 and node count-1.
void poissonResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count);

// dF/dE0 of poissonResidual into work.band, from the n, p and charge derivatives that the
// last poissonResidual wrote. Writes only the entries of each row's equation; the caller
// clears the band before the first call of a step.
void poissonJacobian(const Device& d, DecoupledWork& work, int count);

// Newton iteration for e0 (in and out). Returns true when the largest change is at most the
// device tolerance, and at once, with e0 untouched, when tolerance >= 1. Returns false after
// more than maxIterations/2 iterations, with the last update in e0. A NaN change ends the
// iteration with true (the caller checks the state). n, p and the charge arrays afterwards
// belong to the iterate before the last update.
bool solvePoissonStep(Device& d, std::span<double> e0, DecoupledWork& work, int count);

// ---- Gummel iteration ----

// Solves one bias point: refreshes nEq and pEq from eqVacuumLevel, then repeats electron
// step, hole step and Poisson step (whose results are not examined) until the largest change
// of the vacuum level over a pass is at most 1e-6 eV or more than maxIterations/50 passes have
// run. The applied bias enters only through the contact entries of vacuumLevel, which stay
// fixed. Writes vacuumLevel, efn, efp, ec, ev and leaves n, p, currents, rates and charges as
// the last step of each kind left them. There is no failure result: a non-converged or
// non-finite state is returned as it is, and the caller checks it. The Profile records
// voltage (V) and every node; its tunnelling-factor and field vectors stay empty.
Profile solveDecoupled(Device& d, int count, double voltage, const ContactVelocities& s);
// The same iteration without the Profile: the device holds the state (a warm-up whose state
// is copied on, not written).
void solveDecoupledPoint(Device& d, int count, const ContactVelocities& s);

}  // namespace pvstack
