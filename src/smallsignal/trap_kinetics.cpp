// SPDX-License-Identifier: MIT
#include "smallsignal/trap_kinetics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace pvstack {
namespace {

bool isCharged(int chargeType) { return chargeType == 0 || chargeType == 1; }

// A flat band [E1, E2] (eV above Ev) of density g (cm^-3 eV^-1), as sub-levels at the midpoints
// of equal slices no wider than kT/3.
void appendBand(const KineticNode& node, double e1, double e2, double g, const KineticCapture& c,
                std::vector<KineticState>& out) {
  const double width = e2 - e1;
  if (!(width > 0.0) || g == 0.0) return;
  const int slices =
      std::clamp(static_cast<int>(std::ceil(width / (node.kT / 3.0))), 1, kMaxSubLevels);
  const double h = width / slices;
  for (int j = 0; j < slices; ++j) {
    const double e = e1 + (j + 0.5) * h;
    const double n1 = node.Nc * std::exp((e - node.Eg) / node.kT);
    const double p1 = node.Nv * std::exp(-e / node.kT);
    out.push_back(singleLevelState(node, g * h, c, n1, p1));
  }
}

}  // namespace

KineticCapture kineticCapture(const KineticNode& node, double sigmaN, double sigmaP, double depth) {
  KineticCapture c;
  c.cn = sigmaN;
  c.cp = sigmaP;
  if (!(node.hs > 0.0)) return c;
  FieldEnhancement fe =
      applyFieldEnhancement(node.e0, node.affinity, node.Eg, depth, node.Nc, node.Nv, node.field,
                            node.hs, node.efn, node.efp, node.kT, node.threshold, c.cn, c.cp);
  if (node.captureSlopesOff) return c;
  dropFieldSlopesBeyondLimit(node.field, fe);
  // The slopes of sigma (1 + Gamma); cn follows Efn, cp follows Efp.
  c.dcn = {sigmaN * fe.electron.dE0, sigmaN * fe.electron.dQuasiFermi, 0.0,
           sigmaN * fe.electron.dE0Next, sigmaN * fe.electron.dE0Prev};
  c.dcp = {sigmaP * fe.hole.dE0, 0.0, sigmaP * fe.hole.dQuasiFermi, sigmaP * fe.hole.dE0Next,
           sigmaP * fe.hole.dE0Prev};
  return c;
}

KineticState singleLevelState(const KineticNode& node, double Nt, const KineticCapture& c,
                              double n1, double p1) {
  const double sigmaN = c.cn;
  const double sigmaP = c.cp;
  const double captureN = sigmaN * (node.n + n1);
  const double captureP = sigmaP * (node.p + p1);
  const double D = captureN + captureP;
  // Occupied and empty fractions f and 1 - f, each from its own numerator (no cancellation).
  const double f = (sigmaN * node.n + sigmaP * p1) / D;
  const double empty = (sigmaN * n1 + sigmaP * node.p) / D;
  // d nt_qs = aN dn - aP dp, with dn = n/kT (dEfn - dE0) and dp = p/kT (dE0 - dEfp).
  const double aN = Nt * sigmaN * empty / D;
  const double aP = Nt * sigmaP * f / D;
  const double nk = node.n / node.kT;
  const double pk = node.p / node.kT;
  KineticState s{1.0 / (node.vth * D), captureN / D, -(aN * nk + aP * pk), aN * nk, aP * pk};
  if (!(node.hs > 0.0)) return s;
  // Field-enhanced capture: d nt_qs also follows cn and cp.
  const double byCn = Nt * (node.n * empty - n1 * f) / D;
  const double byCp = Nt * (p1 * empty - node.p * f) / D;
  double* const slopes[kTermSlopeCount] = {&s.dE0, &s.dEfn, &s.dEfp, &s.dE0Next, &s.dE0Prev};
  for (int v = 0; v < kTermSlopeCount; ++v) *slopes[v] += byCn * c.dcn[v] + byCp * c.dcp[v];
  return s;
}

KineticState singleLevelState(const KineticNode& node, double Nt, double sigmaN, double sigmaP,
                              double n1, double p1) {
  KineticCapture c;
  c.cn = sigmaN;
  c.cp = sigmaP;
  KineticNode fixed = node;
  fixed.hs = 0.0;
  return singleLevelState(fixed, Nt, c, n1, p1);
}

void appendKineticStates(const Layer& layer, const LayerStates& states, const KineticNode& node,
                         std::vector<KineticState>& out) {
  for (std::size_t j = 0; j < layer.defects.size(); ++j) {
    const DefectSpec& defect = layer.defects[j];
    if (!isCharged(defect.chargeType)) continue;
    const CachedLevel& level = states.levels[j];
    const double sigmaN = defect.sigmaN.value;
    const double sigmaP = defect.sigmaP.value;
    if (level.bandCount == 0) {
      out.push_back(singleLevelState(node, defect.density.value,
                                     kineticCapture(node, sigmaN, sigmaP, defect.energyLevel.value),
                                     node.Nc * level.emissionN, node.Nv * level.emissionP));
      continue;
    }
    for (std::size_t k = level.firstBand; k < level.firstBand + level.bandCount; ++k) {
      const CachedBand& band = states.bands[k];
      appendBand(node, band.E1, band.E2, band.g, kineticCapture(node, sigmaN, sigmaP, band.depth),
                 out);
    }
  }
  if (!layer.hasTailStates) return;
  for (std::size_t k = states.tailBegin; k < states.bands.size(); ++k) {
    const CachedBand& band = states.bands[k];
    appendBand(node, band.E1, band.E2, band.g,
               kineticCapture(node, band.sigmaN, band.sigmaP, band.depth), out);
  }
}

}  // namespace pvstack
