// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <vector>

#include "device/device.h"
#include "io/layer.h"
#include "physics/band_integrals.h"

// The localized states in the gap of a layer, as flat bands of constant density that the
// closed-form band integrals evaluate: single levels, uniform and Gaussian defect bands (the
// latter cut into bins), the two exponential band tails (in slices) and the flat midgap states.
// Their edges, densities and exponentials depend on the layer, the node's gap and kT only, so
// they are formed once per layer and solve (DefectStateTable) and every node reads them.
//
// Energies handed to the flat-band integrals are measured upward from Ev; a defect's
// energyLevel is measured downward from Ec, so it sits at Eg - energyLevel above Ev.

namespace pvstack {

// Gaussian defect bands are cut into 23 flat bins between these edges (units of the
// standard deviation); each bin carries the normal probability of its range. The mass
// beyond ±2.4 standard deviations (1.64 %) is dropped, not renormalised.
inline constexpr int kGaussianBinCount = 23;
extern const std::array<double, kGaussianBinCount + 1> kGaussianBinEdges;
extern const std::array<double, kGaussianBinCount> kGaussianBinWeights;

// Band tails are integrated in this many flat slices each.
inline constexpr int kTailSliceCount = 20;

// Where the two exponential tails end and the flat midgap states begin. t, b, s, a, fa, fd
// enter as the layer's tail and midgap values (working copies; zeros are replaced by
// defaults), split enters as Eg - midgapSplit (eV above Ev) and leaves clamped between the
// tail ends; vbEnd (height of the valence-tail end above Ev) and cbEnd (depth of the
// conduction-tail end below Ec) are results. Without midgap states, or when the tails cross
// above the midgap densities, both tails end at their crossing.
void tailLimits(bool useMidgap, double Eg, double& t, double& b, double& s, double& a, double& fa,
                double& fd, double& split, double& vbEnd, double& cbEnd);

// The four groups of the tail-and-midgap block, in the order they are evaluated. Donor-like
// groups hold positive charge when empty (pt), acceptor-like groups negative charge when
// occupied (nt).
enum TailGroup : int {
  kMidgapDonorGroup = 0,
  kMidgapAcceptorGroup = 1,
  kValenceTailGroup = 2,
  kConductionTailGroup = 3,
  kTailGroupCount = 4
};

inline bool isDonorLike(TailGroup group) {
  return group == kMidgapDonorGroup || group == kValenceTailGroup;
}

// ---- Per-layer cache of the node-independent quantities ----
//
// Apart from n, p, Nc, Nv and ni, everything the defect model forms at a node depends only on
// the layer's values, the node's gap Eg and kT: the edges and densities of every flat band and
// their five exponentials (band_integrals.h), the emission exponentials of the single levels and
// the tail limits. Every node of a layer carries the layer's gap and kT is fixed for a solve, so
// a solver forms these once per solve, one LayerStates per layer (DefectStateTable), and every
// node and Newton iteration reads them instead of calling exp again. An entry records the exact
// Eg and kT it was formed with and serves only nodes with that very gap; a node whose gap differs
// (a device whose node values were set by hand) gets an entry formed for its own gap. Entries are
// formed by the same expressions as the uncached evaluation, so the results are the same doubles
// either way.

// One flat band of states [E1, E2] of constant density g.
struct CachedBand {
  double E1 = 0.0;      // eV above Ev
  double E2 = 0.0;      // eV above Ev
  double g = 0.0;       // cm^-3 eV^-1
  double states = 0.0;  // states the band holds, cm^-3 (the filled ones are states - empty)
  double depth = 0.0;   // depth below Ec at which the coupled solver evaluates capture, eV
  double sigmaN = 0.0;  // cross-sections of a tail-and-midgap band, cm^2 (a defect band
  double sigmaP = 0.0;  // takes its defect's)
  TailGroup group = kMidgapDonorGroup;  // group of a tail-and-midgap band
  BandExponentials x{};
};

// One defect of the layer's list.
struct CachedLevel {
  double emissionN = 0.0;     // a single level's n1/Nc = exp(-Et/kT)
  double emissionP = 0.0;     // a single level's p1/Nv = exp((Et - Eg)/kT)
  std::size_t firstBand = 0;  // a distributed defect's bands in LayerStates::bands
  std::size_t bandCount = 0;  // 0 for a single level
};

// The cached quantities of one layer at one gap and kT.
struct LayerStates {
  double Eg = std::numeric_limits<double>::quiet_NaN();  // eV, the gap the entry was formed at
  double kT = std::numeric_limits<double>::quiet_NaN();  // eV
  std::vector<CachedLevel> levels;  // one per defect of the layer's list, in list order
  std::vector<CachedBand> bands;    // the defects' bands in list order, then the tail block's
  std::size_t tailBegin = 0;        // first band of the tail block
};

// Forms the entry of layer at gap Eg and thermal energy kT into out (reusing its storage). The
// decoupled model and the coupled solver place Gaussian bins by different expressions, so each
// has its own builder; buildLayerStates is the decoupled model's.
using LayerStatesBuilder = void (*)(const Layer& layer, double Eg, double kT, LayerStates& out);
void buildLayerStates(const Layer& layer, double Eg, double kT, LayerStates& out);

// The entries of every layer of a layer list for one solve: work storage of the solvers.
struct DefectStateTable {
  const std::vector<Layer>* layers = nullptr;  // the list the entries were formed from
  double kT = std::numeric_limits<double>::quiet_NaN();
  LayerStatesBuilder builder = nullptr;
  std::vector<LayerStates> entries;  // one per layer, at the layer's bandGap
  // The entry of the last node whose gap differed from its layer's, and that layer's index.
  LayerStates scratch;
  std::size_t scratchLayer = std::numeric_limits<std::size_t>::max();
};

// Forms the entries of every layer of layers at kT with builder, unless the table already holds
// them (same list object, kT and builder). The table does not notice changes made to the layers
// themselves after it was formed: it belongs to one solve.
void prepareDefectStateTable(DefectStateTable& table, const std::vector<Layer>& layers, double kT,
                             LayerStatesBuilder builder);

// The entry for a node of layer `layer` (index into the table's list) with gap Eg: the layer's
// own when Eg is exactly the gap it was formed at, otherwise the scratch entry formed for Eg.
const LayerStates& layerStatesAt(DefectStateTable& table, std::size_t layer, double Eg);

// A width of 0 makes any distribution a single level; distribution 0 is one.
inline bool isSingleLevel(const DefectSpec& defect) {
  return defect.width.value == 0.0 || defect.distribution == 0;
}

// Material values of one node that the defect model reads.
struct NodeBands {
  double bandGap = 0.0;  // Eg, eV
  double nc = 0.0;       // cm^-3
  double nv = 0.0;       // cm^-3
  double ni = 0.0;       // cm^-3
};

// The node's band values as the defect model reads them.
inline NodeBands nodeBands(const Device& d, int i) {
  return NodeBands{d.bandGap[i], d.nc[i], d.nv[i], d.ni[i]};
}

// Node values shared by all states of one node: gap (eV), Nc, Nv (cm^-3), ni^2 (cm^-6), kT (eV)
// and the free carriers n, p (cm^-3).
struct NodeState {
  double Eg, Nc, Nv, ni2, kT, n, p;
};

inline NodeState nodeState(const NodeBands& bands, double n, double p, double kT) {
  return NodeState{bands.bandGap, bands.nc, bands.nv, bands.ni * bands.ni, kT, n, p};
}

// Whether states was formed for this node: the very same gap and kT (bit for bit), one level per
// defect of layer. A check of the callers' invariant.
bool entryFitsNode(const Layer& layer, const LayerStates& states, const NodeBands& bands,
                   double kT);

// The layer walk of a split-interface mesh: every layer ends on a node with dx = 0, after which
// the next layer (if any) takes over. Returns the layer of node i + 1, given that of node i.
inline std::size_t layerAfterNode(const Device& d, int i, std::size_t layer) {
  if (d.dx[i] == 0.0 && layer + 1 < d.layers->size()) return layer + 1;
  return layer;
}

}  // namespace pvstack
