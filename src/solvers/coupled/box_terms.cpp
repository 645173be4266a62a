// SPDX-License-Identifier: MIT
#include "solvers/coupled/box_terms.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "numerics/bernoulli.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"
#include "physics/trap_terms.h"

// Layout. The iterate holds three values per node, (E0, Efn, Efp); node i's start at 3 i. The
// slopes of a node's record are by (E0, Efn, Efp) of the node and E0 of the next and previous
// node (kUnknownE0 .. kPreviousE0); a layer boundary node's slopes by its neighbours'
// quasi-Fermi levels come separately (NeighbourLevelSlopes).

namespace pvstack {
namespace {

// The node inputs of node i at the iterate, with field-enhanced capture at interior nodes
// unless fieldTermsOff.
NodeInputs iterateNodeInputs(const Device& d, std::span<const double> iterate, double n, double p,
                             int i, int count, bool fieldTermsOff, double vth, TermSlopes slopes) {
  const std::size_t at = static_cast<std::size_t>(i);
  return nodeInputs(d, i, iterate[3 * at], iterate[3 * at + 1], iterate[3 * at + 2], n, p,
                    !fieldTermsOff && i > 0 && i < count - 1, vth, slopes != TermSlopes::kSkipped,
                    slopes == TermSlopes::kExact);
}

void storeNodeTerms(Device& d, std::size_t i, const Layer& layer, const NodeTrapTerms& t) {
  d.donorLikeCharge[i] = t.donorLike.value;
  d.acceptorLikeCharge[i] = t.acceptorLike.value;
  d.donorDensity[i] = layer.donorDensity.value + t.donorLike.value;
  d.acceptorDensity[i] = layer.acceptorDensity.value + t.acceptorLike.value;
  // Without tail states the tail groups hold nothing (t.nt, t.pt are zero).
  d.nt[i] = t.nt.value;
  d.pt[i] = t.pt.value;
  d.recombination[i] = t.rate.value;
}

}  // namespace

double frontHalfBoxWeight(const Device& d, int i) { return d.dx[i - 1] / (d.dx[i - 1] + d.dx[i]); }

double backHalfBoxWeight(const Device& d, int i) { return d.dx[i] / (d.dx[i - 1] + d.dx[i]); }

HalfBoxCarriers carriersInMaterialOf(const Device& d, int material, std::span<const double> iterate,
                                     int i) {
  const double kT = d.kT;
  const std::size_t at = 3 * static_cast<std::size_t>(i);
  const std::size_t m = static_cast<std::size_t>(material);
  const double ec = iterate[at] - d.affinity[m];
  const double ev = ec - d.bandGap[m];
  return HalfBoxCarriers{d.nc[m] * safeExp((iterate[at + 1] - ec) / kT),
                         d.nv[m] * safeExp((ev - iterate[at + 2]) / kT)};
}

namespace {

// Below this |d| the slope of W takes its series: the closed form's difference of two Bernoulli
// values would lose digits.
constexpr double kProfileSeriesLimit = 1e-5;

// W(d, t) = (e^((1-t) d) - 1)/(e^d - 1), in a form that cannot overflow.
double profileWeight(double d, double t) {
  if (d == 0.0) return 1.0 - t;
  const double a = (1.0 - t) * d;
  if (d > 0.0) return std::exp(-t * d) * (std::expm1(-a) / std::expm1(-d));
  return std::expm1(a) / std::expm1(d);
}

}  // namespace

ProfileWeights profileWeights(double d, double t) {
  const double near = profileWeight(d, t);
  const double far = profileWeight(-d, 1.0 - t);
  // dW/dd = W (B(-(1-t) d) - B(-d))/d, B(x) = x/(e^x - 1); near 0 its series
  // -W (t/2 + d (1 - (1-t)^2)/12).
  double slope;
  if (std::fabs(d) < kProfileSeriesLimit) {
    slope = -near * (t / 2.0 + d * (1.0 - (1.0 - t) * (1.0 - t)) / 12.0);
  } else {
    slope = near * (bernoulli(-(1.0 - t) * d) - bernoulli(-d)) / d;
  }
  return ProfileWeights{near, far, slope};
}

HalfBoxCentre halfBoxPoint(const Device& d, std::span<const double> iterate, int i, int j,
                           double t) {
  const double kT = d.kT;
  const int material = std::min(i, j);
  const HalfBoxCarriers a = carriersInMaterialOf(d, material, iterate, i);
  const HalfBoxCarriers b = carriersInMaterialOf(d, material, iterate, j);
  // Both ends in one material: Ec_j - Ec_i = E0_j - E0_i, and Ev moves with Ec.
  const double delta =
      (iterate[3 * static_cast<std::size_t>(j)] - iterate[3 * static_cast<std::size_t>(i)]) / kT;
  const ProfileWeights wn = profileWeights(delta, t);
  const ProfileWeights wp = profileWeights(-delta, t);
  const double beta = 1.0 / kT;
  HalfBoxCentre c;
  c.n = wn.near * a.n + wn.far * b.n;
  c.p = wp.near * a.p + wp.far * b.p;
  // d delta/dE0_i = -beta, d delta/dE0_j = beta; the hole weights run with -delta.
  const double nSpread = wn.dNear * (a.n - b.n) * beta;
  const double pSpread = wp.dNear * (a.p - b.p) * beta;
  c.dnNode = {-wn.near * a.n * beta - nSpread, wn.near * a.n * beta, 0.0};
  c.dnNeighbour = {-wn.far * b.n * beta + nSpread, wn.far * b.n * beta, 0.0};
  c.dpNode = {wp.near * a.p * beta + pSpread, 0.0, -wp.near * a.p * beta};
  c.dpNeighbour = {wp.far * b.p * beta - pSpread, 0.0, -wp.far * b.p * beta};
  return c;
}

HalfBoxCentre halfBoxCentre(const Device& d, std::span<const double> iterate, int i, int j) {
  constexpr double kCentre = 0.25;
  return halfBoxPoint(d, iterate, i, j, kCentre);
}

BoundaryBoxCarriers boundaryBoxCarriers(const Device& d, std::span<const double> iterate, int i) {
  const HalfBoxCentre front = halfBoxCentre(d, iterate, i, i - 1);
  const HalfBoxCentre back = halfBoxCentre(d, iterate, i, i + 1);
  const double wFront = frontHalfBoxWeight(d, i);
  const double wBack = backHalfBoxWeight(d, i);
  BoundaryBoxCarriers c;
  c.mean = HalfBoxCarriers{wFront * front.n + wBack * back.n, wFront * front.p + wBack * back.p};
  for (std::size_t u = 0; u < 3; ++u) {
    c.dn[0][u] = wFront * front.dnNeighbour[u];
    c.dn[1][u] = wFront * front.dnNode[u] + wBack * back.dnNode[u];
    c.dn[2][u] = wBack * back.dnNeighbour[u];
    c.dp[0][u] = wFront * front.dpNeighbour[u];
    c.dp[1][u] = wFront * front.dpNode[u] + wBack * back.dpNode[u];
    c.dp[2][u] = wBack * back.dpNeighbour[u];
  }
  return c;
}

HalfBoxCarriers boxCarriers(const Device& d, std::span<const double> iterate, int i,
                            bool opensLayer, HalfBoxSampling sampling) {
  const std::size_t at = static_cast<std::size_t>(i);
  if (!opensLayer) return HalfBoxCarriers{d.n[at], d.p[at]};
  if (sampling == HalfBoxSampling::kCentre) return boundaryBoxCarriers(d, iterate, i).mean;
  const HalfBoxCarriers front = carriersInMaterialOf(d, i - 1, iterate, i);
  const double wFront = frontHalfBoxWeight(d, i);
  const double wBack = backHalfBoxWeight(d, i);
  return HalfBoxCarriers{wFront * front.n + wBack * d.n[at], wFront * front.p + wBack * d.p[at]};
}

CoupledTrapTermSweep::CoupledTrapTermSweep(Device& d, std::span<const double> iterate,
                                           std::span<const double> n, std::span<const double> p,
                                           int count, bool fieldTermsOff, DefectStateTable& table,
                                           TermSlopes slopes, HalfBoxSampling sampling)
    : d_(d),
      iterate_(iterate),
      n_(n),
      p_(p),
      count_(count),
      fieldTermsOff_(fieldTermsOff),
      vth_(thermalVelocity(d.kT)),
      table_(table),
      slopes_(slopes),
      sampling_(sampling) {
  assert(d.layers != nullptr && !d.layers->empty() && !d.layerEnd.empty());
  assert(count <= d.nodeCount && iterate.size() >= 3 * static_cast<std::size_t>(count) &&
         n.size() >= static_cast<std::size_t>(count) &&
         p.size() >= static_cast<std::size_t>(count));
  prepareDefectStateTable(table, *d.layers, d.kT, buildCoupledLayerStates);
}

namespace {

// The terms of the states of layer layerIndex (of table's layers) at the node inputs s.
NodeTrapTerms layerTerms(const Layer& layer, DefectStateTable& table, std::size_t layerIndex,
                         const NodeInputs& s) {
  return trapTermsAtNode(layer, layerStatesAt(table, layerIndex, s.Eg), s);
}

// The slopes of a half box's terms by the neighbour's Efn (index 0) and Efp (1).
struct HalfBoxSlopes {
  std::array<double, 2> nt{}, pt{}, donorLike{}, acceptorLike{}, rate{};
};

// The terms of the half box of boundary node i towards node j (i-1 or i+1), the states of layer
// (index layerIndex) in the material of the interval between them: the mean over the half box by
// its quadrature (halfBoxQuadrature), each point at the carriers of the interval's profile there;
// s holds node i's inputs (field-enhanced capture stays formed at the node). The record's slopes
// are by (E0, Efn, Efp) of node i and E0 of both neighbours, those by the neighbour's
// quasi-Fermi levels go to levels.
//
// A point's terms depend on the unknowns through its n and p and through the capture
// coefficients. With the capture slopes left out, a term's slope by Efn is (dT/dn) n/kT and by
// Efp -(dT/dp) p/kT (the node's carriers move so); the capture slopes are what the full
// evaluation adds to that one (with TermSlopes::kExact the exact one, the capture coefficients
// followed inside the band integrals' emission terms and Gamma's field slopes dropped beyond its
// limit, as at a node). The chain rule through the point's densities gives the rest, and the
// half box's slopes are the weighted sums of its points'.
NodeTrapTerms halfBoxTerms(const Device& d, std::span<const double> iterate, const Layer& layer,
                           DefectStateTable& table, std::size_t layerIndex, const NodeInputs& s,
                           int i, int j, HalfBoxSlopes& levels) {
  const std::size_t m = static_cast<std::size_t>(std::min(i, j));
  const HalfBoxQuadrature& quadrature = halfBoxRule(d, i);
  NodeInputs h = s;
  h.affinity = d.affinity[m];
  h.Eg = d.bandGap[m];
  h.Nc = d.nc[m];
  h.Nv = d.nv[m];
  h.ni2 = d.ni[m] * d.ni[m];
  const bool towardsNext = j > i;
  const int neighbourE0 = towardsNext ? kNextE0 : kPreviousE0;
  NodeTrapTerms sum;
  levels = HalfBoxSlopes{};
  for (int k = 0; k < quadrature.count; ++k) {
    const double weight = quadrature.weight[static_cast<std::size_t>(k)];
    const HalfBoxCentre c =
        halfBoxPoint(d, iterate, i, j, quadrature.t[static_cast<std::size_t>(k)]);
    h.n = c.n;
    h.p = c.p;
    h.np = c.n * c.p;
    h.slopes = carrierSlopes(c.n, c.p, s.kT);
    h.captureSlopesOff = true;
    NodeTrapTerms t = layerTerms(layer, table, layerIndex, h);
    // Only field-enhanced capture (an interior node, field terms on) has slopes of its own.
    NodeTrapTerms full;
    if (s.withSlopes && s.fieldGate) {
      h.captureSlopesOff = false;
      full = layerTerms(layer, table, layerIndex, h);
    }
    const auto add = [&](TermWithSlopes& total, const TermWithSlopes& term,
                         const TermWithSlopes& withCapture, std::array<double, 2>& neighbour) {
      total.value += weight * term.value;
      if (!s.withSlopes) return;
      // dT/dn and dT/dp from the slopes through the carriers alone.
      const double byN = c.n > 0.0 ? term.d[kUnknownEfn] * s.kT / c.n : 0.0;
      const double byP = c.p > 0.0 ? -term.d[kUnknownEfp] * s.kT / c.p : 0.0;
      SlopeArray capture{};
      if (s.fieldGate) {
        for (int v = 0; v < kTermSlopeCount; ++v) capture[v] = withCapture.d[v] - term.d[v];
      }
      total.d[kUnknownE0] += weight * (capture[kUnknownE0] + byN * c.dnNode[0] + byP * c.dpNode[0]);
      total.d[kUnknownEfn] += weight * (capture[kUnknownEfn] + byN * c.dnNode[1]);
      total.d[kUnknownEfp] += weight * (capture[kUnknownEfp] + byP * c.dpNode[2]);
      total.d[kNextE0] += weight * capture[kNextE0];
      total.d[kPreviousE0] += weight * capture[kPreviousE0];
      total.d[neighbourE0] += weight * (byN * c.dnNeighbour[0] + byP * c.dpNeighbour[0]);
      neighbour[0] += weight * byN * c.dnNeighbour[1];
      neighbour[1] += weight * byP * c.dpNeighbour[2];
    };
    add(sum.nt, t.nt, full.nt, levels.nt);
    add(sum.pt, t.pt, full.pt, levels.pt);
    add(sum.donorLike, t.donorLike, full.donorLike, levels.donorLike);
    add(sum.acceptorLike, t.acceptorLike, full.acceptorLike, levels.acceptorLike);
    add(sum.rate, t.rate, full.rate, levels.rate);
  }
  return sum;
}

}  // namespace

NodeTrapTerms CoupledTrapTermSweep::at(int i) {
  assert(i == next_ && i < count_);
  const std::vector<Layer>& layers = *d_.layers;
  const std::size_t at = static_cast<std::size_t>(i);
  const NodeInputs s =
      iterateNodeInputs(d_, iterate_, n_[at], p_[at], i, count_, fieldTermsOff_, vth_, slopes_);
  if (!boundaryNode_) {
    const NodeTrapTerms t = layerTerms(layers[layer_], table_, layer_, s);
    storeNodeTerms(d_, at, layers[layer_], t);
    advance(i);
    return t;
  }
  // A layer boundary node: its half box in front of the boundary lies in the previous layer,
  // whose values node i-1 carries, the half box behind it in the node's own layer. Each is
  // formed at the carriers of its centre and the box takes their width-weighted mean.
  // The table's entries are asked for one after the other: an entry for an unusual gap may be
  // replaced by the next such request.
  HalfBoxSlopes frontLevels;
  HalfBoxSlopes backLevels;
  NodeTrapTerms tFront;
  NodeTrapTerms tBack;
  if (sampling_ == HalfBoxSampling::kCentre) {
    tFront = halfBoxTerms(d_, iterate_, layers[layer_ - 1], table_, layer_ - 1, s, i, i - 1,
                          frontLevels);
    tBack = halfBoxTerms(d_, iterate_, layers[layer_], table_, layer_, s, i, i + 1, backLevels);
  } else {
    // Both halves at the node's unknowns, the front one in the previous layer's material.
    const HalfBoxCarriers front = carriersInMaterialOf(d_, i - 1, iterate_, i);
    NodeInputs sFront = s;
    sFront.affinity = d_.affinity[at - 1];
    sFront.Eg = d_.bandGap[at - 1];
    sFront.Nc = d_.nc[at - 1];
    sFront.Nv = d_.nv[at - 1];
    sFront.ni2 = d_.ni[at - 1] * d_.ni[at - 1];
    sFront.n = front.n;
    sFront.p = front.p;
    sFront.np = front.n * front.p;
    sFront.slopes = carrierSlopes(front.n, front.p, d_.kT);
    tFront = layerTerms(layers[layer_ - 1], table_, layer_ - 1, sFront);
    tBack = layerTerms(layers[layer_], table_, layer_, s);
  }
  const double wFront = frontHalfBoxWeight(d_, i);
  const double wBack = backHalfBoxWeight(d_, i);
  const auto levels = [&](const std::array<double, 2>& front, const std::array<double, 2>& back) {
    return std::array<double, 4>{wFront * front[0], wFront * front[1], wBack * back[0],
                                 wBack * back[1]};
  };
  neighbourSlopes_.nt = levels(frontLevels.nt, backLevels.nt);
  neighbourSlopes_.pt = levels(frontLevels.pt, backLevels.pt);
  neighbourSlopes_.donorLike = levels(frontLevels.donorLike, backLevels.donorLike);
  neighbourSlopes_.acceptorLike = levels(frontLevels.acceptorLike, backLevels.acceptorLike);
  neighbourSlopes_.rate = levels(frontLevels.rate, backLevels.rate);
  NodeTrapTerms t;
  const auto mix = [&](TermWithSlopes NodeTrapTerms::*term) {
    (t.*term).value = wFront * (tFront.*term).value + wBack * (tBack.*term).value;
    for (int v = 0; v < kTermSlopeCount; ++v) {
      (t.*term).d[v] = wFront * (tFront.*term).d[v] + wBack * (tBack.*term).d[v];
    }
  };
  for (auto term : {&NodeTrapTerms::nt, &NodeTrapTerms::pt, &NodeTrapTerms::donorLike,
                    &NodeTrapTerms::acceptorLike, &NodeTrapTerms::rate}) {
    mix(term);
  }
  storeNodeTerms(d_, at, layers[layer_], t);
  d_.donorDensity[at] = wFront * layers[layer_ - 1].donorDensity.value +
                        wBack * layers[layer_].donorDensity.value + t.donorLike.value;
  d_.acceptorDensity[at] = wFront * layers[layer_ - 1].acceptorDensity.value +
                           wBack * layers[layer_].acceptorDensity.value + t.acceptorLike.value;
  advance(i);
  return t;
}

void CoupledTrapTermSweep::advance(int i) {
  // Shared-node mesh: the node after layerEnd[k] is the next layer's boundary node.
  boundaryNode_ = false;
  if (layer_ + 1 < d_.layers->size() && i == d_.layerEnd[layer_]) {
    ++layer_;
    boundaryNode_ = i + 1 < count_ - 1;
  }
  ++next_;
}

void computeCoupledTrapTerms(Device& d, std::span<const double> iterate, std::span<const double> n,
                             std::span<const double> p, int count, bool fieldTermsOff,
                             DefectStateTable& table) {
  CoupledTrapTermSweep sweep(d, iterate, n, p, count, fieldTermsOff, table, TermSlopes::kSkipped);
  for (int i = 0; i < count; ++i) sweep.at(i);
}

void computeCoupledTrapTerms(Device& d, std::span<const double> iterate, std::span<const double> n,
                             std::span<const double> p, int count, bool fieldTermsOff) {
  DefectStateTable table;
  computeCoupledTrapTerms(d, iterate, n, p, count, fieldTermsOff, table);
}

}  // namespace pvstack
