// SPDX-License-Identifier: MIT
// Coupled residual and Jacobian.
//
// Layout: node vector (E0, Efn, Efp) at [3i, 3i+3); block rows (Poisson, electrons, holes)
// and columns (E0, Efn, Efp), 3x3 row-major at [9i, 9i+9) for L_i, D_i, U_i. Interval values
// are stored at their left node; the shared-node mesh has dx > 0 on every interval.
//
//   n = Nc exp((Efn - Ec)/kT),  p = Nv exp((Ev - Efp)/kT)          (guarded exponentials)
//   Jn_i = Cn_i u_i (exp((Efn_(i+1) - Efn_i)/kT) - 1),  u_i = exp((Efn_i - Ec_i)/kT)
//   Jp_i = Cp_i v_i (exp((Efp_i - Efp_(i+1))/kT) - 1),  v_i = exp((Ev_i - Efp_i)/kT)
// with the Scharfetter-Gummel coefficients
//   Cn_i =  q <mu_n> sqrt(Nc_i Nc_(i+1)) kT/h_i B((Ec_(i+1) - Ec_i)/kT)
//   Cp_i = -q <mu_p> sqrt(Nv_i Nv_(i+1)) kT/h_i B((Ev_i - Ev_(i+1))/kT).
#include "solvers/coupled/assembly.h"

#include <cassert>
#include <cmath>
#include <utility>

#include "numerics/bernoulli.h"
#include "numerics/physical_constants.h"
#include "solvers/coupled/trap_terms.h"

namespace pvstack {
namespace {

constexpr double q = kElementaryChargeC;

double e0At(std::span<const double> x, int i) { return x[3 * i]; }
double efnAt(std::span<const double> x, int i) { return x[3 * i + 1]; }
double efpAt(std::span<const double> x, int i) { return x[3 * i + 2]; }
double ecAt(const Device& d, std::span<const double> x, int i) { return e0At(x, i) - d.affinity[i]; }
double evAt(const Device& d, std::span<const double> x, int i) {
  return ecAt(d, x, i) - d.bandGap[i];
}

// Box-method coupling of node i to its neighbours (harmonic-mean permittivity) and the
// width factor s = 2/(h_(i-1) + h_i) of the continuity equations.
struct BoxCoefficients {
  double left;
  double right;
  double width;
};

BoxCoefficients boxCoefficients(const AssemblyWork& w, int i) {
  return BoxCoefficients{w.boxLeft[i], w.boxRight[i], w.boxWidth[i]};
}

// u_i e^(b) with u_i = e^a may be formed as the product of the two cached factors while no
// factor was capped and the sum stays below the cap's threshold; else it is the guarded
// exponential of the combined exponent itself.
bool productIsPlain(double a, double b) {
  constexpr double kProductLimit = 700.0;
  return a <= kProductLimit && b <= kProductLimit && a + b <= kProductLimit;
}

CurrentSlopes currentSlopes(const Device& d, std::span<const double> x,
                            std::span<const double> cn, std::span<const double> cp,
                            const AssemblyWork& w, int i) {
  const double kT = d.kT;
  const double beta = 1 / kT;
  const double gn = w.gn[i];
  const double gp = w.gp[i];
  const double u = w.u[i];
  const double v = w.v[i];
  // u_i exp((Efn_(i+1) - Efn_i)/kT) and v_i exp((Efp_i - Efp_(i+1))/kT), each equal to one
  // guarded exponential of the combined exponent.
  const double uNext =
      w.productN[i] != 0 ? u * w.en[i] : safeExp((efnAt(x, i + 1) - ecAt(d, x, i)) / kT);
  const double vNext =
      w.productP[i] != 0 ? v * w.ep[i] : safeExp((evAt(d, x, i) - efpAt(x, i + 1)) / kT);
  const double jn = d.jn[i];
  const double jp = d.jp[i];
  return CurrentSlopes{-(beta + gn) * jn, gn * jn,          -beta * cn[i] * u, beta * cn[i] * uNext,
                       -gp * jp,          (beta + gp) * jp, beta * cp[i] * v,  -beta * cp[i] * vNext};
}

// d Jn_(i-1)/d Efn_i and d Jp_(i-1)/d Efp_i formed from node i's own exponentials and the plain
// band-edge factors of interval i-1.
double leftElectronSlopeAtNode(const Device& d, std::span<const double> cn, const AssemblyWork& w,
                               int i) {
  return 1 / d.kT * cn[i - 1] * (w.u[i] * w.edgeN[i - 1]);
}

double leftHoleSlopeAtNode(const Device& d, std::span<const double> cp, const AssemblyWork& w,
                           int i) {
  return -(1 / d.kT) * cp[i - 1] * (w.v[i] * w.edgeP[i - 1]);
}

// The trapped-charge combination Q = donorLike - acceptorLike + pt - nt, differentiated.
double chargeSlopeLocal(const Device& d, int i, int unknown) {
  const auto& c = d.chargeDerivLocal;
  return c[3 * kChargeGroupDonorLike + unknown][i] - c[3 * kChargeGroupAcceptorLike + unknown][i] +
         c[3 * kChargeGroupPt + unknown][i] - c[3 * kChargeGroupNt + unknown][i];
}

double chargeSlopeNeighbour(const std::array<std::vector<double>, 4>& c, int i) {
  return c[kChargeGroupDonorLike][i] - c[kChargeGroupAcceptorLike][i] + c[kChargeGroupPt][i] -
         c[kChargeGroupNt][i];
}

// Entry (row, column) of block b.
double& at(std::span<double> blocks, int node, int row, int column) {
  return blocks[9 * node + 3 * row + column];
}

void clearBlock(std::span<double> blocks, int node) {
  for (int k = 0; k < 9; ++k) blocks[9 * node + k] = 0.0;
}

}  // namespace

CurrentSlopes intervalCurrentSlopes(const Device& d, std::span<const double> iterate,
                                    std::span<const double> cn, std::span<const double> cp,
                                    const AssemblyWork& w, int i) {
  return currentSlopes(d, iterate, cn, cp, w, i);
}

void assembleResidual(Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s) {
  DefectStateTable defects;
  assembleResidual(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects);
}

void assembleResidual(Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s, DefectStateTable& defects) {
  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  assembleResidual(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects, w);
}

AssemblyWork::AssemblyWork(int n)
    : u(n), v(n), bn(n), bp(n), en(n), ep(n), edgeN(n), edgeP(n), gn(n), gp(n), productN(n), productP(n),
      scaleN(n), scaleP(n), boxLeft(n), boxRight(n), boxWidth(n) {}

void formMeshFactors(const Device& d, int count, AssemblyWork& w) {
  const double kT = d.kT;
  for (int i = 0; i + 1 < count; ++i) {
    const double h = d.dx[i];
    w.scaleN[i] = q * (d.muN[i] + d.muN[i + 1]) / 2 * std::sqrt(d.nc[i] * d.nc[i + 1]) * kT / h;
    w.scaleP[i] = -q * (d.muP[i] + d.muP[i + 1]) / 2 * std::sqrt(d.nv[i] * d.nv[i + 1]) * kT / h;
  }
  for (int i = 1; i + 1 < count; ++i) {
    const double hl = d.dx[i - 1];
    const double hr = d.dx[i];
    w.boxLeft[i] = 4 * kVacuumPermittivityFPerCm * d.epsR[i - 1] * d.epsR[i] /
                   (d.epsR[i - 1] + d.epsR[i]) / hl / (hl + hr);
    w.boxRight[i] = 4 * kVacuumPermittivityFPerCm * d.epsR[i] * d.epsR[i + 1] /
                    (d.epsR[i] + d.epsR[i + 1]) / hr / (hl + hr);
    w.boxWidth[i] = 2 / (hl + hr);
  }
  w.meshFactorsFormed = true;
}

void formExponentials(const Device& d, std::span<const double> x, int count, AssemblyWork& w) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) {
    const double a = (efnAt(x, i) - ecAt(d, x, i)) / kT;
    const double c = (evAt(d, x, i) - efpAt(x, i)) / kT;
    w.u[i] = safeExp(a);
    w.v[i] = safeExp(c);
    if (i == count - 1) break;
    const double xn = (ecAt(d, x, i + 1) - ecAt(d, x, i)) / kT;
    const double xp = (evAt(d, x, i) - evAt(d, x, i + 1)) / kT;
    // G_n at (Ec_(i+1) - Ec_i), G_p at (Ev_(i+1) - Ev_i), the opposite of the hole argument.
    const IntervalBernoulli b = evaluateIntervalBernoulli(kT, xn, xp);
    w.bn[i] = b.bn;
    w.bp[i] = b.bp;
    w.edgeN[i] = b.expN;
    w.edgeP[i] = b.expP;
    w.gn[i] = b.gn;
    w.gp[i] = b.gp;
    const double stepN = (efnAt(x, i + 1) - efnAt(x, i)) / kT;
    const double stepP = (efpAt(x, i) - efpAt(x, i + 1)) / kT;
    w.en[i] = safeExp(stepN);
    w.ep[i] = safeExp(stepP);
    w.productN[i] = productIsPlain(a, stepN);
    w.productP[i] = productIsPlain(c, stepP);
  }
}

void assembleResidual(Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                      AssemblyWork& w, TermSlopes slopes) {
  assert(w.meshFactorsFormed);
  const double kT = d.kT;
  const int last = count - 1;
  formExponentials(d, x, count, w);
  for (int i = 0; i < count; ++i) {
    d.n[i] = d.nc[i] * w.u[i];
    d.p[i] = d.nv[i] * w.v[i];
  }
  for (int i = 1; i < last; ++i) d.field[i] = (e0At(x, i + 1) - e0At(x, i - 1)) / (d.dx[i - 1] + d.dx[i]);
  d.field[0] = d.field[1];
  d.field[last] = d.field[last - 1];
  computeCoupledTrapTerms(d, x, d.n, d.p, count, fieldTermsOff, kT, defects, slopes);

  for (int i = 0; i < last; ++i) {
    cn[i] = w.scaleN[i] * w.bn[i];
    cp[i] = w.scaleP[i] * w.bp[i];
    d.jn[i] = cn[i] * w.u[i] * (w.en[i] - 1);
    d.jp[i] = cp[i] * w.v[i] * (w.ep[i] - 1);
  }
  cn[last] = cn[last - 1];
  cp[last] = cp[last - 1];
  d.jn[last] = d.jn[last - 1];
  d.jp[last] = d.jp[last - 1];

  const double h0 = d.dx[0];
  residual[0] = e0At(x, 0) - (d.refVacuumLevel[0] - deltaV);
  residual[1] = (d.jn[0] - q * s.snLeft * (d.n[0] - d.nLeft)) / h0;
  residual[2] = (d.jp[0] + q * s.spLeft * (d.p[0] - d.pLeft)) / h0;
  for (int i = 1; i < last; ++i) {
    const BoxCoefficients b = boxCoefficients(w, i);
    const double charge = d.donorDensity[i] - d.n[i] + d.p[i] - d.acceptorDensity[i] + d.pt[i] - d.nt[i];
    residual[3 * i] = b.left * e0At(x, i - 1) - (b.left + b.right) * e0At(x, i) +
                      b.right * e0At(x, i + 1) - q * charge;
    residual[3 * i + 1] =
        b.width * (d.jn[i] - d.jn[i - 1]) - q * d.recombination[i] + q * d.generation[i];
    residual[3 * i + 2] =
        b.width * (d.jp[i] - d.jp[i - 1]) + q * d.recombination[i] - q * d.generation[i];
  }
  const double hl = d.dx[last - 1];
  residual[3 * last] = e0At(x, last) - d.refVacuumLevel[last];
  residual[3 * last + 1] = (d.jn[last - 1] + q * s.snRight * (d.n[last] - d.nRight)) / hl;
  residual[3 * last + 2] = (d.jp[last - 1] - q * s.spRight * (d.p[last] - d.pRight)) / hl;
}

void assembleJacobian(Device& d, std::span<const double> x, int count,
                      std::span<const double> cn, std::span<const double> cp,
                      std::span<double> lower, std::span<double> diagonal,
                      std::span<double> upper, const ContactVelocities& s) {
  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  formExponentials(d, x, count, w);
  assembleJacobian(d, x, count, cn, cp, lower, diagonal, upper, s, w);
}

void assembleJacobian(Device& d, std::span<const double> x, int count,
                      std::span<const double> cn, std::span<const double> cp,
                      std::span<double> lower, std::span<double> diagonal,
                      std::span<double> upper, const ContactVelocities& s, const AssemblyWork& w) {
  assert(w.meshFactorsFormed);
  const double kT = d.kT;
  const double beta = 1 / kT;
  const int last = count - 1;
  const auto& rl = d.recDerivLocal;
  // n_i = Nc_i u_i and p_i = Nv_i v_i, the same products as the densities of the residual.
  const auto density = [&](int i) { return std::pair{d.nc[i] * w.u[i], d.nv[i] * w.v[i]}; };

  // Contact at x = 0.
  clearBlock(diagonal, 0);
  clearBlock(upper, 0);
  {
    const CurrentSlopes j = currentSlopes(d, x, cn, cp, w, 0);
    const double h = d.dx[0];
    const auto [n, p] = density(0);
    at(diagonal, 0, 0, 0) = 1.0;
    at(diagonal, 0, 1, 0) = (j.nE0Left + q * s.snLeft * beta * n) / h;
    at(diagonal, 0, 1, 1) = (j.nEfnLeft - q * s.snLeft * beta * n) / h;
    at(diagonal, 0, 2, 0) = (j.pE0Left + q * s.spLeft * beta * p) / h;
    at(diagonal, 0, 2, 2) = (j.pEfpLeft - q * s.spLeft * beta * p) / h;
    at(upper, 0, 1, 0) = j.nE0Right / h;
    at(upper, 0, 1, 1) = j.nEfnRight / h;
    at(upper, 0, 2, 0) = j.pE0Right / h;
    at(upper, 0, 2, 2) = j.pEfpRight / h;
  }

  CurrentSlopes leftInterval = currentSlopes(d, x, cn, cp, w, 0);
  for (int i = 1; i < last; ++i) {
    const CurrentSlopes right = currentSlopes(d, x, cn, cp, w, i);
    const CurrentSlopes& left = leftInterval;
    const BoxCoefficients b = boxCoefficients(w, i);
    const double wd = b.width;
    const auto [n, p] = density(i);
    const double leftNEfn = leftElectronSlopeAtNode(d, cn, w, i);
    const double leftPEfp = leftHoleSlopeAtNode(d, cp, w, i);
    clearBlock(lower, i);
    clearBlock(diagonal, i);
    clearBlock(upper, i);

    // Poisson.
    at(lower, i, 0, 0) = b.left - q * chargeSlopeNeighbour(d.chargeDerivPrev, i);
    at(diagonal, i, 0, 0) =
        -b.left - b.right - q * (beta * n + beta * p + chargeSlopeLocal(d, i, kUnknownE0));
    at(diagonal, i, 0, 1) = -q * (-beta * n + chargeSlopeLocal(d, i, kUnknownEfn));
    at(diagonal, i, 0, 2) = -q * (-beta * p + chargeSlopeLocal(d, i, kUnknownEfp));
    at(upper, i, 0, 0) = b.right - q * chargeSlopeNeighbour(d.chargeDerivNext, i);

    // Electron continuity.
    at(lower, i, 1, 0) = -wd * left.nE0Left - q * d.recDerivPrev[i];
    at(lower, i, 1, 1) = -wd * left.nEfnLeft;
    at(diagonal, i, 1, 0) = wd * (right.nE0Left - left.nE0Right) - q * rl[kUnknownE0][i];
    at(diagonal, i, 1, 1) = wd * (right.nEfnLeft - leftNEfn) - q * rl[kUnknownEfn][i];
    at(diagonal, i, 1, 2) = -q * rl[kUnknownEfp][i];
    at(upper, i, 1, 0) = wd * right.nE0Right - q * d.recDerivNext[i];
    at(upper, i, 1, 1) = wd * right.nEfnRight;

    // Hole continuity.
    at(lower, i, 2, 0) = -wd * left.pE0Left + q * d.recDerivPrev[i];
    at(lower, i, 2, 2) = -wd * left.pEfpLeft;
    at(diagonal, i, 2, 0) = wd * (right.pE0Left - left.pE0Right) + q * rl[kUnknownE0][i];
    at(diagonal, i, 2, 1) = q * rl[kUnknownEfn][i];
    at(diagonal, i, 2, 2) = wd * (right.pEfpLeft - leftPEfp) + q * rl[kUnknownEfp][i];
    at(upper, i, 2, 0) = wd * right.pE0Right + q * d.recDerivNext[i];
    at(upper, i, 2, 2) = wd * right.pEfpRight;
    leftInterval = right;
  }

  // Contact at the last node (interval N-2).
  clearBlock(lower, last);
  clearBlock(diagonal, last);
  {
    const CurrentSlopes& j = leftInterval;
    const double h = d.dx[last - 1];
    const auto [n, p] = density(last);
    at(diagonal, last, 0, 0) = 1.0;
    at(lower, last, 1, 0) = j.nE0Left / h;
    at(lower, last, 1, 1) = j.nEfnLeft / h;
    at(lower, last, 2, 0) = j.pE0Left / h;
    at(lower, last, 2, 2) = j.pEfpLeft / h;
    at(diagonal, last, 1, 0) = (j.nE0Right - q * s.snRight * beta * n) / h;
    at(diagonal, last, 1, 1) = (leftElectronSlopeAtNode(d, cn, w, last) + q * s.snRight * beta * n) / h;
    at(diagonal, last, 2, 0) = (j.pE0Right - q * s.spRight * beta * p) / h;
    at(diagonal, last, 2, 2) = (leftHoleSlopeAtNode(d, cp, w, last) + q * s.spRight * beta * p) / h;
  }
}

}  // namespace pvstack
