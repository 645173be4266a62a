// SPDX-License-Identifier: MIT
// Coupled bias-point solver.
//
// Layout: node vector (E0, Efn, Efp) at [3i, 3i+3); block rows (Poisson, electrons, holes),
// 3x3 row-major at [9i, 9i+9) for the pivots and the upper blocks U_i of the elimination;
// interval coefficients at their left node. All work storage is allocated once per solve.
#include "solvers/coupled/coupled.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "numerics/physical_constants.h"
#include "physics/trap_terms.h"
#include "solvers/coupled/box_terms.h"

namespace pvstack {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// Sums of the magnitudes of the levels that the exponent of a node's electron density
// (E0, Ec, Efn) and hole density (E0, Ec, Ev, Efp) is formed from, in eV.
struct NodeLevels {
  double electron, hole;
};
NodeLevels nodeLevels(const Device& d, std::span<const double> x, int i) {
  const double e0 = x[3 * i];
  const double ec = e0 - d.affinity[i];
  const double ev = ec - d.bandGap[i];
  return {std::fabs(e0) + std::fabs(ec) + std::fabs(x[3 * i + 1]),
          std::fabs(e0) + std::fabs(ec) + std::fabs(ev) + std::fabs(x[3 * i + 2])};
}

bool allFinite(std::span<const double> v) {
  for (double value : v) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// The converged point becomes the solution and the reference for the next one.
void commitCoupled(Device& d, std::span<const double> candidate) {
  for (int i = 0; i < d.nodeCount; ++i) {
    d.vacuumLevel[i] = d.refVacuumLevel[i] = candidate[3 * i];
    d.efn[i] = d.refEfn[i] = candidate[3 * i + 1];
    d.efp[i] = d.refEfp[i] = candidate[3 * i + 2];
  }
  updateBandEdges(d, d.nodeCount);
}

// What stays fixed during the Newton iterations of one bias point.
struct NewtonSettings {
  bool fieldTermsOff;
  double deltaV;  // V, the step from the reference solution
  const ContactVelocities& velocities;
};

// Newton's update at the round-off floor. Where one layer carries a current that is a tiny
// difference of huge one-sided fluxes (majority holes of a low-mobility window), the residual
// can be formed no better than the rounding of the levels themselves allows, and the linear
// solve hands that rounding on, magnified, to the levels where the same current is carried by
// few carriers: the update then stops shrinking at a floor of its own that may lie above the
// tolerance. The floor is measured at the state itself: the state moved by one unit in the
// last place of each of its values (alternately up and down) is as good a rounding of the same
// solution, so the difference of the two Newton updates, less the move itself, is the update
// that round-off alone produces there.
//
// A state passes when its update is no larger than kRoundOffUpdateRatio times that spread (root
// mean square): two samples of the same noise differ by about sqrt(2), so a state at the floor
// passes within a few tries, while a state with a real error, whose update is that error,
// stays orders of magnitude above. The probe is only taken where the plain test fails, no
// component was clamped (far from the solution the step limit acts) and the update has not
// shrunk to less than kStalledContraction of the previous one (quadratic convergence shrinks it
// far more, a state at the floor does not).
constexpr double kRoundOffUpdateRatio = 4.0;
constexpr double kRoundOffResidualRatio = 1e4;
constexpr double kStalledContraction = 0.5;

// The direction (+1 up, -1 down) in which component c of a state is moved by the round-off
// probe: alternately, so that the levels of neighbouring nodes and the three levels of a node
// move apart.
double probeDirection(std::size_t c) { return c % 2 == 0 ? 1.0 : -1.0; }

// Moves every nonzero component of x by one unit in the last place in its probe direction
// (sense +1) or back again (sense -1); exactly reversible, zeros stay.
void moveByOneUlp(std::span<double> x, double sense) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (std::size_t c = 0; c < x.size(); ++c) {
    if (x[c] != 0.0) x[c] = std::nextafter(x[c], sense * probeDirection(c) * kInf);
  }
}

bool withinLimit(double limit, std::span<const double> v) {
  for (double value : v) {
    if (!(std::fabs(value) <= limit)) return false;
  }
  return true;
}

void applyUpdate(std::span<double> candidate, std::span<const double> update) {
  for (std::size_t c = 0; c < candidate.size(); ++c) candidate[c] -= update[c];
}

// The root-mean-square update that round-off of the state w.candidate alone produces (see
// above), given the state's own (unclamped) Newton update. The probe's step is formed in
// w.probe with the elimination storage of the step just taken; w.candidate comes back
// unchanged, the device's derived arrays hold the probe's assembly. Infinity when the probe's
// residual is not finite or its update passes the step limit (round-off that moves a level by
// the step limit leaves nothing to accept).
double roundOffUpdateSpread(Device& d, CoupledWork& w, const NewtonSettings& s,
                            std::span<const double> update) {
  const int count = d.nodeCount;
  moveByOneUlp(w.candidate, 1.0);
  BlockElimination<3> elimination(w.diagonal, w.upper, w.probe, count, BlockCoupling::kTransport,
                                  w.exponentials.opensLayer);
  const bool finite = assembleNewtonStep(d, w.candidate, count, w.electronCoefficients,
                                         w.holeCoefficients, s.fieldTermsOff, w.probe, s.deltaV,
                                         s.velocities, w.defects, w.exponentials, elimination);
  moveByOneUlp(w.candidate, -1.0);
  if (!finite) return std::numeric_limits<double>::infinity();
  elimination.solve(w.probe);
  if (!withinLimit(d.limits.stepLimit, w.probe)) return std::numeric_limits<double>::infinity();
  // Both steps land on the same levels where round-off is silent: x~ - u~ = x - u, so the
  // spread is u~ - u - (x~ - x).
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (int c = 0; c < 3 * count; ++c) {
    const double x = w.candidate[c];
    const double moved = x == 0.0 ? 0.0 : std::nextafter(x, probeDirection(c) * kInf) - x;
    w.probe[c] -= update[c] + moved;
  }
  return rmsNodeVectors(w.probe, count);
}

// Whether the state w.candidate, whose unclamped update of root-mean-square rms is given, is at
// its round-off floor: its update no larger than kRoundOffUpdateRatio times the spread that
// round-off alone produces, and its residual within kRoundOffResidualRatio of the round-off
// floor of its own terms (residualOverRoundOff). w.probe and the device's derived arrays are
// overwritten; w.candidate and the update are not.
bool atRoundOffFloor(Device& d, CoupledWork& w, const NewtonSettings& s,
                     std::span<const double> update, double rms) {
  const double spread = roundOffUpdateSpread(d, w, s, update);
  if (!(rms <= kRoundOffUpdateRatio * spread) || !std::isfinite(spread)) return false;
  assembleResidual<3>(d, w.candidate, d.nodeCount, w.electronCoefficients, w.holeCoefficients,
                      s.fieldTermsOff, w.probe, s.deltaV, s.velocities, w.defects, w.exponentials);
  return residualOverRoundOff(d, w.candidate, w.probe, w.electronCoefficients, w.holeCoefficients,
                              w.exponentials, s.deltaV, s.velocities) <= kRoundOffResidualRatio;
}

// Newton's method from w.candidate, at most iterationLimit iterations (compared as a double).
// True when the root-mean-square update fell to the tolerance and no component of it exceeds
// the tolerance (a few nodes whose levels still move by more, under a small mean, leave the
// majority-carrier currents there off by far more than the tolerance suggests), or when the
// update is at the state's round-off floor (see roundOffUpdateSpread): w.candidate then holds the
// accepted levels (the updated iterate, or at the floor the iterate whose update was tested). False
// when the limit was passed or the residual or the update became non-finite (never a
// converged point).
bool runNewton(Device& d, CoupledWork& w, const NewtonSettings& s, double iterationLimit) {
  const int count = d.nodeCount;
  double previousRms = std::numeric_limits<double>::infinity();
  for (int k = 1;; ++k) {
    ++w.newtonIterations;
    // Each block row is eliminated as soon as it is assembled; the diagonal blocks' storage
    // takes the pivots and the residual the eliminated right-hand side.
    BlockElimination<3> elimination(w.diagonal, w.upper, w.residual, count,
                                    BlockCoupling::kTransport, w.exponentials.opensLayer);
    if (!assembleNewtonStep(d, w.candidate, count, w.electronCoefficients, w.holeCoefficients,
                            s.fieldTermsOff, w.residual, s.deltaV, s.velocities, w.defects,
                            w.exponentials, elimination)) {
      return false;
    }
    // The update takes the place of the eliminated right-hand side.
    const std::span<double> update = w.residual;
    elimination.solve(update);
    const bool clamped = !withinLimit(d.limits.stepLimit, update);
    clampNodeVectors(d.limits.stepLimit, update, count);
    const double rms = rmsNodeVectors(update, count);
    if (static_cast<double>(k) > iterationLimit || !std::isfinite(rms)) return false;
    if (!(rms > d.limits.tolerance) && withinLimit(d.limits.tolerance, update)) {
      applyUpdate(w.candidate, update);
      return true;
    }
    if (!clamped && rms > kStalledContraction * previousRms &&
        atRoundOffFloor(d, w, s, update, rms)) {
      return true;
    }
    applyUpdate(w.candidate, update);
    previousRms = rms;
  }
}

// Continuation in voltage. The work remembers the last three states it committed; when the
// device's reference solution is still the last of them and the sweep goes on in the same
// direction, the next point starts from their extrapolation, which lands much closer to the new
// state than the ramp does (the quadratic through three about halves the first update of the
// straight line through two on a smooth J-V curve). It is tried with a short iteration budget; the
// ramp start remains the fallback.
constexpr double kExtrapolatedStartIterations = 30.0;

bool continuesSweep(const Device& d, const CoupledWork& w, double vPrevious) {
  const CoupledWork::History& h = w.history;
  if (!h.hasCommitted || h.committedVoltage != vPrevious) return false;
  for (int i = 0; i < d.nodeCount; ++i) {
    if (h.committed[3 * i] != d.refVacuumLevel[i] || h.committed[3 * i + 1] != d.refEfn[i] ||
        h.committed[3 * i + 2] != d.refEfp[i]) {
      return false;
    }
  }
  return true;
}

// The start of the next point from the committed states: through the last three with the
// quadratic (Lagrange) polynomial in the voltage when the sweep has three on its way, else the
// straight line through the last two. False when there is no earlier state or the step would turn
// back or stand still.
bool extrapolatedGuess(const Device& d, CoupledWork& w, double deltaV) {
  const CoupledWork::History& h = w.history;
  const double lastStep = h.committedVoltage - h.previousVoltage;
  if (!h.hasPrevious || deltaV == 0.0 || lastStep == 0.0 || (deltaV > 0) != (lastStep > 0)) {
    return false;
  }
  const int size = 3 * d.nodeCount;
  const double v2 = h.committedVoltage;
  const double v1 = h.previousVoltage;
  const double v = v2 + deltaV;
  if (h.hasOlder) {
    const double v0 = h.olderVoltage;
    const double l2 = (v - v1) * (v - v0) / ((v2 - v1) * (v2 - v0));
    const double l1 = (v - v2) * (v - v0) / ((v1 - v2) * (v1 - v0));
    const double l0 = (v - v2) * (v - v1) / ((v0 - v2) * (v0 - v1));
    for (int c = 0; c < size; ++c) {
      w.candidate[c] = l2 * h.committed[c] + l1 * h.previous[c] + l0 * h.older[c];
    }
    return true;
  }
  const double ratio = deltaV / lastStep;
  for (int c = 0; c < size; ++c) {
    w.candidate[c] = h.committed[c] + (h.committed[c] - h.previous[c]) * ratio;
  }
  return true;
}

// Shifts the accepted state into the history. A sweep that goes on in the same direction keeps
// up to three states; anything else starts the history afresh from this one.
void recordInHistory(CoupledWork& w, bool continues, double vTarget) {
  CoupledWork::History& h = w.history;
  const bool sameDirection =
      continues && h.hasPrevious &&
      ((vTarget - h.committedVoltage > 0) == (h.committedVoltage - h.previousVoltage > 0));
  h.hasOlder = sameDirection;
  if (sameDirection) {
    std::swap(h.older, h.previous);
    h.olderVoltage = h.previousVoltage;
  }
  h.hasPrevious = continues;
  if (continues) {
    std::swap(h.previous, h.committed);
    h.previousVoltage = h.committedVoltage;
  }
  h.committed = w.candidate;
  h.committedVoltage = vTarget;
  h.hasCommitted = true;
}

}  // namespace

CoupledWork::CoupledWork(int n)
    : candidate(Layout3::kUnknowns * static_cast<std::size_t>(n)),
      residual(Layout3::kUnknowns * static_cast<std::size_t>(n)),
      diagonal(Layout3::kBlock * static_cast<std::size_t>(n)),
      upper(BlockElimination<3>::upperStorage(n, BlockCoupling::kTransport)),
      probe(Layout3::kUnknowns * static_cast<std::size_t>(n)),
      electronCoefficients(n),
      holeCoefficients(n),
      exponentials(n) {}

double residualOverRoundOff(const Device& d, std::span<const double> x,
                            std::span<const double> residual, std::span<const double> cn,
                            std::span<const double> cp, const AssemblyWork& w, double deltaV,
                            const ContactVelocities& s) {
  const int count = d.nodeCount;
  const int last = count - 1;
  const double beta = 1 / d.kT;
  const double q = kElementaryChargeC;
  // Electron and hole current of interval i: the two one-sided fluxes, each moved by
  // eps (1 + levels/kT) of its size, where levels are those of both nodes.
  const auto currentFloors = [&](int i, const NodeLevels& a, const NodeLevels& b) {
    const double backN = std::fabs(cn[i] * d.n[i] / d.nc[i]);
    const double forwardN = std::fabs(d.jn[i] + cn[i] * d.n[i] / d.nc[i]);
    const double backP = std::fabs(cp[i] * d.p[i] / d.nv[i]);
    const double forwardP = std::fabs(d.jp[i] + cp[i] * d.p[i] / d.nv[i]);
    return std::pair{kEps * (backN + forwardN) * (1 + beta * (a.electron + b.electron)),
                     kEps * (backP + forwardP) * (1 + beta * (a.hole + b.hole))};
  };
  const auto ratio = [](double f, double floor) {
    if (f == 0.0) return 0.0;
    return floor > 0.0 ? std::fabs(f) / floor : std::numeric_limits<double>::infinity();
  };
  double worst = 0.0;
  const auto track = [&](double r) { worst = std::max(worst, r); };
  NodeLevels here = nodeLevels(d, x, 0);
  NodeLevels next = nodeLevels(d, x, 1);
  auto right = currentFloors(0, here, next);
  {
    const double e0Floor =
        kEps * (std::fabs(x[0]) + std::fabs(d.refVacuumLevel[0]) + std::fabs(deltaV));
    // The contact rows balance the node's half box: width (J - J_surface) -/+ q (R - G).
    const double width = w.boxWidth[0];
    const double rates = kEps * q *
                         ((1 + beta * (here.electron + here.hole)) * std::fabs(d.recombination[0]) +
                          std::fabs(d.generation[0]));
    const double nFloor =
        width *
            (right.first + kEps * q * s.snLeft * (d.n[0] * (1 + beta * here.electron) + d.nLeft)) +
        rates;
    const double pFloor =
        width * (right.second + kEps * q * s.spLeft * (d.p[0] * (1 + beta * here.hole) + d.pLeft)) +
        rates;
    track(ratio(residual[0], e0Floor));
    track(ratio(residual[1], nFloor));
    track(ratio(residual[2], pFloor));
  }
  for (int i = 1; i < last; ++i) {
    const auto left = right;
    here = next;
    next = nodeLevels(d, x, i + 1);
    right = currentFloors(i, here, next);
    const double bl = w.boxLeft[i], br = w.boxRight[i], width = w.boxWidth[i];
    const double nodeScale = 1 + beta * (here.electron + here.hole);
    // The free carriers of the node's box (both layers' at a layer boundary node).
    const HalfBoxCarriers c = boxCarriers(d, x, i, w.opensLayer[i] != 0, w.halfBoxes);
    const double poissonFloor =
        kEps * (bl * std::fabs(x[3 * (i - 1)]) + (bl + br) * std::fabs(x[3 * i]) +
                br * std::fabs(x[3 * (i + 1)]) +
                q * nodeScale *
                    (std::fabs(d.donorDensity[i]) + std::fabs(d.acceptorDensity[i]) + c.n + c.p +
                     std::fabs(d.pt[i]) + std::fabs(d.nt[i])));
    const double rates =
        kEps * q * (nodeScale * std::fabs(d.recombination[i]) + std::fabs(d.generation[i]));
    track(ratio(residual[3 * i], poissonFloor));
    track(ratio(residual[3 * i + 1], width * (left.first + right.first) + rates));
    track(ratio(residual[3 * i + 2], width * (left.second + right.second) + rates));
  }
  {
    here = next;
    const double e0Floor = kEps * (std::fabs(x[3 * last]) + std::fabs(d.refVacuumLevel[last]));
    const double width = w.boxWidth[last];
    const double rates =
        kEps * q *
        ((1 + beta * (here.electron + here.hole)) * std::fabs(d.recombination[last]) +
         std::fabs(d.generation[last]));
    const double nFloor =
        width * (right.first +
                 kEps * q * s.snRight * (d.n[last] * (1 + beta * here.electron) + d.nRight)) +
        rates;
    const double pFloor =
        width * (right.second +
                 kEps * q * s.spRight * (d.p[last] * (1 + beta * here.hole) + d.pRight)) +
        rates;
    track(ratio(residual[3 * last], e0Floor));
    track(ratio(residual[3 * last + 1], nFloor));
    track(ratio(residual[3 * last + 2], pFloor));
  }
  return worst;
}

void coupledInitialGuess(const Device& d, double deltaV, std::span<double> candidate) {
  const double length = d.x[d.nodeCount - 1];
  for (int i = 0; i < d.nodeCount; ++i) {
    const double shift = deltaV * (1 - d.x[i] / length);
    candidate[3 * i] = d.refVacuumLevel[i] - shift;
    candidate[3 * i + 1] = d.refEfn[i] - shift;
    candidate[3 * i + 2] = d.refEfp[i] - shift;
  }
}

void copyNodeVectors(std::span<const double> source, std::span<double> destination, int count) {
  for (int k = 0; k < 3 * count; ++k) destination[k] = source[k];
}

double rmsNodeVectors(std::span<const double> v, int count) {
  double sum = 0.0;
  for (int i = 0; i < count; ++i) {
    sum += v[3 * i] * v[3 * i] + v[3 * i + 1] * v[3 * i + 1] + v[3 * i + 2] * v[3 * i + 2];
  }
  return std::sqrt(sum / 3 / count);
}

void clampNodeVectors(double limit, std::span<double> v, int count) {
  for (int k = 0; k < 3 * count; ++k) {
    const double magnitude = std::fabs(v[k]);
    if (magnitude > limit) v[k] = v[k] * (limit / magnitude);
  }
}

std::optional<Profile> solveCoupled(Device& d, FieldEnhancedCapture capture, double vPrevious,
                                    double vTarget, const ContactVelocities& s, Console& console) {
  CoupledWork w(d.nodeCount);
  return solveCoupled(d, w, capture, vPrevious, vTarget, s, console);
}

std::optional<Profile> solveCoupled(Device& d, CoupledWork& w, FieldEnhancedCapture capture,
                                    double vPrevious, double vTarget, const ContactVelocities& s,
                                    Console& console) {
  if (!solveCoupledPoint(d, w, capture, vPrevious, vTarget, s, console)) {
    return std::nullopt;
  }
  return snapshotProfile(d, d.nodeCount, vTarget);
}

bool solveCoupledPoint(Device& d, CoupledWork& w, FieldEnhancedCapture capture, double vPrevious,
                       double vTarget, const ContactVelocities& s, Console& console) {
  const int count = d.nodeCount;
  const double deltaV = vTarget - vPrevious;
  const NewtonSettings newton{capture == FieldEnhancedCapture::kOff, deltaV, s};
  prepareDefectStateTable(w.defects, *d.layers, d.kT, buildCoupledLayerStates);
  formMeshFactors(d, count, w.exponentials);
  const bool continues = continuesSweep(d, w, vPrevious);

  // A tolerance of 1 eV or more accepts the shifted guess as it is.
  if (d.limits.tolerance < 1.0) {
    bool converged = false;
    if (continues && extrapolatedGuess(d, w, deltaV)) {
      converged =
          runNewton(d, w, newton, std::min(d.limits.maxIterations, kExtrapolatedStartIterations));
    }
    if (!converged) {
      coupledInitialGuess(d, deltaV, w.candidate);
      converged = runNewton(d, w, newton, d.limits.maxIterations);
    }
    if (!converged) {
      console << kCoupledFailureText << vTarget << " volt\n";
      return false;
    }
  } else {
    coupledInitialGuess(d, deltaV, w.candidate);
  }
  // The densities, currents, charges and rates of the accepted state itself, so that what is
  // written belongs to the levels that are written, whatever the path to this point. No
  // Jacobian follows, so neither it nor the trap terms' derivatives are formed.
  assembleResidual<3>(d, w.candidate, count, w.electronCoefficients, w.holeCoefficients,
                      newton.fieldTermsOff, w.residual, deltaV, newton.velocities, w.defects,
                      w.exponentials);
  if (!allFinite(w.residual)) {
    console << kCoupledFailureText << vTarget << " volt\n";
    return false;
  }
  recordInHistory(w, continues, vTarget);
  commitCoupled(d, w.candidate);
  return true;
}

}  // namespace pvstack
