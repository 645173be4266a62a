// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "device/device.h"
#include "device/profile.h"
#include "io/console.h"
#include "physics/defect_states.h"
#include "solvers/coupled/assembly.h"
#include "solvers/coupled/block_solver.h"

// Newton's method on Poisson's equation and both continuity equations at once, at one applied
// voltage, starting from the reference solution held in the device (continuation in voltage).

namespace pvstack {

// Printed before the target voltage and " volt\n" when a bias point fails.
inline constexpr const char* kCoupledFailureText = "too many iterations, failed in converging at ";

// Whether the capture rates of the trap states are raised by the local field (Poole-Frenkel and
// phonon-assisted tunnelling, at interior nodes above the device's threshold field) or not.
enum class FieldEnhancedCapture {
  kOn,   // capture raised where the field asks for it
  kOff,  // zero-field capture rates everywhere
};

// Solves the shared-node device at the applied voltage vTarget (V, applied at x = 0), starting
// from the reference solution, which holds the state at vPrevious, with the capture as capture
// says. On success writes vacuumLevel, efn, efp and the reference
// solution, and returns the Profile of the point; its densities, currents, field, charges and
// rates (and those left in the device) are evaluated at the accepted levels themselves. A point
// is accepted when the root-mean-square update falls to the tolerance, or when a stalled update
// is no more than the state's own round-off produces and the residual stands within 1e4 of its
// round-off floor (residualOverRoundOff). On
// failure (more iterations than maxIterations, or a non-finite residual or update) prints the
// failure text on console and returns nothing; the solution and reference arrays are unchanged,
// while the derived arrays (n, p, jn, jp, field, charges, rates) hold those of the last assembly.
std::optional<Profile> solveCoupled(Device& d, FieldEnhancedCapture capture, double vPrevious,
                                    double vTarget, const ContactVelocities& s, Console& console);

// Work storage of the coupled solver for a device of n nodes: node vectors (E0, Efn, Efp), what
// the elimination of the Newton system keeps for its back substitution (the pivots' inverses in
// diagonal, the upper blocks in the transport pattern's five entries, the eliminated right-hand
// side in residual, where the update then takes its place; the Jacobian's rows are eliminated
// as they are assembled, so no lower block is stored), the round-off probe's update (the
// Newton update of the state moved by its own round-off, formed only where the update stalls
// above the tolerance), interval coefficients and the trap terms' table.
// A sweep allocates it once and hands it to every bias point of the same device.
struct CoupledWork {
  std::vector<double> candidate, residual;                     // 3n
  std::vector<double> diagonal;                                // 9n
  std::vector<double> upper;                                   // 5n
  std::vector<double> probe;                                   // 3n
  std::vector<double> electronCoefficients, holeCoefficients;  // n
  AssemblyWork exponentials;
  // Node-independent trap-term quantities of every layer, formed by the first solve.
  DefectStateTable defects;
  // The last three states (3n each) this work committed along one sweep, and their voltages
  // (V): the start of the next bias point of a sweep is extrapolated from them.
  struct History {
    std::vector<double> committed, previous, older;
    double committedVoltage = 0.0, previousVoltage = 0.0, olderVoltage = 0.0;
    bool hasCommitted = false, hasPrevious = false, hasOlder = false;
  } history;
  // Newton iterations made with this work so far (every solve, failed and retried ones too).
  long newtonIterations = 0;
  explicit CoupledWork(int n);
};

// The same with work storage held by the caller for this device (nothing is allocated here).
// When the device's reference solution is the state this work committed last and the one
// before it lies on the same side, the iteration first starts from the extrapolation of the
// committed states (quadratic through the last three of a sweep, else the straight line through
// two; at most 30 iterations), then, if that does not converge, from the ramp as above. The
// accepted point meets the same tolerance either way.
std::optional<Profile> solveCoupled(Device& d, CoupledWork& work, FieldEnhancedCapture capture,
                                    double vPrevious, double vTarget, const ContactVelocities& s,
                                    Console& console);

// solveCoupled with the caller's work storage that makes no Profile: true when the point is
// accepted, and the device then holds it (levels, reference, band edges and every derived
// array, as after solveCoupled). A sweep snapshots only the points it keeps.
bool solveCoupledPoint(Device& d, CoupledWork& work, FieldEnhancedCapture capture, double vPrevious,
                       double vTarget, const ContactVelocities& s, Console& console);

// The first iterate of a voltage step deltaV (V) from the reference solution: all three levels
// shifted together by a ramp that is -deltaV at x = 0 and 0 at the last node.
void coupledInitialGuess(const Device& d, double deltaV, std::span<double> candidate);

// How far the residual F at the iterate x stands above its round-off floor: the largest
// |F_i| / floor_i over all entries. The floor of an entry sums the magnitudes of its terms (the
// two one-sided Scharfetter-Gummel fluxes of each current, the densities and trapped charges,
// the rates, Poisson's box terms, the contact terms), each weighted by eps (1 + L/kT), where L
// (eV) sums the magnitudes of the levels its exponent is formed from: what rounding the state's
// own values and forming the terms in double precision can move the entry by. Reads the arrays
// that the assembly of F left in d, cn, cp and w. About 1 or less: F is round-off; a state
// with a real error stands orders of magnitude above. Infinity when an entry is nonzero while
// its floor is 0.
double residualOverRoundOff(const Device& d, std::span<const double> x,
                            std::span<const double> residual, std::span<const double> cn,
                            std::span<const double> cp, const AssemblyWork& w, double deltaV,
                            const ContactVelocities& s);

// Node-vector helpers (three doubles per node).
void copyNodeVectors(std::span<const double> source, std::span<double> destination, int count);
// sqrt(sum of squares / 3 / count): the root-mean-square update.
double rmsNodeVectors(std::span<const double> vectors, int count);
// Limits every component to |c| <= limit, keeping its sign; NaN components stay.
void clampNodeVectors(double limit, std::span<double> vectors, int count);

}  // namespace pvstack
