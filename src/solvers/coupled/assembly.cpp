// SPDX-License-Identifier: MIT
// Coupled residual and Jacobian.
//
// Layout (NodeLayout<N>, compiled for N = 3): node vector (E0, Efn, Efp) at [N i, N i + N);
// block rows (Poisson, electrons, holes) and columns (E0, Efn, Efp), N x N row-major at
// [N^2 i, N^2 i + N^2) for L_i, D_i, U_i. Interval values are stored at their left node; the
// shared-node mesh has dx > 0 on every interval. The storage term of each node's box is formed
// beside the residual (storage.h).
//
//   n = Nc exp((Efn - Ec)/kT),  p = Nv exp((Ev - Efp)/kT)          (guarded exponentials)
//   Jn_i = Cn_i u_i (exp((Efn_(i+1) - Efn_i)/kT) - 1),  u_i = exp((Efn_i - Ec_i)/kT)
//   Jp_i = Cp_i v_i (exp((Efp_i - Efp_(i+1))/kT) - 1),  v_i = exp((Ev_i - Efp_i)/kT)
// with the Scharfetter-Gummel coefficients
//   Cn_i =  q <mu_n> sqrt(Nc_i Nc_r) kT/h_i B((Ec_r - Ec_i)/kT)
//   Cp_i = -q <mu_p> sqrt(Nv_i Nv_r) kT/h_i B((Ev_i - Ev_r)/kT),
// where the far end r takes the interval's own layer: node i+1's values, or node i's when node
// i+1 opens the next layer (its Ec_r, Ev_r then are E0_(i+1) less node i's affinity and gap).
// Continuity rows: s_i (J_i - J_(i-1)) -/+ q (R_i - G_i) with s_i = 1/(box width), the contact
// rows with the surface currents in place of the missing interval.
#include "solvers/coupled/assembly.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "numerics/bernoulli.h"
#include "numerics/physical_constants.h"
#include "solvers/coupled/box_terms.h"
#include "solvers/coupled/storage.h"

namespace pvstack {
namespace {

constexpr double q = kElementaryChargeC;

// Node i's unknowns in the iterate (N values per node, NodeLayout<N>).
template <int N>
double e0At(std::span<const double> x, int i) {
  return x[N * i + NodeLayout<N>::kE0];
}
template <int N>
double efnAt(std::span<const double> x, int i) {
  return x[N * i + NodeLayout<N>::kEfn];
}
template <int N>
double efpAt(std::span<const double> x, int i) {
  return x[N * i + NodeLayout<N>::kEfp];
}
template <int N>
double ecAt(const Device& d, std::span<const double> x, int i) {
  return e0At<N>(x, i) - d.affinity[i];
}
template <int N>
double evAt(const Device& d, std::span<const double> x, int i) {
  return ecAt<N>(d, x, i) - d.bandGap[i];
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

template <int N>
CurrentSlopes currentSlopes(const Device& d, std::span<const double> x, std::span<const double> cn,
                            std::span<const double> cp, const AssemblyWork& w, int i) {
  const double kT = d.kT;
  const double beta = 1 / kT;
  const double gn = w.gn[i];
  const double gp = w.gp[i];
  const double u = w.u[i];
  const double v = w.v[i];
  // u_i exp((Efn_(i+1) - Efn_i)/kT) and v_i exp((Efp_i - Efp_(i+1))/kT), each equal to one
  // guarded exponential of the combined exponent.
  const double uNext =
      w.productN[i] != 0 ? u * w.en[i] : safeExp((efnAt<N>(x, i + 1) - ecAt<N>(d, x, i)) / kT);
  const double vNext =
      w.productP[i] != 0 ? v * w.ep[i] : safeExp((evAt<N>(d, x, i) - efpAt<N>(x, i + 1)) / kT);
  const double jn = d.jn[i];
  const double jp = d.jp[i];
  return CurrentSlopes{
      -(beta + gn) * jn, gn * jn,          -beta * cn[i] * u, beta * cn[i] * uNext,
      -gp * jp,          (beta + gp) * jp, beta * cp[i] * v,  -beta * cp[i] * vNext};
}

// d Jn_(i-1)/d Efn_i and d Jp_(i-1)/d Efp_i formed from node i's own exponentials and the plain
// band-edge factors of interval i-1.
// At a layer boundary node the left interval sees the node in the previous layer's material.
template <int N>
double leftElectronSlopeAtNode(const Device& d, std::span<const double> x,
                               std::span<const double> cn, const AssemblyWork& w, int i) {
  const double u = w.opensLayer[i] == 0
                       ? w.u[i]
                       : safeExp((efnAt<N>(x, i) - (e0At<N>(x, i) - d.affinity[i - 1])) / d.kT);
  return 1 / d.kT * cn[i - 1] * (u * w.edgeN[i - 1]);
}

template <int N>
double leftHoleSlopeAtNode(const Device& d, std::span<const double> x, std::span<const double> cp,
                           const AssemblyWork& w, int i) {
  const double v =
      w.opensLayer[i] == 0
          ? w.v[i]
          : safeExp((e0At<N>(x, i) - d.affinity[i - 1] - d.bandGap[i - 1] - efpAt<N>(x, i)) / d.kT);
  return -(1 / d.kT) * cp[i - 1] * (v * w.edgeP[i - 1]);
}

// Fills the exponentials of w and the interval coefficients cn_i = scaleN_i B_n, cp_i = scaleP_i
// B_p for the iterate (nodes 0..count-1, intervals 0..count-2).
template <int N>
void formExponentials(const Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, AssemblyWork& w) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) {
    const double a = (efnAt<N>(x, i) - ecAt<N>(d, x, i)) / kT;
    const double c = (evAt<N>(d, x, i) - efpAt<N>(x, i)) / kT;
    w.u[i] = safeExp(a);
    w.v[i] = safeExp(c);
    if (i == count - 1) break;
    // Both ends of interval i in its own layer's material (node r's values at node i+1).
    const int r = w.intervalEnd[i];
    const double ecEnd = e0At<N>(x, i + 1) - d.affinity[r];
    const double evEnd = ecEnd - d.bandGap[r];
    const double xn = (ecEnd - ecAt<N>(d, x, i)) / kT;
    const double xp = (evAt<N>(d, x, i) - evEnd) / kT;
    // G_n at (Ec_(i+1) - Ec_i), G_p at (Ev_(i+1) - Ev_i), the opposite of the hole argument.
    const IntervalBernoulli b = evaluateIntervalBernoulli(kT, xn, xp);
    cn[i] = w.scaleN[i] * b.bn;
    cp[i] = w.scaleP[i] * b.bp;
    w.edgeN[i] = b.expN;
    w.edgeP[i] = b.expP;
    w.gn[i] = b.gn;
    w.gp[i] = b.gp;
    const double stepN = (efnAt<N>(x, i + 1) - efnAt<N>(x, i)) / kT;
    const double stepP = (efpAt<N>(x, i) - efpAt<N>(x, i + 1)) / kT;
    w.en[i] = safeExp(stepN);
    w.ep[i] = safeExp(stepP);
    w.productN[i] = productIsPlain(a, stepN);
    w.productP[i] = productIsPlain(c, stepP);
  }
}

// One block row of the Jacobian: the blocks L_i, D_i, U_i of node i (rows Poisson, electrons,
// holes; columns E0, Efn, Efp), zero where nothing couples.
template <int N>
struct BlockRow {
  std::array<double, NodeLayout<N>::kBlock> lower{};
  std::array<double, NodeLayout<N>::kBlock> diagonal{};
  std::array<double, NodeLayout<N>::kBlock> upper{};
};

// The number of rows of a square block of kEntries entries.
template <std::size_t kEntries>
constexpr int blockSide() {
  int side = 1;
  while (static_cast<std::size_t>(side * side) < kEntries) ++side;
  return side;
}

// Entry (row, column) of a block.
template <std::size_t kEntries>
double& at(std::array<double, kEntries>& block, int row, int column) {
  constexpr int side = blockSide<kEntries>();
  static_assert(static_cast<std::size_t>(side * side) == kEntries);
  return block[side * row + column];
}

// Continuity rows, every one the flux balance of its node's box per unit volume:
//   s (Jn_right - Jn_left) - q R + q G = 0,   s (Jp_right - Jp_left) + q R - q G = 0,
// s = 1/(box width). A contact's box is the half box on the device side of it, its outer current
// the surface recombination current: Jn = q Sn (n - n_eq), Jp = -q Sp (p - p_eq) at x = 0 and
// Jn = -q Sn (n - n_eq), Jp = q Sp (p - p_eq) at the last node (the carriers in excess of
// equilibrium leave).

// The recombination slopes of node i's rows: -q dR (electrons), +q dR (holes).
template <int N>
void addRateSlopes(BlockRow<N>& r, const NodeTrapTerms& t);

// The contact at x = 0: E0 carries the applied voltage. j holds the slopes of interval 0.
template <int N>
BlockRow<N> frontContactRow(const Device& d, const AssemblyWork& w, const CurrentSlopes& j,
                            const ContactVelocities& s, const NodeTrapTerms& t) {
  const double beta = 1 / d.kT;
  const double wd = w.boxWidth[0];
  // n_0 = Nc_0 u_0 and p_0 = Nv_0 v_0, the same products as the densities of the residual.
  const double n = d.nc[0] * w.u[0];
  const double p = d.nv[0] * w.v[0];
  BlockRow<N> r;
  at(r.diagonal, 0, 0) = 1.0;
  at(r.diagonal, 1, 0) = wd * (j.nE0Left + q * s.snLeft * beta * n);
  at(r.diagonal, 1, 1) = wd * (j.nEfnLeft - q * s.snLeft * beta * n);
  at(r.diagonal, 2, 0) = wd * (j.pE0Left + q * s.spLeft * beta * p);
  at(r.diagonal, 2, 2) = wd * (j.pEfpLeft - q * s.spLeft * beta * p);
  at(r.upper, 1, 0) = wd * j.nE0Right;
  at(r.upper, 1, 1) = wd * j.nEfnRight;
  at(r.upper, 2, 0) = wd * j.pE0Right;
  at(r.upper, 2, 2) = wd * j.pEfpRight;
  addRateSlopes(r, t);
  return r;
}

template <int N>
void addRateSlopes(BlockRow<N>& r, const NodeTrapTerms& t) {
  const auto& rate = t.rate.d;
  for (int row = 1; row <= 2; ++row) {
    const double sign = row == 1 ? -q : q;
    at(r.lower, row, 0) += sign * rate[kPreviousE0];
    at(r.diagonal, row, 0) += sign * rate[kUnknownE0];
    at(r.diagonal, row, 1) += sign * rate[kUnknownEfn];
    at(r.diagonal, row, 2) += sign * rate[kUnknownEfp];
    at(r.upper, row, 0) += sign * rate[kNextE0];
  }
}

// The couplings of a layer boundary node's box terms to its neighbours (its half boxes' centres
// lie inside the intervals on both sides): Poisson's row takes the slopes of the box's free
// carriers c by every unknown of nodes i-1, i, i+1 in place of the node's own n/kT, p/kT, and
// the slopes of the trapped charge by the neighbours' quasi-Fermi levels; the continuity rows
// those of the recombination rate.
template <int N>
void setBoundaryCouplings(BlockRow<N>& r, const BoxCoefficients& b, const NodeTrapTerms& t,
                          const NeighbourLevelSlopes& levels, const BoundaryBoxCarriers& c) {
  // d(p - n)/dX of the box's free carriers, node k = 0, 1, 2 for i-1, i, i+1.
  const auto freeCharge = [&](int k, int u) { return c.dp[k][u] - c.dn[k][u]; };
  at(r.lower, 0, 0) = b.left - q * (freeCharge(0, 0) + trappedChargeSlope(t, kPreviousE0));
  at(r.lower, 0, 1) = -q * (freeCharge(0, 1) + neighbourChargeSlope(levels, kPreviousEfn));
  at(r.lower, 0, 2) = -q * (freeCharge(0, 2) + neighbourChargeSlope(levels, kPreviousEfp));
  at(r.diagonal, 0, 0) =
      -b.left - b.right - q * (freeCharge(1, 0) + trappedChargeSlope(t, kUnknownE0));
  at(r.diagonal, 0, 1) = -q * (freeCharge(1, 1) + trappedChargeSlope(t, kUnknownEfn));
  at(r.diagonal, 0, 2) = -q * (freeCharge(1, 2) + trappedChargeSlope(t, kUnknownEfp));
  at(r.upper, 0, 0) = b.right - q * (freeCharge(2, 0) + trappedChargeSlope(t, kNextE0));
  at(r.upper, 0, 1) = -q * (freeCharge(2, 1) + neighbourChargeSlope(levels, kNextEfn));
  at(r.upper, 0, 2) = -q * (freeCharge(2, 2) + neighbourChargeSlope(levels, kNextEfp));
  for (int row = 1; row <= 2; ++row) {
    const double sign = row == 1 ? -q : q;
    at(r.lower, row, 1) += sign * levels.rate[kPreviousEfn];
    at(r.lower, row, 2) += sign * levels.rate[kPreviousEfp];
    at(r.upper, row, 1) += sign * levels.rate[kNextEfn];
    at(r.upper, row, 2) += sign * levels.rate[kNextEfp];
  }
}

// Interior node i between the intervals i-1 (left) and i (right), with the node's trap terms and
// the free carriers of its box, c (the node's own densities but at a layer boundary, where
// boundary holds their slopes and levels the trap terms' slopes by the neighbours' levels).
template <int N>
BlockRow<N> interiorRow(const Device& d, std::span<const double> x, std::span<const double> cn,
                        std::span<const double> cp, const AssemblyWork& w, int i,
                        const CurrentSlopes& left, const CurrentSlopes& right,
                        const NodeTrapTerms& t, const HalfBoxCarriers& c,
                        const BoundaryBoxCarriers* boundary, const NeighbourLevelSlopes& levels) {
  const double beta = 1 / d.kT;
  const BoxCoefficients b = boxCoefficients(w, i);
  const double wd = b.width;
  const double leftNEfn = leftElectronSlopeAtNode<N>(d, x, cn, w, i);
  const double leftPEfp = leftHoleSlopeAtNode<N>(d, x, cp, w, i);
  BlockRow<N> r;

  // Poisson.
  at(r.lower, 0, 0) = b.left - q * trappedChargeSlope(t, kPreviousE0);
  at(r.diagonal, 0, 0) =
      -b.left - b.right - q * (beta * c.n + beta * c.p + trappedChargeSlope(t, kUnknownE0));
  at(r.diagonal, 0, 1) = -q * (-beta * c.n + trappedChargeSlope(t, kUnknownEfn));
  at(r.diagonal, 0, 2) = -q * (-beta * c.p + trappedChargeSlope(t, kUnknownEfp));
  at(r.upper, 0, 0) = b.right - q * trappedChargeSlope(t, kNextE0);

  // Electron continuity.
  at(r.lower, 1, 0) = -wd * left.nE0Left;
  at(r.lower, 1, 1) = -wd * left.nEfnLeft;
  at(r.diagonal, 1, 0) = wd * (right.nE0Left - left.nE0Right);
  at(r.diagonal, 1, 1) = wd * (right.nEfnLeft - leftNEfn);
  at(r.upper, 1, 0) = wd * right.nE0Right;
  at(r.upper, 1, 1) = wd * right.nEfnRight;

  // Hole continuity.
  at(r.lower, 2, 0) = -wd * left.pE0Left;
  at(r.lower, 2, 2) = -wd * left.pEfpLeft;
  at(r.diagonal, 2, 0) = wd * (right.pE0Left - left.pE0Right);
  at(r.diagonal, 2, 2) = wd * (right.pEfpLeft - leftPEfp);
  at(r.upper, 2, 0) = wd * right.pE0Right;
  at(r.upper, 2, 2) = wd * right.pEfpRight;
  addRateSlopes(r, t);
  if (boundary != nullptr) setBoundaryCouplings(r, b, t, levels, *boundary);
  return r;
}

// The contact at the last node, whose interval N-2 has the slopes j.
template <int N>
BlockRow<N> backContactRow(const Device& d, std::span<const double> x, std::span<const double> cn,
                           std::span<const double> cp, const AssemblyWork& w, int last,
                           const CurrentSlopes& j, const ContactVelocities& s,
                           const NodeTrapTerms& t) {
  const double beta = 1 / d.kT;
  const double wd = w.boxWidth[last];
  const double n = d.nc[last] * w.u[last];
  const double p = d.nv[last] * w.v[last];
  BlockRow<N> r;
  at(r.diagonal, 0, 0) = 1.0;
  at(r.lower, 1, 0) = -wd * j.nE0Left;
  at(r.lower, 1, 1) = -wd * j.nEfnLeft;
  at(r.lower, 2, 0) = -wd * j.pE0Left;
  at(r.lower, 2, 2) = -wd * j.pEfpLeft;
  at(r.diagonal, 1, 0) = wd * (q * s.snRight * beta * n - j.nE0Right);
  at(r.diagonal, 1, 1) =
      -wd * (leftElectronSlopeAtNode<N>(d, x, cn, w, last) + q * s.snRight * beta * n);
  at(r.diagonal, 2, 0) = wd * (q * s.spRight * beta * p - j.pE0Right);
  at(r.diagonal, 2, 2) =
      -wd * (leftHoleSlopeAtNode<N>(d, x, cp, w, last) + q * s.spRight * beta * p);
  addRateSlopes(r, t);
  return r;
}

// What becomes of the rows an assembly forms. Each consumer has kJacobian (whether rows are
// formed at all) and row(i, blocks, residual entries of node i, trap terms of node i), called
// for i = 0..count-1 in order.
template <int N>
struct ResidualOnly {
  static constexpr bool kJacobian = false;
  TermSlopes termSlopes() const { return TermSlopes::kSkipped; }
  void row(int, const BlockRow<N>&, std::span<const double, N>, const NodeTrapTerms&) {}
};

// The rows stored whole; with storage (not null), the storage term's trapped-charge slopes of
// every node beside them.
template <int N>
struct StoredRows {
  static constexpr bool kJacobian = true;
  static constexpr int kBlock = NodeLayout<N>::kBlock;
  std::span<double> lower, diagonal, upper;
  StorageWork<N>* storage;
  TermSlopes slopes;
  TermSlopes termSlopes() const { return slopes; }
  // A layer boundary node's slopes of the trapped charge by the unknowns of nodes i-1 and i+1
  // (its half boxes' points see them).
  void boundary(int i, const NodeTrapTerms& t, const NeighbourLevelSlopes& levels) {
    if (storage != nullptr) storeNeighbourChargeSlopes(*storage, i, t, levels);
  }
  void row(int i, const BlockRow<N>& r, std::span<const double, N>, const NodeTrapTerms& t) {
    const std::size_t at = kBlock * static_cast<std::size_t>(i);
    for (std::size_t k = 0; k < kBlock; ++k) {
      lower[at + k] = r.lower[k];
      diagonal[at + k] = r.diagonal[k];
      upper[at + k] = r.upper[k];
    }
    if (storage != nullptr) storeTrappedChargeSlopes(*storage, i, t);
  }
};

template <int N>
struct EliminatedRows {
  static constexpr bool kJacobian = true;
  BlockElimination<N>& elimination;
  TermSlopes termSlopes() const { return TermSlopes::kFormed; }
  // Stays 0 while every residual entry is finite: x - x is 0 for a finite x and NaN for an
  // infinity or a NaN, and a NaN stays in the sum.
  double nonFiniteProbe = 0.0;
  void row(int i, const BlockRow<N>& r, std::span<const double, N> f, const NodeTrapTerms&) {
    if constexpr (N == 3) {
      nonFiniteProbe += (f[0] - f[0]) + (f[1] - f[1]) + (f[2] - f[2]);
    } else {
      double probe = 0.0;
      for (std::size_t k = 0; k < static_cast<std::size_t>(N); ++k) probe += f[k] - f[k];
      nonFiniteProbe += probe;
    }
    elimination.addRow(i, r.lower, r.diagonal, r.upper, f);
  }
};

// The residual (and, for consumers that take rows, the Jacobian) at the iterate, node by node:
// node i's trap terms are formed where its residual entries and its block row use them.
template <int N, class Rows>
void assemble(Device& d, std::span<const double> x, int count, std::span<double> cn,
              std::span<double> cp, bool fieldTermsOff, std::span<double> residual, double deltaV,
              const ContactVelocities& s, DefectStateTable& defects, AssemblyWork& w, Rows& rows) {
  using L = NodeLayout<N>;
  assert(w.meshFactorsFormed);
  const int last = count - 1;
  formExponentials<N>(d, x, count, cn, cp, w);
  for (int i = 0; i < count; ++i) {
    d.n[i] = d.nc[i] * w.u[i];
    d.p[i] = d.nv[i] * w.v[i];
  }
  for (int i = 1; i < last; ++i)
    d.field[i] = (e0At<N>(x, i + 1) - e0At<N>(x, i - 1)) / (d.dx[i - 1] + d.dx[i]);
  d.field[0] = d.field[1];
  d.field[last] = d.field[last - 1];
  for (int i = 0; i < last; ++i) {
    d.jn[i] = cn[i] * w.u[i] * (w.en[i] - 1);
    d.jp[i] = cp[i] * w.v[i] * (w.ep[i] - 1);
  }
  cn[last] = cn[last - 1];
  cp[last] = cp[last - 1];
  d.jn[last] = d.jn[last - 1];
  d.jp[last] = d.jp[last - 1];

  CoupledTrapTermSweep traps(d, x, d.n, d.p, count, fieldTermsOff, defects, rows.termSlopes(),
                             w.halfBoxes);
  const bool centres = w.halfBoxes == HalfBoxSampling::kCentre;
  const auto entries = [&](int i) {
    return residual.subspan(N * static_cast<std::size_t>(i)).template first<N>();
  };

  const NodeTrapTerms front = traps.at(0);
  const double w0 = w.boxWidth[0];
  residual[L::kE0] = e0At<N>(x, 0) - (d.refVacuumLevel[0] - deltaV);
  residual[L::kEfn] = w0 * (d.jn[0] - q * s.snLeft * (d.n[0] - d.nLeft)) - q * d.recombination[0] +
                      q * d.generation[0];
  residual[L::kEfp] = w0 * (d.jp[0] + q * s.spLeft * (d.p[0] - d.pLeft)) + q * d.recombination[0] -
                      q * d.generation[0];
  CurrentSlopes leftInterval{};
  if constexpr (Rows::kJacobian) {
    leftInterval = currentSlopes<N>(d, x, cn, cp, w, 0);
    rows.row(0, frontContactRow<N>(d, w, leftInterval, s, front), entries(0), front);
  }
  for (int i = 1; i < last; ++i) {
    const NodeTrapTerms t = traps.at(i);
    const BoxCoefficients b = boxCoefficients(w, i);
    const bool boundary = centres && w.opensLayer[i] != 0;
    BoundaryBoxCarriers bc;
    HalfBoxCarriers c{d.n[i], d.p[i]};
    if (boundary) {
      bc = boundaryBoxCarriers(d, x, i);
      c = bc.mean;
    } else if (w.opensLayer[i] != 0) {
      c = boxCarriers(d, x, i, true, HalfBoxSampling::kNode);
    }
    const double charge = d.donorDensity[i] - c.n + c.p - d.acceptorDensity[i] + d.pt[i] - d.nt[i];
    residual[N * i + L::kE0] = b.left * e0At<N>(x, i - 1) - (b.left + b.right) * e0At<N>(x, i) +
                               b.right * e0At<N>(x, i + 1) - q * charge;
    residual[N * i + L::kEfn] =
        b.width * (d.jn[i] - d.jn[i - 1]) - q * d.recombination[i] + q * d.generation[i];
    residual[N * i + L::kEfp] =
        b.width * (d.jp[i] - d.jp[i - 1]) + q * d.recombination[i] - q * d.generation[i];
    if constexpr (Rows::kJacobian) {
      const CurrentSlopes right = currentSlopes<N>(d, x, cn, cp, w, i);
      rows.row(i,
               interiorRow<N>(d, x, cn, cp, w, i, leftInterval, right, t, c,
                              boundary ? &bc : nullptr, traps.neighbourLevelSlopes()),
               entries(i), t);
      if constexpr (std::is_same_v<Rows, StoredRows<N>>) {
        if (boundary) rows.boundary(i, t, traps.neighbourLevelSlopes());
      }
      leftInterval = right;
    }
  }
  const NodeTrapTerms back = traps.at(last);
  const double wl = w.boxWidth[last];
  residual[N * last + L::kE0] = e0At<N>(x, last) - d.refVacuumLevel[last];
  residual[N * last + L::kEfn] = -wl * (d.jn[last - 1] + q * s.snRight * (d.n[last] - d.nRight)) -
                                 q * d.recombination[last] + q * d.generation[last];
  residual[N * last + L::kEfp] = wl * (q * s.spRight * (d.p[last] - d.pRight) - d.jp[last - 1]) +
                                 q * d.recombination[last] - q * d.generation[last];
  if constexpr (Rows::kJacobian) {
    rows.row(last, backContactRow<N>(d, x, cn, cp, w, last, leftInterval, s, back), entries(last),
             back);
  }
}

}  // namespace

template <int N>
CurrentSlopes intervalCurrentSlopes(const Device& d, std::span<const double> iterate,
                                    std::span<const double> cn, std::span<const double> cp,
                                    const AssemblyWork& w, int i) {
  return currentSlopes<N>(d, iterate, cn, cp, w, i);
}

AssemblyWork::AssemblyWork(int n)
    : u(n),
      v(n),
      en(n),
      ep(n),
      edgeN(n),
      edgeP(n),
      gn(n),
      gp(n),
      productN(n),
      productP(n),
      scaleN(n),
      scaleP(n),
      boxLeft(n),
      boxRight(n),
      boxWidth(n),
      opensLayer(n),
      intervalEnd(n) {}

void formMeshFactors(const Device& d, int count, AssemblyWork& w) {
  const double kT = d.kT;
  for (int i = 0; i < count; ++i) w.opensLayer[i] = opensLayer(d, i) ? 1 : 0;
  // Every interval lies in one layer: the one ending on a layer boundary node takes node i's
  // values at both ends.
  for (int i = 0; i + 1 < count; ++i) w.intervalEnd[i] = w.opensLayer[i + 1] != 0 ? i : i + 1;
  for (int i = 0; i + 1 < count; ++i) {
    const double h = d.dx[i];
    const int r = w.intervalEnd[i];
    w.scaleN[i] = q * (d.muN[i] + d.muN[r]) / 2 * std::sqrt(d.nc[i] * d.nc[r]) * kT / h;
    w.scaleP[i] = -q * (d.muP[i] + d.muP[r]) / 2 * std::sqrt(d.nv[i] * d.nv[r]) * kT / h;
  }
  for (int i = 1; i + 1 < count; ++i) {
    const double hl = d.dx[i - 1];
    const double hr = d.dx[i];
    const double epsLeftEnd = d.epsR[w.intervalEnd[i - 1]];
    const double epsRightEnd = d.epsR[w.intervalEnd[i]];
    w.boxLeft[i] = 4 * kVacuumPermittivityFPerCm * d.epsR[i - 1] * epsLeftEnd /
                   (d.epsR[i - 1] + epsLeftEnd) / hl / (hl + hr);
    w.boxRight[i] = 4 * kVacuumPermittivityFPerCm * d.epsR[i] * epsRightEnd /
                    (d.epsR[i] + epsRightEnd) / hr / (hl + hr);
    w.boxWidth[i] = 2 / (hl + hr);
  }
  // The contacts' boxes are the half boxes inside the device.
  w.boxWidth[0] = 2 / d.dx[0];
  w.boxWidth[count - 1] = 2 / d.dx[count - 2];
  w.meshFactorsFormed = true;
}

template <int N>
void assembleResidual(Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s) {
  DefectStateTable defects;
  assembleResidual<N>(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects);
}

template <int N>
void assembleResidual(Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s, DefectStateTable& defects) {
  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  assembleResidual<N>(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects, w);
}

template <int N>
void assembleResidual(Device& d, std::span<const double> x, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                      AssemblyWork& w) {
  ResidualOnly<N> rows;
  assemble<N>(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects, w, rows);
}

template <int N>
void assembleSystem(Device& d, std::span<const double> x, int count, std::span<double> cn,
                    std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                    std::span<double> lower, std::span<double> diagonal, std::span<double> upper,
                    double deltaV, const ContactVelocities& s) {
  DefectStateTable defects;
  AssemblyWork w(count);
  formMeshFactors(d, count, w);
  StoredRows<N> rows{lower, diagonal, upper, nullptr, TermSlopes::kFormed};
  assemble<N>(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects, w, rows);
}

template <int N>
void assembleSystem(Device& d, std::span<const double> x, int count, std::span<double> cn,
                    std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                    std::span<double> lower, std::span<double> diagonal, std::span<double> upper,
                    double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                    AssemblyWork& w, StorageWork<N>& storage, TermSlopes slopes) {
  StoredRows<N> rows{lower, diagonal, upper, &storage, slopes};
  assemble<N>(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects, w, rows);
  assembleStorage(d, x, w, storage);
}

template <int N>
bool assembleNewtonStep(Device& d, std::span<const double> x, int count, std::span<double> cn,
                        std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                        double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                        AssemblyWork& w, BlockElimination<N>& elimination) {
  EliminatedRows<N> rows{elimination};
  assemble<N>(d, x, count, cn, cp, fieldTermsOff, residual, deltaV, s, defects, w, rows);
  return rows.nonFiniteProbe == 0.0;
}

// Only three unknowns per node are assembled so far.
template CurrentSlopes intervalCurrentSlopes<3>(const Device&, std::span<const double>,
                                                std::span<const double>, std::span<const double>,
                                                const AssemblyWork&, int);
template void assembleResidual<3>(Device&, std::span<const double>, int, std::span<double>,
                                  std::span<double>, bool, std::span<double>, double,
                                  const ContactVelocities&);
template void assembleResidual<3>(Device&, std::span<const double>, int, std::span<double>,
                                  std::span<double>, bool, std::span<double>, double,
                                  const ContactVelocities&, DefectStateTable&);
template void assembleResidual<3>(Device&, std::span<const double>, int, std::span<double>,
                                  std::span<double>, bool, std::span<double>, double,
                                  const ContactVelocities&, DefectStateTable&, AssemblyWork&);
template void assembleSystem<3>(Device&, std::span<const double>, int, std::span<double>,
                                std::span<double>, bool, std::span<double>, std::span<double>,
                                std::span<double>, std::span<double>, double,
                                const ContactVelocities&);
template void assembleSystem<3>(Device&, std::span<const double>, int, std::span<double>,
                                std::span<double>, bool, std::span<double>, std::span<double>,
                                std::span<double>, std::span<double>, double,
                                const ContactVelocities&, DefectStateTable&, AssemblyWork&,
                                StorageWork<3>&, TermSlopes);
template bool assembleNewtonStep<3>(Device&, std::span<const double>, int, std::span<double>,
                                    std::span<double>, bool, std::span<double>, double,
                                    const ContactVelocities&, DefectStateTable&, AssemblyWork&,
                                    BlockElimination<3>&);

}  // namespace pvstack
