// SPDX-License-Identifier: MIT
#include "physics/defect_states.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "physics/band_integrals.h"

// Every distributed state (flat defect band, Gaussian bin, tail slice, midgap range) is a flat
// band [E1, E2] of constant density g, with E measured upward from Ev, handed to the closed-form
// band integrals; a single level keeps its emission exponentials.
//
// Cache. The band edges, densities and exponentials, the single levels' exp(-Et/kT) and
// exp((Et - Eg)/kT) and the tail limits depend on the layer, Eg and kT only. buildLayerStates
// forms them once per layer (with exactly the expressions a per-node evaluation would use),
// and the node evaluations (trapped_charge.h, recombination.h) only combine them with the
// node's n, p, Nc, Nv and ni.

namespace pvstack {
namespace {

// Half of the bin weights, outermost bin first: W[k] = Phi(X[k+1]) - Phi(X[k]) for k = 0..11.
// The other half mirrors them, W[22 - k] = W[k].
constexpr std::array<double, kGaussianBinCount / 2 + 1> kGaussianHalfWeights = {
    0.014552596023582942, 0.02181533081036402,  0.022241738510314968, 0.029993283316751995,
    0.038865576360772036, 0.022989192985074958, 0.02540487141530201,  0.05790352687631406,
    0.06657388650291396,  0.07355103908506,     0.07808358491192402,  0.07965567455405798};

constexpr std::array<double, kGaussianBinCount> mirroredWeights() {
  std::array<double, kGaussianBinCount> w{};
  for (std::size_t k = 0; k < kGaussianHalfWeights.size(); ++k) {
    w[k] = kGaussianHalfWeights[k];
    w[kGaussianBinCount - 1 - k] = kGaussianHalfWeights[k];
  }
  return w;
}

// Stand-ins for tail and midgap values given as 0, which would leave the tail crossing and
// the midgap ranges undefined (division by zero, logarithm of zero).
constexpr double kFallbackMidgapDensityPerCm3Ev = 1.0;
constexpr double kFallbackTailEnergyEv = 1e-4;

enum class DefectShape { kSingleLevel, kFlatBand, kGaussian };

// A width of 0 makes any distribution a single level.
DefectShape defectShape(const DefectSpec& defect) {
  if (defect.width.value == 0.0 || defect.distribution == 0) return DefectShape::kSingleLevel;
  if (defect.distribution == 1) return DefectShape::kFlatBand;
  return DefectShape::kGaussian;
}

// The flat bands of a distributed defect whose centre lies Eg - Et above Ev, with width (or
// standard deviation) w and total density Nt. visit(E1, E2, g, statesInBand) receives each
// band and the number of states it holds (cm^-3).
template <typename Visit>
void forEachDefectBand(DefectShape shape, double centre, double w, double Nt, Visit&& visit) {
  if (shape == DefectShape::kFlatBand) {
    visit(centre - w / 2.0, centre + w / 2.0, Nt / w, Nt);
    return;
  }
  for (int k = 0; k < kGaussianBinCount; ++k) {
    const double xLow = kGaussianBinEdges[k];
    const double xHigh = kGaussianBinEdges[k + 1];
    const double gk = kGaussianBinWeights[k] * Nt / (w * (xHigh - xLow));
    // Energy above Ev falls as the depth below Ec grows, so the upper edge in X is the lower
    // edge in E.
    visit(centre - w * xHigh, centre - w * xLow, gk, kGaussianBinWeights[k] * Nt);
  }
}

// The tail-and-midgap block of one node after tailLimits.
struct TailBlock {
  double t, b, s, a, fa, fd, split, vbEnd, cbEnd;
};

TailBlock tailBlock(const Layer& layer, double Eg) {
  TailBlock tb{layer.cbTailEnergy.value,
               layer.cbTailDensity.value,
               layer.vbTailEnergy.value,
               layer.vbTailDensity.value,
               layer.midgapAcceptorDensity.value,
               layer.midgapDonorDensity.value,
               Eg - layer.midgapSplit.value,
               0.0,
               0.0};
  tailLimits(layer.hasMidgapStates, Eg, tb.t, tb.b, tb.s, tb.a, tb.fa, tb.fd, tb.split, tb.vbEnd,
             tb.cbEnd);
  return tb;
}

struct CrossSections {
  double sigmaN;
  double sigmaP;
};

CrossSections tailCrossSections(const Layer& layer, TailGroup group) {
  switch (group) {
    case kMidgapDonorGroup:
      return {layer.midgapDonorSigmaN.value, layer.midgapDonorSigmaP.value};
    case kMidgapAcceptorGroup:
      return {layer.midgapAcceptorSigmaN.value, layer.midgapAcceptorSigmaP.value};
    case kValenceTailGroup:
      return {layer.vbTailSigmaN.value, layer.vbTailSigmaP.value};
    default:
      return {layer.cbTailSigmaN.value, layer.cbTailSigmaP.value};
  }
}

// The flat bands of the block: the donor-like midgap range [vbEnd, split], the acceptor-like
// midgap range [split, Eg - cbEnd], then the valence tail on [0, vbEnd] and the conduction
// tail on [Eg - cbEnd, Eg], each in kTailSliceCount slices whose density is the exact mean of
// the exponential over the slice. visit(group, E1, E2, g) receives each band.
template <typename Visit>
void forEachTailBand(const TailBlock& tb, double Eg, Visit&& visit) {
  if (tb.vbEnd < tb.split) visit(kMidgapDonorGroup, tb.vbEnd, tb.split, tb.fd);
  if (Eg - tb.cbEnd > tb.split) visit(kMidgapAcceptorGroup, tb.split, Eg - tb.cbEnd, tb.fa);

  const double hv = tb.vbEnd / kTailSliceCount;
  if (hv > 0.0) {
    double lower = 0.0;
    double expLower = 1.0;  // exp(-0/s)
    for (int k = 0; k < kTailSliceCount; ++k) {
      const double upper = (k + 1) * hv;
      const double expUpper = std::exp(-upper / tb.s);
      visit(kValenceTailGroup, lower, upper, tb.a * tb.s * (expLower - expUpper) / hv);
      lower = upper;
      expLower = expUpper;
    }
  }

  const double hc = tb.cbEnd / kTailSliceCount;
  if (hc > 0.0) {
    const double start = Eg - tb.cbEnd;
    double lower = start;
    double expLower = std::exp((lower - Eg) / tb.t);
    for (int k = 0; k < kTailSliceCount; ++k) {
      const double upper = start + (k + 1) * hc;
      const double expUpper = std::exp((upper - Eg) / tb.t);
      visit(kConductionTailGroup, lower, upper, tb.b * tb.t * (expUpper - expLower) / hc);
      lower = upper;
      expLower = expUpper;
    }
  }
}

// Exact equality of two doubles, bit for bit (a NaN matches itself, -0 does not match +0): an
// entry serves a node only when every expression would see the same operands.
bool sameDouble(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// A band of the layer's entry, with its exponentials formed at the entry's gap and kT.
CachedBand cachedBand(double E1, double E2, double g, double states, double Eg, double kT) {
  CachedBand b;
  b.E1 = E1;
  b.E2 = E2;
  b.g = g;
  b.states = states;
  b.x = bandExponentials(E1, E2, Eg, kT);
  return b;
}

// Room for the entry of any layer of the list at any gap: the defect bands do not depend on the
// gap, the tail block has at most two midgap ranges and two tails of slices.
void reserveScratch(DefectStateTable& table) {
  std::size_t levels = 0;
  std::size_t bands = 0;
  for (const LayerStates& e : table.entries) {
    levels = std::max(levels, e.levels.size());
    bands = std::max(bands, e.tailBegin + 2 + 2 * static_cast<std::size_t>(kTailSliceCount));
  }
  table.scratch.levels.reserve(levels);
  table.scratch.bands.reserve(bands);
}

}  // namespace

const std::array<double, kGaussianBinCount + 1> kGaussianBinEdges = {
    -2.4, -2.0, -1.7, -1.5, -1.3, -1.1, -1.0, -0.9, -0.7, -0.5, -0.3, -0.1,
    0.1,  0.3,  0.5,  0.7,  0.9,  1.0,  1.1,  1.3,  1.5,  1.7,  2.0,  2.4};

const std::array<double, kGaussianBinCount> kGaussianBinWeights = mirroredWeights();

void tailLimits(bool useMidgap, double Eg, double& t, double& b, double& s, double& a, double& fa,
                double& fd, double& split, double& vbEnd, double& cbEnd) {
  if (fd == 0.0) fd = kFallbackMidgapDensityPerCm3Ev;
  if (fa == 0.0) fa = kFallbackMidgapDensityPerCm3Ev;
  // The midgap densities are floors of the tail densities at the band edges.
  a = std::max(a, fd);
  b = std::max(b, fa);
  if (s == 0.0) s = kFallbackTailEnergyEv;
  if (t == 0.0) t = kFallbackTailEnergyEv;

  // Where a exp(-E/s) = b exp(-(Eg - E)/t), and the density there.
  const double Ex = (t * std::log(a / b) + Eg) * s / (s + t);
  const double Gx = a * std::exp(-Ex / s);

  if (useMidgap) {
    // Each tail ends where it falls to its midgap density.
    vbEnd = s * std::log(a / fd);
    cbEnd = t * std::log(b / fa);
    if (vbEnd < Eg - cbEnd) {
      split = std::max(split, vbEnd);
      split = std::min(split, Eg - cbEnd);
      return;
    }
  }
  // No midgap states, or tails that meet before falling to the midgap densities: both tails
  // end at their crossing, and the midgap ranges are empty.
  fd = Gx;
  fa = Gx;
  split = Ex;
  vbEnd = s * std::log(a / Gx);
  cbEnd = t * std::log(b / Gx);
}

void buildLayerStates(const Layer& layer, double Eg, double kT, LayerStates& out) {
  out.Eg = Eg;
  out.kT = kT;
  out.levels.clear();
  out.bands.clear();
  for (const DefectSpec& defect : layer.defects) {
    const double Nt = defect.density.value;
    const double Et = defect.energyLevel.value;
    const double w = defect.width.value;
    CachedLevel level;
    level.emissionN = std::exp(-Et / kT);
    level.emissionP = std::exp((Et - Eg) / kT);
    level.firstBand = out.bands.size();
    const DefectShape shape = defectShape(defect);
    if (shape != DefectShape::kSingleLevel) {
      forEachDefectBand(shape, Eg - Et, w, Nt, [&](double E1, double E2, double g, double total) {
        out.bands.push_back(cachedBand(E1, E2, g, total, Eg, kT));
      });
    }
    level.bandCount = out.bands.size() - level.firstBand;
    out.levels.push_back(level);
  }
  out.tailBegin = out.bands.size();
  if (!layer.hasTailStates) return;
  const TailBlock tb = tailBlock(layer, Eg);
  forEachTailBand(tb, Eg, [&](TailGroup group, double E1, double E2, double g) {
    CachedBand b = cachedBand(E1, E2, g, (E2 - E1) * g, Eg, kT);
    const CrossSections cs = tailCrossSections(layer, group);
    b.sigmaN = cs.sigmaN;
    b.sigmaP = cs.sigmaP;
    b.group = group;
    out.bands.push_back(b);
  });
}

void prepareDefectStateTable(DefectStateTable& table, const std::vector<Layer>& layers, double kT,
                             LayerStatesBuilder builder) {
  if (table.layers == &layers && sameDouble(table.kT, kT) && table.builder == builder &&
      table.entries.size() == layers.size()) {
    return;
  }
  table.layers = &layers;
  table.kT = kT;
  table.builder = builder;
  table.entries.resize(layers.size());
  for (std::size_t k = 0; k < layers.size(); ++k) {
    builder(layers[k], layers[k].bandGap.value, kT, table.entries[k]);
  }
  table.scratchLayer = std::numeric_limits<std::size_t>::max();
  reserveScratch(table);
}

const LayerStates& layerStatesAt(DefectStateTable& table, std::size_t layer, double Eg) {
  assert(table.layers != nullptr && layer < table.entries.size());
  const LayerStates& own = table.entries[layer];
  if (sameDouble(own.Eg, Eg)) return own;
  if (table.scratchLayer != layer || !sameDouble(table.scratch.Eg, Eg)) {
    table.builder((*table.layers)[layer], Eg, table.kT, table.scratch);
    table.scratchLayer = layer;
  }
  return table.scratch;
}

bool entryFitsNode(const Layer& layer, const LayerStates& states, const NodeBands& bands,
                   double kT) {
  return sameDouble(states.Eg, bands.bandGap) && sameDouble(states.kT, kT) &&
         states.levels.size() == layer.defects.size();
}

}  // namespace pvstack
