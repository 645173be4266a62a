// SPDX-License-Identifier: MIT
#include "physics/recombination.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "physics/band_integrals.h"

// A single level uses the SRH expressions directly:
//   n1 = Nc exp(-Et/kT), p1 = Nv exp((Et - Eg)/kT), D = sigmaN (n + n1) + sigmaP (p + p1),
//   rate vth sigmaN sigmaP (np - ni^2)/D per state;
// every band of the layer's entry takes the closed-form rate integral.

namespace pvstack {
namespace {

// v_th^2 per unit kT: v_th = sqrt(kThermalVelocitySquaredCm2PerS2PerEv * kT[eV]) cm/s.
constexpr double kThermalVelocitySquaredCm2PerS2PerEv = 3.8682e15;

// SRH rate of one defect of the list, whatever its charge type.
NodeRecombination defectRecombination(const DefectSpec& defect, const CachedLevel& level,
                                      const std::vector<CachedBand>& bands, const NodeState& s,
                                      bool holeStep, double vth) {
  const double Nt = defect.density.value;
  const double sigmaN = defect.sigmaN.value;
  const double sigmaP = defect.sigmaP.value;
  const double n = s.n;
  const double p = s.p;
  const double kT = s.kT;
  NodeRecombination r;

  if (isSingleLevel(defect)) {
    const double n1 = s.Nc * level.emissionN;
    const double p1 = s.Nv * level.emissionP;
    const double D = sigmaN * (n + n1) + sigmaP * (p + p1);
    const double C = Nt * vth * sigmaN * sigmaP;
    const double excess = n * p - s.ni2;
    r.rate = C * excess / D;
    if (holeStep) {
      r.dRate = (C / (D * D)) * (-D * n * p / kT + sigmaP * p * excess / kT);
    } else {
      r.dRate = (C / (D * D)) * (D * n * p / kT - sigmaN * n * excess / kT);
    }
    return r;
  }

  for (std::size_t k = level.firstBand; k < level.firstBand + level.bandCount; ++k) {
    const CachedBand& b = bands[k];
    double R = 0.0;
    double dR = 0.0;
    bandSrhRate(holeStep, b.x, b.g, s.Nc, s.Nv, sigmaN, sigmaP, vth, kT, n, p, s.ni2, R, dR);
    r.rate += R;
    r.dRate += dR;
  }
  return r;
}

// SRH rate through the tail-and-midgap block; each group is summed over its bands first.
NodeRecombination tailRecombination(const LayerStates& states, const NodeState& s, bool holeStep,
                                    double vth) {
  std::array<double, kTailGroupCount> rate{};
  std::array<double, kTailGroupCount> dRate{};
  for (std::size_t k = states.tailBegin; k < states.bands.size(); ++k) {
    const CachedBand& b = states.bands[k];
    double R = 0.0;
    double dR = 0.0;
    bandSrhRate(holeStep, b.x, b.g, s.Nc, s.Nv, b.sigmaN, b.sigmaP, vth, s.kT, s.n, s.p, s.ni2, R,
                dR);
    rate[b.group] += R;
    dRate[b.group] += dR;
  }
  NodeRecombination r;
  for (int group = 0; group < kTailGroupCount; ++group) {
    r.rate += rate[group];
    r.dRate += dRate[group];
  }
  return r;
}

}  // namespace

double thermalVelocity(double kT) { return std::sqrt(kThermalVelocitySquaredCm2PerS2PerEv * kT); }

NodeRecombination recombinationAtNode(const Layer& layer, const NodeBands& bands, bool holeStep,
                                      double n, double p, double kT, double vth) {
  LayerStates states;
  buildLayerStates(layer, bands.bandGap, kT, states);
  return recombinationAtNode(layer, states, bands, holeStep, n, p, kT, vth);
}

NodeRecombination recombinationAtNode(const Layer& layer, const LayerStates& states,
                                      const NodeBands& bands, bool holeStep, double n, double p,
                                      double kT, double vth) {
  assert(entryFitsNode(layer, states, bands, kT));
  const NodeState s = nodeState(bands, n, p, kT);
  NodeRecombination r;
  for (std::size_t k = 0; k < layer.defects.size(); ++k) {
    const NodeRecombination rd =
        defectRecombination(layer.defects[k], states.levels[k], states.bands, s, holeStep, vth);
    r.rate += rd.rate;
    r.dRate += rd.dRate;
  }
  if (layer.hasTailStates) {
    const NodeRecombination rt = tailRecombination(states, s, holeStep, vth);
    r.rate += rt.rate;
    r.dRate += rt.dRate;
  }
  // Band-to-band (radiative) recombination.
  const double B = layer.radiativeCoefficient.value;
  r.rate += B * (n * p - s.ni2);
  if (holeStep) {
    r.dRate -= B * n * p / kT;
  } else {
    r.dRate += B * n * p / kT;
  }
  return r;
}

void computeRecombination(Device& d, bool holeStep, std::span<const double> n,
                          std::span<const double> p, int count) {
  DefectStateTable table;
  computeRecombination(d, holeStep, n, p, count, table);
}

void computeRecombination(Device& d, bool holeStep, std::span<const double> n,
                          std::span<const double> p, int count, DefectStateTable& table) {
  const double kT = d.kT;
  assert(d.layers != nullptr && !d.layers->empty());
  assert(count <= d.nodeCount && n.size() >= static_cast<std::size_t>(count) &&
         p.size() >= static_cast<std::size_t>(count));
  prepareDefectStateTable(table, *d.layers, kT, buildLayerStates);
  const double vth = thermalVelocity(kT);
  std::size_t layer = 0;
  for (int i = 0; i < count; ++i) {
    const Layer& l = (*d.layers)[layer];
    const LayerStates& states = layerStatesAt(table, layer, d.bandGap[i]);
    const NodeRecombination r =
        recombinationAtNode(l, states, nodeBands(d, i), holeStep, n[i], p[i], kT, vth);
    d.recombination[i] = r.rate;
    d.dRecombination[i] = r.dRate;
    layer = layerAfterNode(d, i, layer);
  }
}

}  // namespace pvstack
