// SPDX-License-Identifier: MIT
// Quasi-Fermi-level bias-point solver.
//
// Layout. The electron step has one unknown per node, Efn in eV, in node order; row i of the
// band matrix (4 slots per row: columns i-2, i-1, i, i+1, see band_solver.h) is the electron
// continuity equation of node i, and rows 0 and N-1 are the contacts. Interval values (dx, the
// coefficients C, jn) belong to the interval from node i to i+1 and are stored at index i.
//
// Split interface: a layer ends on node i with dx_i = 0, and node i+1, at the same position,
// starts the next layer. The electron current across that zero-width interval is thermionic
// emission over the higher conduction-band edge,
//   Jn_i = (1 + delta_i) A*_i [exp((Efn_(i+1) - E0_(i+1) + chiMin)/kT)
//                             - exp((Efn_i - E0_i + chiMin)/kT)],
// with A*_i = (2q^2/h) kT (min(Nc_i, Nc_(i+1))/2)^(2/3) and delta_i the tunnelling factor. The
// box of an interface node is the half interval inside its own layer: the interior rows divide
// by dx_(i-1) + dx_i, one of which is 0 there. The contact rows are not divided by a width.
#include "solvers/quasifermi/quasifermi.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "numerics/bernoulli.h"
#include "numerics/physical_constants.h"
#include "numerics/vector_ops.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"
#include "physics/tunnelling.h"
#include "solvers/quasifermi/fixed_point_krylov.h"

namespace pvstack {
namespace {

constexpr double q = kElementaryChargeC;
constexpr double kRichardsonDensityExponent = 2.0 / 3.0;
// A device tolerance at or above this turns the iterations into no-ops.
constexpr double kSkipTolerance = 1.0;
// Above this thermal energy (eV) an electron update may move Efn by up to 5 kT; below it, by
// stepLimit, since 5 kT would be too fine a step for the frozen-out carriers of a cold device.
constexpr double kWarmThermalEnergyEv = 0.015;
constexpr double kWarmStepLimitInKT = 5.0;
// A bias point is solved when the terminal current, evaluated after every Poisson step, is
// within this share of (tolerance / kT) |J| of its limit, estimated from its last change and
// the contraction that the last two changes show: a tenth of the relative change of a density
// that a change of tolerance in its level makes.
constexpr double kCurrentShareOfTolerance = 0.1;
// Below this multiple of the rounding of the read interval's currents a change of the terminal
// current is rounding, however the iteration contracts.
constexpr double kRoundoffMultiple = 16.0;
// Two neighbouring intervals whose total currents differ by at most this (A/cm^2) agree: the
// interval at which terminalCurrent reads the current (device.h).
constexpr double kReadingAgreementACm2 = 0.001;

// Thermionic emission of electrons between the layer end node i and node i+1, with the
// Richardson constant of the smaller Nc and the tunnelling enhancement of the interface.
struct EmissionBoundary {
  double prefactor;    // (1 + delta) A*, A/cm^2
  double affinityMin;  // chiMin, eV
};

EmissionBoundary emissionBoundary(const Device& d, int i) {
  const double ncMin = std::min(d.nc[i], d.nc[i + 1]);
  return {(1.0 + d.tunnelFactorN[i]) * kTwoQSquaredOverHAPerV * d.kT *
              std::pow(ncMin / 2.0, kRichardsonDensityExponent),
          std::min(d.affinity[i], d.affinity[i + 1])};
}

// exp((Efn_k - E0_k + chiMin)/kT): the electron population of node k above the interface's
// higher conduction-band edge, per Nc.
double emissionTerm(const Device& d, std::span<const double> e0, int k, const EmissionBoundary& b) {
  return safeExp((d.efn[k] - e0[k] + b.affinityMin) / d.kT);
}

double conductionEdge(const Device& d, std::span<const double> e0, int i) {
  return e0[i] - d.affinity[i];
}

bool allFinite(std::span<const double> v, int count) {
  for (int i = 0; i < count; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// Step 1 of a bias point: the reference solution with the voltage step applied at node 0 and
// falling linearly to zero at the last node.
void applyVoltageStep(Device& d, int count, double deltaV) {
  const double length = d.x[count - 1];
  for (int i = 0; i < count; ++i) {
    const double shift = deltaV * (1.0 - d.x[i] / length);
    d.vacuumLevel[i] = d.refVacuumLevel[i] - shift;
    d.efn[i] = d.refEfn[i] - shift;
    d.efp[i] = d.refEfp[i] - shift;
  }
}

// One pass of the two continuity steps in the current order, each stopped as stop says; true
// when both converged. A hole step that fails swaps the order for the next pass.
bool continuitySteps(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                     const ContactVelocities& c, StepStop stop, bool& holeFirst, Console& console) {
  // The hole step may end at its round-off floor (decoupled.h); the outer tests then allow for
  // it (OuterFloor).
  const auto holeStep = [&] {
    return solveHoleContinuity(d, e0, work, count, c.spLeft, c.spRight, stop,
                               RoundOffFloor::kAccepted);
  };
  bool holeConverged = true;
  ElectronStepOutcome electron = ElectronStepOutcome::kConverged;
  if (holeFirst) {
    holeConverged = holeStep();
    if (!holeConverged) holeFirst = false;
    electron = solveElectronQuasiFermi(d, e0, work, count, c.snLeft, c.snRight, stop, console);
  } else {
    electron = solveElectronQuasiFermi(d, e0, work, count, c.snLeft, c.snRight, stop, console);
    holeConverged = holeStep();
    if (!holeConverged) holeFirst = true;
  }
  return holeConverged && electron == ElectronStepOutcome::kConverged;
}

// Densities, trapped charge, currents and rates of the accepted state (e0, efn, efp), so that
// what is written belongs to the state that is written.
void evaluateState(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                   const ContactVelocities& c) {
  poissonResidual(d, e0, work, count);
  prepareEfnStep(d, e0, work, count);
  efnResidual(d, e0, work, count, c.snLeft, c.snRight);
  prepareHoleStep(d, e0, work, count);
  holeResidual(d, e0, work, count, c.spLeft, c.spRight);
}

// The terminal current of the state (e0, efn, efp), as the written point would give it, and
// its rounding: the unit round-off times the drift and diffusion terms of both carriers on the
// interval that terminalCurrent reads, whose differences are the currents there. Leaves jn, jp
// and the rates of that state.
struct TerminalCurrent {
  double value;     // A/cm^2
  double roundoff;  // A/cm^2
};

TerminalCurrent evaluateTerminalCurrent(Device& d, std::span<const double> e0, DecoupledWork& work,
                                        int count, const ContactVelocities& c) {
  const double kT = d.kT;
  prepareEfnStep(d, e0, work, count);
  efnResidual(d, e0, work, count, c.snLeft, c.snRight);
  // Electron terms of every interval before the hole step overwrites the coefficients.
  int read = count - 2;
  for (int i = count / 2; i <= count - 2; ++i) {
    if (std::fabs(d.jn[i] + d.jp[i] - d.jn[i + 1] - d.jp[i + 1]) <= kReadingAgreementACm2) {
      read = i;
      break;
    }
  }
  const double ec = conductionEdge(d, e0, read);
  const double electronTerms = work.coefficient[read] * (safeExp((d.efn[read] - ec) / kT) +
                                                         safeExp((d.efn[read + 1] - ec) / kT));
  prepareHoleStep(d, e0, work, count);
  holeResidual(d, e0, work, count, c.spLeft, c.spRight);
  const double holeTerms = std::fabs(work.coefficient[read]) *
                           (safeExp(-d.efp[read] / kT) + safeExp(-d.efp[read + 1] / kT));
  return {terminalCurrent(count, d.jp, d.jn),
          std::numeric_limits<double>::epsilon() * (electronTerms + holeTerms)};
}

// Where the hole step ended at its round-off floor (decoupled.h), its levels are known only to
// the spread that round-off produces there, s (eV per node, work.holeSpread); the quantities the
// outer iteration tests are then known only to their response to s. A pass moves Efp by up to
// kHoleRoundOffUpdateRatio times s, and the vacuum level and the terminal current follow.
struct OuterFloor {
  double vacuumLevel;  // eV: the largest change of E0 that Poisson's linear response to s makes
  double current;      // A/cm^2: the change of the terminal current that s and that response make
};
// Scratch of outerRoundOffFloor, allocated once per bias point.
struct OuterFloorWork {
  std::vector<double> efp, e0, residual, response;
  explicit OuterFloorWork(int count) : efp(count), e0(count), residual(count), response(count) {}
};

// The floor at the pass's result (e0 from the Poisson step, efn, efp): Poisson's linear response
// dE0 = -J^-1 (F(e0, efp + s) - F(e0, efp)), with J the Poisson Jacobian at (e0, efp), one banded
// solve; and the terminal current at (e0 + dE0, efp + s) less that at (e0, efp). The device's
// efp comes back unchanged; work's storage, n, p, the charges, jn, jp and the rates do not.
OuterFloor outerRoundOffFloor(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                              const ContactVelocities& c, OuterFloorWork& w) {
  copyVector(count, w.efp, d.efp);
  for (int i = 0; i < count; ++i) d.efp[i] = w.efp[i] + work.holeSpread[i];
  poissonResidual(d, e0, work, count);
  copyVector(count, w.residual, work.residual);
  copyVector(count, d.efp, w.efp);
  poissonResidual(d, e0, work, count);
  std::fill(work.band.begin(), work.band.end(), 0.0);
  poissonJacobian(d, work, count);
  for (int i = 0; i < count; ++i) w.residual[i] -= work.residual[i];
  solveBandLU(count, work.band, w.residual, work.factors, w.response);
  double vacuumLevel = 0.0;
  for (int i = 0; i < count; ++i) {
    w.e0[i] = e0[i] - w.response[i];
    vacuumLevel = std::max(vacuumLevel, std::fabs(w.response[i]));
  }
  const double unmoved = evaluateTerminalCurrent(d, e0, work, count, c).value;
  for (int i = 0; i < count; ++i) d.efp[i] = w.efp[i] + work.holeSpread[i];
  const double moved = evaluateTerminalCurrent(d, w.e0, work, count, c).value;
  copyVector(count, d.efp, w.efp);
  const double current = std::fabs(moved - unmoved);
  // A non-finite response is no floor.
  if (!std::isfinite(vacuumLevel) || !std::isfinite(current)) return {0.0, 0.0};
  return {vacuumLevel, current};
}

// Whether the state's total current (jn + jp, as evaluateTerminalCurrent left them, with the
// densities in work.n and work.p) is the terminal current `total` on every interval, to within
// allowed (A/cm^2) or kRoundoffMultiple roundings of the largest drift or diffusion term of
// either carrier, q mu kT max(density of the two nodes) / dx, whichever is larger. A point whose
// hole levels stand at their round-off floor is a solution only where this holds.
bool conservesCurrent(const Device& d, const DecoupledWork& work, int count, double total,
                      double allowed) {
  double largestTerm = 0.0;
  for (int i = 0; i + 1 < count; ++i) {
    if (d.dx[i] == 0.0) continue;
    const double perDensity = q * d.kT / d.dx[i];
    largestTerm = std::max({largestTerm, perDensity * d.muN[i] * std::max(work.n[i], work.n[i + 1]),
                            perDensity * d.muP[i] * std::max(work.p[i], work.p[i + 1])});
  }
  const double bound =
      std::max(allowed, kRoundoffMultiple * std::numeric_limits<double>::epsilon() * largestTerm);
  for (int i = 0; i + 1 < count; ++i) {
    if (!(std::fabs(d.jn[i] + d.jp[i] - total) <= bound)) return false;
  }
  return true;
}

// Anderson acceleration of the outer iteration. One pass maps the vacuum level x it starts from
// to g = G(x), the Poisson step's result after the continuity steps at x. Where a carrier that
// controls the band bending must also carry the current through a barrier (holes piled up in
// front of a large valence-band offset and passing a thin depleted layer beyond it), each pass
// moves the quasi-Fermi level by nearly as much as the vacuum level moved, and the plain
// iteration x <- g contracts by 0.97 per pass or oscillates with growing amplitude. The
// accelerated pass starts from x' = g - sum_j gamma_j (g_(j+1) - g_j), with gamma minimising
// |f - sum_j gamma_j (f_(j+1) - f_j)| over the last few residuals f = g - x: the fixed point of the
// secant model of G that the history spans. It only picks the next start: the state accepted is
// always a pass's own result, tested as before.
constexpr int kAndersonDepth = 5;
// Plain passes before mixing starts: a point that settles within them is solved as before.
constexpr int kPlainPasses = 12;
// An extrapolated start more than this many times the last residual away from g is not trusted
// (a nearly singular secant model); the history restarts from g.
constexpr double kAndersonMaxStepRatio = 50.0;
// Relative Tikhonov term of the least-squares normal equations.
constexpr double kAndersonRegularisation = 1e-12;

struct AndersonHistory {
  std::vector<double> lastF, lastG;         // the previous pass: residual and result
  std::vector<std::vector<double>> dF, dG;  // differences of residuals and of results, ring
  int stored = 0, next = 0;
  bool haveLast = false;

  explicit AndersonHistory(int count)
      : lastF(count),
        lastG(count),
        dF(kAndersonDepth, std::vector<double>(count)),
        dG(kAndersonDepth, std::vector<double>(count)) {}

  void restart() {
    stored = 0;
    next = 0;
    haveLast = false;
  }
};

// Records the pass from x to g and writes the next start into next (which may be x itself): g,
// or with history the extrapolated start. O(depth^2 N), no allocation.
void andersonNext(AndersonHistory& h, std::span<const double> x, std::span<const double> g,
                  std::span<double> next, int count) {
  if (h.haveLast) {
    std::vector<double>& df = h.dF[h.next];
    std::vector<double>& dg = h.dG[h.next];
    for (int i = 0; i < count; ++i) {
      const double f = g[i] - x[i];
      df[i] = f - h.lastF[i];
      dg[i] = g[i] - h.lastG[i];
    }
    h.next = (h.next + 1) % kAndersonDepth;
    h.stored = std::min(h.stored + 1, kAndersonDepth);
  }
  double residual = 0.0;
  for (int i = 0; i < count; ++i) {
    h.lastF[i] = g[i] - x[i];
    h.lastG[i] = g[i];
    residual = std::max(residual, std::fabs(h.lastF[i]));
  }
  h.haveLast = true;
  copyVector(count, next, g);
  const int m = h.stored;
  if (m == 0) return;
  // Normal equations (dF^T dF + lambda) gamma = dF^T f, solved by elimination with pivoting.
  double a[kAndersonDepth][kAndersonDepth + 1];
  double trace = 0.0;
  for (int r = 0; r < m; ++r) {
    for (int c = 0; c <= r; ++c) {
      double sum = 0.0;
      for (int i = 0; i < count; ++i) sum += h.dF[r][i] * h.dF[c][i];
      a[r][c] = a[c][r] = sum;
    }
    double rhs = 0.0;
    for (int i = 0; i < count; ++i) rhs += h.dF[r][i] * h.lastF[i];
    a[r][m] = rhs;
    trace += a[r][r];
  }
  if (!(trace > 0.0)) return;
  for (int r = 0; r < m; ++r) a[r][r] += kAndersonRegularisation * trace;
  for (int c = 0; c < m; ++c) {
    int pivot = c;
    for (int r = c + 1; r < m; ++r) {
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    for (int k = 0; k <= m; ++k) std::swap(a[c][k], a[pivot][k]);
    for (int r = c + 1; r < m; ++r) {
      const double factor = a[r][c] / a[c][c];
      for (int k = c; k <= m; ++k) a[r][k] -= factor * a[c][k];
    }
  }
  double gamma[kAndersonDepth];
  for (int r = m - 1; r >= 0; --r) {
    double sum = a[r][m];
    for (int k = r + 1; k < m; ++k) sum -= a[r][k] * gamma[k];
    gamma[r] = sum / a[r][r];
  }
  double step = 0.0;
  for (int i = 0; i < count; ++i) {
    double shift = 0.0;
    for (int j = 0; j < m; ++j) shift += gamma[j] * h.dG[j][i];
    next[i] = g[i] - shift;
    step = std::max(step, std::fabs(shift));
  }
  if (!(step <= kAndersonMaxStepRatio * residual)) {
    copyVector(count, next, g);
    h.restart();
  }
}

// Newton-Krylov on the outer pass, for a point that the plain and accelerated passes have not
// settled within the pass limit. Where the densities of the carrier that screens the band bending
// are set by transport (high injection behind a band offset), the Poisson step with frozen
// quasi-Fermi levels over-responds: the plain passes settle on a cycle of about 2 kT, or
// contract by 0.96 per pass, and the secant model of the Anderson history wanders around it.
// Newton's method on F(z) = G(z) - z converges there: GMRES resolves the few modes that do not
// contract, one pass per mode. The state z a pass maps to its successor is the vacuum level and
// the level that the first continuity step reads from the pass before (Efn when the hole step
// goes first): at high injection the recombination couples the two carriers so strongly that the
// pass's result moves by millivolts with that level alone. Every pass of one Newton step starts
// the first step's own level from the same values, polishes both continuity steps, takes the
// Poisson step to its rounding and uses the tunnelling factors of its vacuum level, so that G
// is one smooth function of z. The fixed point is that of the plain pass; each Newton point is
// tested by a pass of the main iteration as any other start.
// Passes of the main iteration (one per Newton step) after the switch.
constexpr int kNewtonSteps = 30;
// Largest component of a finite-difference probe (eV): far above the rounding of a polished
// pass, far below kT.
constexpr double kNewtonProbeEv = 1e-6;
// Largest component of a Newton step, in kT.
constexpr double kNewtonMaxStepInKT = 4.0;
// GMRES stops at this share of |F|.
constexpr double kNewtonForcing = 1e-3;

struct OuterNewton {
  FixedPointKrylovWork krylov;   // for the vector (E0, carried level), 2N values
  std::vector<double> point;     // that vector
  std::vector<double> other;     // where the first continuity step's own level starts from
  bool holeStepAtFloor = false;  // the hole step's floor flag every pass starts from
  FixedPointMap pass;

  explicit OuterNewton(int count) : krylov(2 * count), point(2 * count), other(count) {}
};

// The level that the first continuity step of a pass reads from the step before, Efn when the
// hole step goes first: with E0 it is the state a pass maps to its successor.
std::vector<double>& carriedLevel(Device& d, bool holeFirst) { return holeFirst ? d.efn : d.efp; }
std::vector<double>& otherLevel(Device& d, bool holeFirst) { return holeFirst ? d.efp : d.efn; }

// Fills newton.pass: the outer pass as a map of (E0, carried level) to the same pair, the
// first step's own level starting from newton.other; false when a continuity or Poisson step
// failed or the state is not finite.
void prepareOuterNewton(OuterNewton& newton, Device& d, DecoupledWork& work, int count,
                        const ContactVelocities& c, const bool& holeFirst, bool tunnelling,
                        Console& console) {
  newton.pass = [&newton, &d, &work, count, &c, &holeFirst, tunnelling, &console](
                    std::span<const double> start, std::span<double> g) {
    bool order = holeFirst;
    copyVector(count, carriedLevel(d, order), start.subspan(count));
    copyVector(count, otherLevel(d, order), newton.other);
    work.holeStepAtFloor = newton.holeStepAtFloor;
    const std::span<double> e0 = g.first(count);
    if (tunnelling) computeTunnelFactors(d, start.first(count));
    copyVector(count, e0, start);
    if (!continuitySteps(d, e0, work, count, c, StepStop::kPolished, order, console)) {
      return false;
    }
    // The second Poisson solve starts from the first one's result: one more Newton update.
    if (!solvePoissonStep(d, e0, work, count) || !solvePoissonStep(d, e0, work, count)) {
      return false;
    }
    copyVector(count, g.subspan(count), carriedLevel(d, order));
    return allFinite(g, 2 * count) && allFinite(d.efn, count) && allFinite(d.efp, count);
  };
}

// One Newton step of the outer pass from the start x (in and out) and the device's carried
// level. True when it lowered |G - (x, level)|; x and the carried level then hold the new
// point, the other level and the tunnelling factors those of the last pass.
bool outerNewtonStep(OuterNewton& newton, Device& d, std::span<double> x, DecoupledWork& work,
                     int count, bool holeFirst) {
  copyVector(count, newton.point, x);
  copyVector(count, std::span<double>(newton.point).subspan(count), carriedLevel(d, holeFirst));
  copyVector(count, newton.other, otherLevel(d, holeFirst));
  newton.holeStepAtFloor = work.holeStepAtFloor;
  const NewtonKrylovSettings settings{kNewtonProbeEv, kNewtonMaxStepInKT * d.kT, kNewtonForcing};
  const NewtonKrylovResult r =
      newtonKrylovStep(newton.pass, newton.point, 2 * count, settings, newton.krylov);
  if (r.outcome != NewtonKrylovOutcome::kDecreased) return false;
  copyVector(count, x, newton.point);
  copyVector(count, carriedLevel(d, holeFirst),
             std::span<const double>(newton.point).subspan(count));
  return true;
}

void reportFailure(double vTarget, Console& console) {
  console << kQuasiFermiFailureText << vTarget;
  console.endLine();
}

}  // namespace

void prepareEfnStep(const Device& d, std::span<const double> e0, DecoupledWork& work, int count) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) {
    work.p[i] = d.nv[i] * std::exp((e0[i] - d.affinity[i] - d.bandGap[i] - d.efp[i]) / kT);
    if (d.dx[i] != 0.0) {
      const double slope = (conductionEdge(d, e0, i + 1) - conductionEdge(d, e0, i)) / kT;
      work.coefficient[i] = q * d.muN[i] * d.nc[i] * kT * bernoulli(slope) / d.dx[i];
    } else {
      work.coefficient[i] = 0.0;
    }
  }
}

void efnResidual(Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                 double snLeft, double snRight) {
  const double kT = d.kT;
  const int last = count - 1;
  const std::vector<double>& C = work.coefficient;
  const std::vector<double>& efn = d.efn;
  for (int i = 0; i < count; ++i) {
    work.n[i] = d.nc[i] * std::exp((efn[i] - e0[i] + d.affinity[i]) / kT);
  }
  for (int i = 0; i < last; ++i) {
    if (d.dx[i] != 0.0) {
      // Scharfetter-Gummel, (q muN kT / dx) [n_(i+1) B(-D) - n_i B(D)] with the left node's Nc.
      d.jn[i] = C[i] * std::exp((efn[i] - conductionEdge(d, e0, i)) / kT) *
                (safeExp((efn[i + 1] - efn[i]) / kT) - 1.0);
    } else if (!joinedConductionBand(d, i)) {
      // Formed with the vacuum level of node i+1, which equals that of node i.
      const EmissionBoundary b = emissionBoundary(d, i);
      d.jn[i] =
          b.prefactor * emissionTerm(d, e0, i + 1, b) * (1.0 - safeExp((efn[i] - efn[i + 1]) / kT));
    }
  }
  d.jn[last] = d.jn[last - 1];
  computeRecombination(d, false, work.n, work.p, count, work.defects);

  std::vector<double>& F = work.residual;
  // The contact rows: the current of the adjacent interval less the surface current balances
  // the net recombination of the contact node's half box.
  F[0] = d.jn[0] - q * snLeft * (work.n[0] - d.nLeft) -
         q * (d.recombination[0] - d.generation[0]) * d.dx[0] / 2.0;
  for (int i = 1; i < last; ++i) {
    if (d.dx[i] == 0.0 && joinedConductionBand(d, i)) {
      // (1/q) dJn/dx = R - G over the left half box gives the current through the boundary.
      d.jn[i] = d.jn[i - 1] + q * (d.recombination[i] - d.generation[i]) * d.dx[i - 1] / 2.0;
      F[i] = efn[i] - efn[i + 1];
    } else if (d.dx[i - 1] == 0.0 && joinedConductionBand(d, i - 1)) {
      const InterfaceBox box = interfaceBox(d.dx[i - 2], d.dx[i]);
      F[i] = 2.0 * (d.jn[i] - d.jn[i - 2]) / (d.dx[i - 2] + d.dx[i]) -
             q * (box.before * (d.recombination[i - 1] - d.generation[i - 1]) +
                  box.after * (d.recombination[i] - d.generation[i]));
    } else {
      F[i] = 2.0 * (d.jn[i] - d.jn[i - 1]) / (d.dx[i - 1] + d.dx[i]) - q * d.recombination[i] +
             q * d.generation[i];
    }
  }
  F[last] = d.jn[last - 1] + q * snRight * (work.n[last] - d.nRight) +
            q * (d.recombination[last] - d.generation[last]) * d.dx[last - 1] / 2.0;
}

void efnJacobian(const Device& d, std::span<const double> e0, DecoupledWork& work, int count,
                 double snLeft, double snRight) {
  const double kT = d.kT;
  const int last = count - 1;
  const std::vector<double>& C = work.coefficient;
  const std::vector<double>& efn = d.efn;
  std::vector<double>& M = work.band;
  // d/dEfn_k of C_i exp((Efn_k - Ec_i)/kT): the Scharfetter-Gummel terms of node k over
  // interval i.
  auto flow = [&](int i, int k) {
    return C[i] * std::exp((efn[k] - conductionEdge(d, e0, i)) / kT) / kT;
  };
  auto emission = [&](const EmissionBoundary& b, int k) {
    return b.prefactor * emissionTerm(d, e0, k, b) / kT;
  };

  M[bandIndex(0, 0)] =
      -(flow(0, 0) + q * snLeft * work.n[0] / kT) - q * d.dRecombination[0] * d.dx[0] / 2.0;
  M[bandIndex(0, 1)] = flow(0, 1);
  for (int i = 1; i < last; ++i) {
    if (d.dx[i] == 0.0 && joinedConductionBand(d, i)) {
      M[bandIndex(i, i)] = 1.0;
      M[bandIndex(i, i + 1)] = -1.0;
      continue;
    }
    if (d.dx[i - 1] == 0.0 && joinedConductionBand(d, i - 1)) {
      // One box over both nodes of the boundary: currents of intervals i-2 and i.
      const double g = 2.0 / (d.dx[i - 2] + d.dx[i]);
      const InterfaceBox box = interfaceBox(d.dx[i - 2], d.dx[i]);
      M[bandIndex(i, i - 2)] = g * flow(i - 2, i - 2);
      M[bandIndex(i, i - 1)] = -g * flow(i - 2, i - 1) - q * box.before * d.dRecombination[i - 1];
      M[bandIndex(i, i)] = -g * flow(i, i) - q * box.after * d.dRecombination[i];
      M[bandIndex(i, i + 1)] = g * flow(i, i + 1);
      continue;
    }
    const double g = 2.0 / (d.dx[i - 1] + d.dx[i]);
    double diagonal = -q * d.dRecombination[i];
    if (d.dx[i - 1] != 0.0) {
      M[bandIndex(i, i - 1)] = g * flow(i - 1, i - 1);
      diagonal -= g * flow(i - 1, i);
    } else {
      // Node i starts a layer: the current into it is the emission from node i-1.
      const EmissionBoundary b = emissionBoundary(d, i - 1);
      M[bandIndex(i, i - 1)] = g * emission(b, i - 1);
      diagonal -= g * emission(b, i);
    }
    if (d.dx[i] != 0.0) {
      M[bandIndex(i, i + 1)] = g * flow(i, i + 1);
      diagonal -= g * flow(i, i);
    } else {
      // Node i ends a layer: the current out of it is the emission to node i+1.
      const EmissionBoundary b = emissionBoundary(d, i);
      M[bandIndex(i, i + 1)] = g * emission(b, i + 1);
      diagonal -= g * emission(b, i);
    }
    M[bandIndex(i, i)] = diagonal;
  }
  M[bandIndex(last, last - 1)] = -flow(last - 1, last - 1);
  M[bandIndex(last, last)] = flow(last - 1, last) + q * snRight * work.n[last] / kT +
                             q * d.dRecombination[last] * d.dx[last - 1] / 2.0;
}

ElectronStepOutcome solveElectronQuasiFermi(Device& d, std::span<const double> e0,
                                            DecoupledWork& work, int count, double snLeft,
                                            double snRight, StepStop stop, Console& console) {
  const double kT = d.kT;
  prepareEfnStep(d, e0, work, count);
  std::fill(work.band.begin(), work.band.end(), 0.0);
  if (d.limits.tolerance >= kSkipTolerance) return ElectronStepOutcome::kConverged;
  const double limit = kT > kWarmThermalEnergyEv ? kWarmStepLimitInKT * kT : d.limits.stepLimit;
  bool withinTolerance = false;
  double previousChange = 0.0;
  for (int iterations = 1;; ++iterations) {
    copyVector(count, work.previous, d.efn);
    efnResidual(d, e0, work, count, snLeft, snRight);
    efnJacobian(d, e0, work, count, snLeft, snRight);
    solveBandLU(count, work.band, work.residual, work.factors, work.update);
    clampMagnitude(limit, count, work.update);
    for (int i = 0; i < count; ++i) d.efn[i] = work.previous[i] - work.update[i];
    // A non-finite level is never a converged one.
    if (!allFinite(d.efn, count)) return ElectronStepOutcome::kNonFinite;
    // Polished as the hole step (decoupled.h): within the tolerance, on to the rounding of Efn.
    const double change = maxAbsDiff(count, d.efn, work.previous);
    if (stop == StepStop::kChangeWithinTolerance) {
      if (static_cast<double>(iterations) > d.limits.maxIterations) {
        console << kElectronStepLimitText;
        console.endLine();
        return ElectronStepOutcome::kIterationLimit;
      }
      if (!(change > d.limits.tolerance)) return ElectronStepOutcome::kConverged;
      continue;
    }
    if (!(change > d.limits.tolerance) || withinTolerance) {
      if (polishingEnds(change, previousChange, withinTolerance)) {
        return ElectronStepOutcome::kConverged;
      }
      withinTolerance = true;
    }
    if (static_cast<double>(iterations) > d.limits.maxIterations) {
      if (withinTolerance) return ElectronStepOutcome::kConverged;
      console << kElectronStepLimitText;
      console.endLine();
      return ElectronStepOutcome::kIterationLimit;
    }
    previousChange = change;
  }
}

std::optional<Profile> solveQuasiFermi(Device& d, int count, double vPrevious, double vTarget,
                                       const ContactVelocities& contacts, bool tunnelling,
                                       Console& console) {
  const double kT = d.kT;
  if (!tunnelling) {
    std::fill(d.tunnelFactorN.begin(), d.tunnelFactorN.end(), 0.0);
    std::fill(d.tunnelFactorP.begin(), d.tunnelFactorP.end(), 0.0);
  }
  DecoupledWork work(count);
  prepareDefectStateTable(work.defects, *d.layers, kT, buildLayerStates);
  applyVoltageStep(d, count, vTarget - vPrevious);
  std::vector<double> previous(d.vacuumLevel.begin(), d.vacuumLevel.begin() + count);
  std::vector<double> e0(count);
  OuterFloorWork floorWork(count);

  if (d.limits.tolerance < kSkipTolerance) {
    constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
    constexpr double kInfinity = std::numeric_limits<double>::infinity();
    bool holeFirst = true;
    bool settling = false;  // the last pass changed the vacuum level by at most the tolerance
    double lastChange = kInfinity;
    // Terminal current of the last settling pass and its change over that pass (A/cm^2).
    double lastCurrent = kNaN;
    double lastCurrentChange = kInfinity;
    AndersonHistory anderson(count);
    // The start whose pass changed the vacuum level least, where Newton-Krylov starts from.
    std::vector<double> best(count);
    double bestChange = kInfinity;
    std::optional<OuterNewton> newton;
    int newtonEnd = 0;
    for (int counter = 1;; ++counter) {
      copyVector(count, e0, previous);
      // Once the vacuum level has settled, the continuity steps go on to the rounding of their
      // levels, on which the majority currents depend.
      const StepStop stop = settling ? StepStop::kPolished : StepStop::kChangeWithinTolerance;
      const bool stepsConverged =
          continuitySteps(d, e0, work, count, contacts, stop, holeFirst, console);
      if (!solvePoissonStep(d, e0, work, count)) return std::nullopt;
      if (!allFinite(e0, count) || !allFinite(d.efn, count) || !allFinite(d.efp, count)) {
        reportFailure(vTarget, console);
        return std::nullopt;
      }
      if (tunnelling) computeTunnelFactors(d, e0);
      const double change = maxAbsDiff(count, previous, e0);
      const double changeContraction = change / lastChange;
      lastChange = change;
      if (!newton && stepsConverged && change < bestChange) {
        bestChange = change;
        copyVector(count, best, previous);
      }
      // A hole step at its round-off floor: the vacuum level and the current are settled within
      // their own floors (OuterFloor), where they are above the tolerance's.
      const OuterFloor floor = work.holeStepAtFloor
                                   ? outerRoundOffFloor(d, e0, work, count, contacts, floorWork)
                                   : OuterFloor{0.0, 0.0};
      settling =
          !(change > std::max(d.limits.tolerance, kHoleRoundOffUpdateRatio * floor.vacuumLevel));
      // The next pass starts from this one's result, or, once plain passes have not settled the
      // point, from the accelerated start (a pass whose continuity steps failed restarts it).
      // Once Newton-Krylov has taken over, from the Newton point of this pass's start.
      const auto advance = [&] {
        if (newton) return outerNewtonStep(*newton, d, previous, work, count, holeFirst);
        if (stepsConverged && counter >= kPlainPasses) {
          andersonNext(anderson, previous, e0, previous, count);
        } else {
          anderson.restart();
          copyVector(count, previous, e0);
        }
        return true;
      };
      if (!newton && static_cast<double>(counter) > d.limits.maxIterations &&
          bestChange < kInfinity) {
        newton.emplace(count);
        prepareOuterNewton(*newton, d, work, count, contacts, holeFirst, tunnelling, console);
        newtonEnd = counter + kNewtonSteps;
        copyVector(count, previous, best);
        settling = false;
        lastChange = kInfinity;
        lastCurrent = kNaN;
        lastCurrentChange = kInfinity;
        continue;
      }
      if (static_cast<double>(counter) > d.limits.maxIterations &&
          (!newton || counter > newtonEnd)) {
        reportFailure(vTarget, console);
        return std::nullopt;
      }
      if (!settling || !stepsConverged) {
        lastCurrent = kNaN;
        lastCurrentChange = kInfinity;
        if (!advance()) {
          reportFailure(vTarget, console);
          return std::nullopt;
        }
        continue;
      }
      // The terminal current at the new vacuum level, and the error that remains in it: while
      // the iteration contracts by a factor r per pass (the larger of what the last two changes
      // of the current and of the vacuum level show), the current is |change| / (1 - r) from
      // its limit. A change within the rounding of the current ends the iteration whatever r.
      const TerminalCurrent current = evaluateTerminalCurrent(d, e0, work, count, contacts);
      const double currentChange = std::fabs(current.value - lastCurrent);
      double contraction = changeContraction;
      if (currentChange / lastCurrentChange > contraction) {
        contraction = currentChange / lastCurrentChange;
      }
      const double remaining = contraction < 1.0 ? currentChange / (1.0 - contraction) : kInfinity;
      const double allowed =
          kCurrentShareOfTolerance * d.limits.tolerance / kT * std::fabs(current.value);
      const bool currentSettled = currentChange <= kRoundoffMultiple * current.roundoff ||
                                  remaining <= allowed ||
                                  currentChange <= kHoleRoundOffUpdateRatio * floor.current;
      lastCurrent = current.value;
      lastCurrentChange = currentChange;
      // Settled only when the vacuum level has stopped moving, both carrier levels of this pass
      // are polished solutions of their equations, and the current has reached its limit.
      if (stop == StepStop::kPolished && currentSettled) {
        // At the hole step's floor, only a state that carries one current through every interval.
        if (!work.holeStepAtFloor || conservesCurrent(d, work, count, current.value, allowed)) {
          copyVector(count, previous, e0);
          break;
        }
        // Not a solution: the next hole step iterates from its first update on.
        work.holeStepAtFloor = false;
      }
      if (!advance()) {
        reportFailure(vTarget, console);
        return std::nullopt;
      }
    }
  }

  copyVector(count, d.vacuumLevel, previous);
  evaluateState(d, previous, work, count, contacts);
  copyVector(count, d.refVacuumLevel, d.vacuumLevel);
  copyVector(count, d.refEfn, d.efn);
  copyVector(count, d.refEfp, d.efp);
  return snapshotProfile(d, count, vTarget);
}

}  // namespace pvstack
