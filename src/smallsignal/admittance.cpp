// SPDX-License-Identifier: MIT
// Small-signal admittance from the coupled Jacobian.
//
// Layout: node vector (E0, Efn, Efp); block rows (Poisson, electrons, holes), 3x3 row-major at
// [9i, 9i+9). Interval values (current slopes, eps/h) are stored at their left node. The
// right-hand side is -(dF/dV) for dV = 1 V: the contact row E0_0 - (E0ref_0 - dV) gives -1 in
// row 0 of node 0 and nothing elsewhere.
//
// Rows at frequency w (every node's box; a contact's Poisson row is the Jacobian's own):
//   Poisson    J_0 - q sum_k h_k r_k
//   electrons  J_n + i w q n/kT (1, -1, 0) - q sum_k phi_n,k (h_k/tau_k) r_k
//   holes      J_p + i w q p/kT (1, 0, -1) - q sum_k phi_p,k (h_k/tau_k) r_k
// with r_k = d nt_qs,k/d(E0, Efn, Efp) of each trap state k and h_k = i w tau_k/(1 + i w tau_k)
// (kinetic) or h_k = 1 in the Poisson row only (frozen): the quasi-static trap response the
// Jacobian holds, less what the traps cannot follow.
#include "smallsignal/admittance.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <limits>
#include <numbers>
#include <span>

#include "numerics/physical_constants.h"
#include "physics/recombination.h"
#include "solvers/coupled/box_terms.h"

namespace pvstack {
namespace {

constexpr double q = kElementaryChargeC;

void loadIterate(const Device& d, std::vector<double>& x) {
  for (int i = 0; i < d.nodeCount; ++i) {
    x[3 * i] = d.vacuumLevel[i];
    x[3 * i + 1] = d.efn[i];
    x[3 * i + 2] = d.efp[i];
  }
}

// The slopes of a state in the order of the trap terms (kUnknownE0 .. kPreviousE0).
std::array<double*, kTermSlopeCount> slopesOf(KineticState& s) {
  return {&s.dE0, &s.dEfn, &s.dEfp, &s.dE0Next, &s.dE0Prev};
}

// Shares the closed form `closed` out over the slopes slopeOf(k), k = first..end-1, so that they
// add up to it. Where every slope has the same sign they are scaled by closed/summed. Field-
// enhanced capture (a band's bins see different Gamma) and a boundary half box's points (each at
// its own place on its interval's profile) bring slopes of either sign: there the difference is
// shared out in proportion to the slopes' magnitudes, which is the same scaling when the signs
// agree and cannot blow up when the sum cancels.
template <class SlopeOf>
void matchSlope(double closed, std::size_t first, std::size_t end, const SlopeOf& slopeOf) {
  double summed = 0.0;
  double magnitudes = 0.0;
  for (std::size_t k = first; k < end; ++k) {
    const double slope = slopeOf(k);
    summed += slope;
    magnitudes += std::fabs(slope);
  }
  if (summed == 0.0 || magnitudes == 0.0) return;
  if (std::fabs(summed) == magnitudes) {
    const double scale = closed / summed;
    for (std::size_t k = first; k < end; ++k) slopeOf(k) *= scale;
    return;
  }
  const double share = (closed - summed) / magnitudes;
  for (std::size_t k = first; k < end; ++k) {
    double& slope = slopeOf(k);
    slope += std::fabs(slope) * share;
  }
}

// Matches the sub-levels of node i (states first..end-1) so that their quasi-static responses
// add up to the closed-form derivatives of the trapped charge that the Jacobian's Poisson row
// holds. The continuity rows then exchange with the traps exactly the charge the Poisson row
// sees, so the total current is conserved to round-off; the sub-levels only shape the frequency
// response (their quadrature is within a few 1e-4 of the closed forms, see trap_kinetics.h).
void matchClosedForms(SmallSignalWork& w, int i, std::size_t first, std::size_t end) {
  for (int u = 0; u < kTermSlopeCount; ++u) {
    // Trapped electrons change by minus the change of the trapped charge.
    const double closed =
        -w.storage.trappedChargeSlopes[kTermSlopeCount * static_cast<std::size_t>(i) + u];
    matchSlope(closed, first, end,
               [&](std::size_t k) -> double& { return *slopesOf(w.states[k])[u]; });
  }
}

// Appends the charged states of layer (index layerIndex) in the material of node `material` at
// node i's unknowns with the densities n, p, each scaled by weight, the share of the node's box
// that the layer holds. Interior nodes take the field terms of the coupled solver's trap terms
// (with captureSlopesOff their values only, see KineticNode).
void appendWeightedStates(const Device& d, SmallSignalWork& w, int i, std::size_t layerIndex,
                          int material, double n, double p, double weight,
                          bool captureSlopesOff = false) {
  const std::size_t first = w.states.size();
  KineticNode node;
  node.n = n;
  node.p = p;
  node.Nc = d.nc[material];
  node.Nv = d.nv[material];
  node.Eg = d.bandGap[material];
  node.kT = d.kT;
  node.vth = thermalVelocity(d.kT);
  node.e0 = w.iterate[3 * static_cast<std::size_t>(i)];
  node.efn = w.iterate[3 * static_cast<std::size_t>(i) + 1];
  node.efp = w.iterate[3 * static_cast<std::size_t>(i) + 2];
  node.affinity = d.affinity[material];
  node.field = d.field[i];
  node.hs = i > 0 && i < d.nodeCount - 1 ? d.dx[i - 1] + d.dx[i] : 0.0;
  node.threshold = d.fieldEnhancementThreshold;
  node.captureSlopesOff = captureSlopesOff;
  appendKineticStates((*d.layers)[layerIndex],
                      layerStatesAt(w.defects, layerIndex, d.bandGap[material]), node, w.states);
  if (weight == 1.0) return;
  for (std::size_t k = first; k < w.states.size(); ++k) {
    for (double* slope : slopesOf(w.states[k])) *slope *= weight;
  }
}

// Appends the states of the half box of layer boundary node i towards node j (i-1 or i+1), of
// layer (index layerIndex) in the material of the interval between them, at every point of the
// half box's rule (halfBoxRule: the carriers of the interval's profile there, the
// point's weight times the half box's share of the box), as the DC terms integrate them. A
// state's response d nt = aN dn_c - aP dp_c runs through its point's densities, which move with
// the unknowns of nodes i and j: its slopes by node i's go to the state, those by node j's to
// neighbourResponse (the first three for j = i-1, the last three for j = i+1). Field-enhanced
// capture is formed at the node, as in the DC terms (halfBoxTerms): its part of the response
// (the full states' slopes less those through the carriers alone) goes to the state's own
// slopes, and the part by E0 of the neighbours to neighbourResponse (dE0Next, dE0Prev stay 0).
void appendHalfBoxStates(Device& d, SmallSignalWork& w, std::size_t layerIndex, int i, int j,
                         double weight) {
  const HalfBoxQuadrature& quadrature = halfBoxRule(d, i);
  const std::size_t slot = j < i ? 0 : 3;
  const int material = std::min(i, j);
  for (std::size_t point = 0; point < static_cast<std::size_t>(quadrature.count); ++point) {
    const HalfBoxCentre c = halfBoxPoint(d, w.iterate, i, j, quadrature.t[point]);
    const double pointWeight = weight * quadrature.weight[point];
    const std::size_t first = w.states.size();
    appendWeightedStates(d, w, i, layerIndex, material, c.n, c.p, pointWeight, true);
    const std::size_t end = w.states.size();
    // The same states with the capture slopes, read and dropped again (only their slopes
    // differ).
    appendWeightedStates(d, w, i, layerIndex, material, c.n, c.p, pointWeight, false);
    assert(w.states.size() == end + (end - first));
    w.neighbourResponse.resize(end, std::array<double, 6>{});
    // The state's slopes at the point hold aN n_c/kT (dEfn) and aP p_c/kT (dEfp): the point's
    // slopes are taken relative to n_c/kT and p_c/kT.
    const double nScale = c.n > 0.0 ? d.kT / c.n : 0.0;
    const double pScale = c.p > 0.0 ? d.kT / c.p : 0.0;
    for (std::size_t k = first; k < end; ++k) {
      KineticState& s = w.states[k];
      const KineticState& full = w.states[k - first + end];
      const double byN = s.dEfn * nScale;  // aN
      const double byP = s.dEfp * pScale;  // aP
      std::array<double, 6>& neighbour = w.neighbourResponse[k];
      for (std::size_t u = 0; u < 3; ++u) {
        neighbour[slot + u] = byN * c.dnNeighbour[u] - byP * c.dpNeighbour[u];
      }
      neighbour[0] += full.dE0Prev;
      neighbour[3] += full.dE0Next;
      const double captureE0 = full.dE0 - s.dE0;
      const double captureEfn = full.dEfn - s.dEfn;
      const double captureEfp = full.dEfp - s.dEfp;
      s.dE0 = byN * c.dnNode[0] - byP * c.dpNode[0] + captureE0;
      s.dEfn = byN * c.dnNode[1] - byP * c.dpNode[1] + captureEfn;
      s.dEfp = byN * c.dnNode[2] - byP * c.dpNode[2] + captureEfp;
      s.dE0Next = 0.0;
      s.dE0Prev = 0.0;
    }
    w.states.resize(end);
  }
}

// matchClosedForms for a layer boundary node's states: each of the nine slopes (by the
// unknowns of nodes i-1, i, i+1) shared out so that the states' sum is the closed form
// Poisson's row holds.
void matchBoundaryClosedForms(SmallSignalWork& w, int i, std::size_t first, std::size_t end) {
  const std::size_t at = static_cast<std::size_t>(i);
  for (std::size_t u = 0; u < 3; ++u) {
    matchSlope(-w.storage.neighbourChargeSlopes[6 * at + u], first, end,
               [&](std::size_t k) -> double& { return w.neighbourResponse[k][u]; });
    matchSlope(-w.storage.trappedChargeSlopes[kTermSlopeCount * at + u], first, end,
               [&](std::size_t k) -> double& { return *slopesOf(w.states[k])[u]; });
    matchSlope(-w.storage.neighbourChargeSlopes[6 * at + 3 + u], first, end,
               [&](std::size_t k) -> double& { return w.neighbourResponse[k][3 + u]; });
  }
}

// The trap states of every node's box, at the solution's densities: a layer boundary node holds
// those of both half boxes, each in its own layer at the points of its quadrature (the contacts'
// half boxes at the node). Marks the rows whose coupling blocks become complex (complexRows).
void collectStates(Device& d, SmallSignalWork& w) {
  const std::vector<Layer>& layers = *d.layers;
  w.states.clear();
  w.neighbourResponse.clear();
  w.stateBegin[0] = 0;
  std::size_t k = 0;
  for (int i = 0; i < d.nodeCount; ++i) {
    const std::size_t first = w.states.size();
    unsigned char complexRow = 0;
    if (w.exponentials.opensLayer[i] != 0) {
      appendHalfBoxStates(d, w, k - 1, i, i - 1, frontHalfBoxWeight(d, i));
      appendHalfBoxStates(d, w, k, i, i + 1, backHalfBoxWeight(d, i));
      matchBoundaryClosedForms(w, i, first, w.states.size());
      complexRow = 1;
    } else {
      appendWeightedStates(d, w, i, k, i, d.n[i], d.p[i], 1.0);
      w.neighbourResponse.resize(w.states.size(), std::array<double, 6>{});
      matchClosedForms(w, i, first, w.states.size());
      for (std::size_t m = first; m < w.states.size(); ++m) {
        if (w.states[m].dE0Next != 0.0 || w.states[m].dE0Prev != 0.0) complexRow = 1;
      }
    }
    w.complexRows[static_cast<std::size_t>(i)] = complexRow;
    w.stateBegin[i + 1] = w.states.size();
    if (k + 1 < layers.size() && i == d.layerEnd[k]) ++k;
  }
}

// The interval with the fewest carriers, where the total current is read.
int sparsestInterval(const Device& d) {
  int best = 0;
  double fewest = HUGE_VAL;
  for (int i = 0; i + 1 < d.nodeCount; ++i) {
    const double carriers = d.n[i] + d.p[i] + d.n[i + 1] + d.p[i + 1];
    if (carriers < fewest) {
      fewest = carriers;
      best = i;
    }
  }
  return best;
}

// The blocks of node i's rows at a frequency; lower and upper are null where the coupling blocks
// stay real (no state follows a neighbour).
struct FrequencyRow {
  ComplexBlock<3>& diagonal;
  ComplexBlock<3>* lower;
  ComplexBlock<3>* upper;
};

// Adds c r to row `row` of the node's blocks: the state's slopes by its own unknowns to the
// diagonal block, those by E0 of the neighbours to the coupling blocks.
void addRow(FrequencyRow& b, int row, Complex c, const KineticState& s) {
  b.diagonal[3 * row] = b.diagonal[3 * row] + s.dE0 * c;
  b.diagonal[3 * row + 1] = b.diagonal[3 * row + 1] + s.dEfn * c;
  b.diagonal[3 * row + 2] = b.diagonal[3 * row + 2] + s.dEfp * c;
  if (b.lower == nullptr) return;
  (*b.lower)[3 * row] = (*b.lower)[3 * row] + s.dE0Prev * c;
  (*b.upper)[3 * row] = (*b.upper)[3 * row] + s.dE0Next * c;
}

// The blocks of node i at angular frequency omega. The continuity rows of every node, contacts
// included, balance the carriers its box stores; a contact's Poisson row fixes E0 and takes no
// trapped charge.
void frequencyBlock(const SmallSignalWork& w, int i, double omega, bool interior, FrequencyRow& r) {
  ComplexBlock<3>& b = r.diagonal;
  for (int k = 0; k < 9; ++k) b[k] = Complex{w.diagonal[9 * i + k], 0.0};
  if (r.lower != nullptr) {
    for (int k = 0; k < 9; ++k) {
      (*r.lower)[k] = Complex{w.lower[9 * i + k], 0.0};
      (*r.upper)[k] = Complex{w.upper[9 * i + k], 0.0};
    }
  }
  const double sn = omega * w.storage.electron[i];
  const double sp = omega * w.storage.hole[i];
  b[3].im += sn;
  b[4].im -= sn;
  b[6].im += sp;
  b[8].im -= sp;
  for (std::size_t k = w.stateBegin[i]; k < w.stateBegin[i + 1]; ++k) {
    const KineticState& s = w.states[k];
    if (w.traps == TrapResponse::kFrozen) {
      if (interior) addRow(r, 0, Complex{-q, 0.0}, s);
      continue;
    }
    // h = i w tau/(1 + i w tau) and h/tau = i w/(1 + i w tau).
    const double wt = omega * s.tau;
    const double denominator = 1.0 + wt * wt;
    const Complex h{wt * wt / denominator, wt / denominator};
    const Complex hOverTau{omega * wt / denominator, omega / denominator};
    if (interior) addRow(r, 0, -q * h, s);
    addRow(r, 1, (-q * s.phiN) * hOverTau, s);
    addRow(r, 2, (-q * (1.0 - s.phiN)) * hOverTau, s);
  }
}

// The couplings of layer boundary node i's rows at omega to its neighbours, added to the complex
// L_i and U_i frequencyBlock started from the Jacobian's:
// its box stores the carriers of its half boxes' centres (continuity rows -/+ i w q dn_c, dp_c
// by every unknown of nodes i-1, i, i+1; the node's own part goes to its diagonal block b in
// place of the node's n/kT, p/kT) and its trap states respond to the neighbours' unknowns too,
// with the same weights as to the node's own (frequencyBlock).
void boundaryBlocks(SmallSignalWork& w, int i, double omega, ComplexBlock<3>& b) {
  const std::size_t at = static_cast<std::size_t>(i);
  ComplexBlock<3>& lower = w.complexLower[at];
  ComplexBlock<3>& upper = w.complexUpper[at];
  const BoundaryBoxCarriers& c = w.storage.boundaryCarriers[at];
  const std::array<ComplexBlock<3>*, 3> blocks = {&lower, &b, &upper};
  for (std::size_t m = 0; m < 3; ++m) {
    ComplexBlock<3>& target = *blocks[m];
    for (std::size_t u = 0; u < 3; ++u) {
      target[3 + u].im -= omega * q * c.dn[m][u];
      target[6 + u].im += omega * q * c.dp[m][u];
    }
  }
  const auto add = [](ComplexBlock<3>& target, int row, Complex coefficient,
                      std::span<const double, 3> r) {
    for (int u = 0; u < 3; ++u) target[3 * row + u] = target[3 * row + u] + r[u] * coefficient;
  };
  for (std::size_t k = w.stateBegin[at]; k < w.stateBegin[at + 1]; ++k) {
    const KineticState& s = w.states[k];
    const std::span<const double, 3> before(w.neighbourResponse[k].data(), 3);
    const std::span<const double, 3> after(w.neighbourResponse[k].data() + 3, 3);
    if (w.traps == TrapResponse::kFrozen) {
      add(lower, 0, Complex{-q, 0.0}, before);
      add(upper, 0, Complex{-q, 0.0}, after);
      continue;
    }
    const double wt = omega * s.tau;
    const double denominator = 1.0 + wt * wt;
    const Complex h{wt * wt / denominator, wt / denominator};
    const Complex hOverTau{omega * wt / denominator, omega / denominator};
    const std::array<Complex, 3> rows = {-q * h, (-q * s.phiN) * hOverTau,
                                         (-q * (1.0 - s.phiN)) * hOverTau};
    for (int row = 0; row < 3; ++row) {
      add(lower, row, rows[row], before);
      add(upper, row, rows[row], after);
    }
  }
}

// |z|; the small-signal values are far from overflow, so no scaling (std::hypot) is needed.
double magnitude(Complex z) { return std::sqrt(z.re * z.re + z.im * z.im); }

// The total current of an interval and the size of the terms it is summed from: in heavily doped
// regions the conduction current is a small difference of terms up to 1e11 times larger, so its
// last bits are round-off of those terms, not a property of the solution.
struct IntervalCurrent {
  Complex value;    // A/cm^2 per V
  double termSize;  // sum of the magnitudes of its terms
};

// Rounding that a node's current balance may carry, per unit of the term size of its intervals:
// a few units in the last place for each term and for the solution components they multiply.
constexpr double kRoundingAllowance = 64.0 * std::numeric_limits<double>::epsilon();

// Total current of interval i for the solution x at angular frequency omega.
IntervalCurrent totalCurrent(const SmallSignalWork& w, int i, double omega) {
  const CurrentSlopes& j = w.slopes[i];
  const ComplexVector<3>& a = w.solution[i];
  const ComplexVector<3>& b = w.solution[i + 1];
  const Complex electrons =
      j.nE0Left * a[0] + j.nE0Right * b[0] + j.nEfnLeft * a[1] + j.nEfnRight * b[1];
  const Complex holes =
      j.pE0Left * a[0] + j.pE0Right * b[0] + j.pEfpLeft * a[2] + j.pEfpRight * b[2];
  const Complex field = w.permittivityOverWidth[i] * (b[0] - a[0]);
  const double terms =
      std::fabs(j.nE0Left) * magnitude(a[0]) + std::fabs(j.nE0Right) * magnitude(b[0]) +
      std::fabs(j.nEfnLeft) * magnitude(a[1]) + std::fabs(j.nEfnRight) * magnitude(b[1]) +
      std::fabs(j.pE0Left) * magnitude(a[0]) + std::fabs(j.pE0Right) * magnitude(b[0]) +
      std::fabs(j.pEfpLeft) * magnitude(a[2]) + std::fabs(j.pEfpRight) * magnitude(b[2]) +
      omega * w.permittivityOverWidth[i] * (magnitude(a[0]) + magnitude(b[0]));
  return IntervalCurrent{electrons + holes + Complex{-omega * field.im, omega * field.re}, terms};
}

}  // namespace

SmallSignalWork::SmallSignalWork(int n)
    : iterate(Layout3::kUnknowns * n),
      residual(Layout3::kUnknowns * n),
      cn(n),
      cp(n),
      lower(Layout3::kBlock * n),
      diagonal(Layout3::kBlock * n),
      upper(Layout3::kBlock * n),
      exponentials(n),
      storage(n),
      slopes(n > 0 ? n - 1 : 0),
      permittivityOverWidth(n > 0 ? n - 1 : 0),
      stateBegin(n + 1),
      complexDiagonal(n),
      complexLower(n),
      complexUpper(n),
      complexRows(n),
      rhs(n),
      solution(n),
      intervalCurrents(n > 0 ? n - 1 : 0),
      cumulativeTerms(n),
      blocks(n) {}

void lineariseBiasPoint(Device& d, const ContactVelocities& s, TrapResponse traps,
                        SmallSignalWork& w) {
  const int count = d.nodeCount;
  loadIterate(d, w.iterate);
  // The state is the reference solution itself: no voltage step.
  formMeshFactors(d, count, w.exponentials);
  // The linearisation of the DC equations themselves: a layer boundary node's half boxes at
  // their centres, so that its storage and trap states reach its neighbours' unknowns.
  // The storage term comes with it: a layer boundary node's box carriers with their slopes by
  // every unknown of nodes i-1, i, i+1 (boundaryBlocks), the others' q n/kT, q p/kT.
  assembleSystem(d, w.iterate, count, w.cn, w.cp, false, w.residual, w.lower, w.diagonal, w.upper,
                 0.0, s, w.defects, w.exponentials, w.storage, TermSlopes::kExact);
  for (int i = 0; i + 1 < count; ++i) {
    w.slopes[i] = intervalCurrentSlopes<3>(d, w.iterate, w.cn, w.cp, w.exponentials, i);
    // The harmonic-mean permittivity of the Poisson rows, so that the displacement current
    // balances their charge exactly.
    const double epsEnd = d.epsR[w.exponentials.intervalEnd[i]];
    const double epsilon =
        2.0 * kVacuumPermittivityFPerCm * d.epsR[i] * epsEnd / (d.epsR[i] + epsEnd);
    w.permittivityOverWidth[i] = epsilon / d.dx[i];
  }
  w.traps = traps;
  collectStates(d, w);
  w.readInterval = sparsestInterval(d);
}

Admittance admittanceAt(const Device& d, SmallSignalWork& w, double frequencyHz) {
  const int count = d.nodeCount;
  const double omega = 2.0 * std::numbers::pi * frequencyHz;
  for (int i = 0; i < count; ++i) {
    const bool complexRow = w.complexRows[static_cast<std::size_t>(i)] != 0;
    FrequencyRow row{w.complexDiagonal[i], complexRow ? &w.complexLower[i] : nullptr,
                     complexRow ? &w.complexUpper[i] : nullptr};
    frequencyBlock(w, i, omega, i > 0 && i < count - 1, row);
    if (w.exponentials.opensLayer[i] != 0) boundaryBlocks(w, i, omega, w.complexDiagonal[i]);
    w.rhs[i] = ComplexVector<3>{};
  }
  w.rhs[0][0] = Complex{-1.0, 0.0};
  solveComplexBlockTridiagonal<3>(w.lower, w.complexDiagonal, w.upper, w.rhs, count, w.blocks,
                                  w.solution, w.complexRows, w.complexLower, w.complexUpper);
  // Round-off accumulates along the mesh: every node's balance holds to the last bits of its
  // largest terms, so two intervals may differ by the rounding of all the intervals between them.
  w.cumulativeTerms[0] = 0.0;
  for (int i = 0; i + 1 < count; ++i) {
    const IntervalCurrent c = totalCurrent(w, i, omega);
    w.intervalCurrents[i] = c.value;
    w.cumulativeTerms[i + 1] = w.cumulativeTerms[i] + c.termSize;
  }
  const int read = w.readInterval;
  const IntervalCurrent y = totalCurrent(w, read, omega);
  double spread = 0.0;
  for (int i = 0; i + 1 < count; ++i) {
    const int from = std::min(i, read);
    const int to = std::max(i, read) + 1;
    const double rounding = kRoundingAllowance * (w.cumulativeTerms[to] - w.cumulativeTerms[from]);
    spread = std::max(spread, magnitude(w.intervalCurrents[i] - y.value) - rounding);
  }
  const double size = magnitude(y.value);
  const double relative = size > 0.0 && std::isfinite(spread) ? spread / size : HUGE_VAL;
  return Admittance{frequencyHz, y.value.re, y.value.im / omega, relative,
                    spread + kRoundingAllowance * y.termSize};
}

}  // namespace pvstack
