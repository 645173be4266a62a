// SPDX-License-Identifier: MIT
#include "solvers/coupled/trap_terms.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "solvers/decoupled/band_integrals.h"
#include "solvers/decoupled/defect_model.h"

// Layout. The iterate holds three values per node, (E0, Efn, Efp). A term of node i (a trapped
// charge group or the recombination rate R) depends on the node's own three unknowns through
// n = Nc exp((Efn - Ec)/kT), p = Nv exp((Ev - Efp)/kT):
//   dn/dE0 = -n/kT, dn/dEfn = n/kT, dp/dE0 = p/kT, dp/dEfp = -p/kT, np independent of E0,
// and, at interior nodes with field-enhanced capture, on E0 of both neighbours through the
// field F_i = (E0_(i+1) - E0_(i-1))/hs, hs = h_(i-1) + h_i, which scales the capture
// coefficients cn = sigmaN (1 + Gamma_n), cp = sigmaP (1 + Gamma_p).
//
// Every state is either a single level (SRH expressions in closed form) or a flat band of
// constant density (the closed-form band integrals). Donor-like states carry their empty
// states as positive charge (donorLikeCharge, pt), acceptor-like states their filled states as
// negative charge (acceptorLikeCharge, nt), so a filled-state charge takes the negative of the
// empty-state derivatives.

namespace pvstack {
namespace {

// The unknowns a node term can depend on, in the order of the slope arrays below.
enum Variable : int {
  kVarE0 = 0,
  kVarEfn = 1,
  kVarEfp = 2,
  kVarE0Next = 3,
  kVarE0Prev = 4,
  kVariableCount = 5
};
using Slopes = std::array<double, kVariableCount>;

// How the carrier densities move with the unknowns of the node.
struct CarrierSlopes {
  Slopes dn;   // cm^-3 eV^-1
  Slopes dp;   // cm^-3 eV^-1
  Slopes dnp;  // d(np)/dX, cm^-6 eV^-1
};

CarrierSlopes carrierSlopes(double n, double p, double kT) {
  const double np = n * p;
  return CarrierSlopes{Slopes{-n / kT, n / kT, 0.0, 0.0, 0.0},
                       Slopes{p / kT, 0.0, -p / kT, 0.0, 0.0},
                       Slopes{0.0, np / kT, -np / kT, 0.0, 0.0}};
}

// cn depends on Efn (through the electron tunnelling range), cp on Efp.
Slopes electronCaptureSlopes(const CaptureSlopes& c) {
  return Slopes{c.dE0, c.dQuasiFermi, 0.0, c.dE0Next, c.dE0Prev};
}

Slopes holeCaptureSlopes(const CaptureSlopes& c) {
  return Slopes{c.dE0, 0.0, c.dQuasiFermi, c.dE0Next, c.dE0Prev};
}

// A node term and its derivatives with respect to the five unknowns.
struct SensitiveValue {
  double value = 0.0;
  Slopes d{};
};

// The terms of one node, accumulated over all its states.
struct NodeTrapTerms {
  SensitiveValue nt;
  SensitiveValue pt;
  SensitiveValue donorLike;
  SensitiveValue acceptorLike;
  SensitiveValue rate;
};

// Everything about one node that the states of its layer need.
struct NodeInputs {
  double e0, efn, efp;  // eV
  double affinity;      // eV
  double Eg;            // eV
  double Nc, Nv;        // cm^-3
  double ni2;           // cm^-6
  double n, p, np;      // cm^-3, cm^-6
  double kT;            // eV
  double vth;           // cm/s
  double field;         // V/cm
  double hs;            // cm, distance between the two neighbours
  // Field-enhanced capture may apply (interior node, field terms on). Gaussian bins and tail
  // slices then leave the field threshold to applyFieldEnhancement.
  bool fieldGate;
  // The gate holds and the field exceeds the threshold: single levels and uniform bands test
  // this explicitly.
  bool strongField;
  CarrierSlopes slopes;
};

NodeInputs nodeInputs(const Device& d, std::span<const double> iterate, double n, double p, int i,
                      int count, bool fieldTermsOff, double kT, double vth) {
  const std::size_t at = static_cast<std::size_t>(i);
  NodeInputs s{};
  s.e0 = iterate[3 * at];
  s.efn = iterate[3 * at + 1];
  s.efp = iterate[3 * at + 2];
  s.affinity = d.affinity[at];
  s.Eg = d.bandGap[at];
  s.Nc = d.nc[at];
  s.Nv = d.nv[at];
  s.ni2 = d.ni[at] * d.ni[at];
  s.n = n;
  s.p = p;
  s.np = n * p;
  s.kT = kT;
  s.vth = vth;
  s.fieldGate = !fieldTermsOff && i > 0 && i < count - 1;
  s.field = d.field[at];
  s.hs = s.fieldGate ? d.dx[at - 1] + d.dx[at] : 0.0;
  s.strongField = s.fieldGate && std::fabs(s.field) > kFieldEnhancementThresholdVPerCm;
  s.slopes = carrierSlopes(n, p, kT);
  return s;
}

// Capture coefficients (cm^2) of a state at depth (eV below Ec), and their slopes.
struct Capture {
  double cn;
  double cp;
  CaptureSlopes dcn;
  CaptureSlopes dcp;
};

Capture captureCoefficients(const NodeInputs& s, double sigmaN, double sigmaP, double depth,
                            bool enhance) {
  Capture c{sigmaN, sigmaP, CaptureSlopes{}, CaptureSlopes{}};
  if (!enhance) return c;
  const FieldEnhancement fe = applyFieldEnhancement(s.e0, s.affinity, s.Eg, depth, s.Nc, s.Nv,
                                                    s.field, s.hs, s.efn, s.efp, s.kT, c.cn, c.cp);
  // The slopes of sigma (1 + Gamma) use the cross-sections before scaling.
  c.dcn = CaptureSlopes{sigmaN * fe.electron.dE0, sigmaN * fe.electron.dE0Next,
                        sigmaN * fe.electron.dE0Prev, sigmaN * fe.electron.dQuasiFermi};
  c.dcp = CaptureSlopes{sigmaP * fe.hole.dE0, sigmaP * fe.hole.dE0Next, sigmaP * fe.hole.dE0Prev,
                        sigmaP * fe.hole.dQuasiFermi};
  return c;
}

// Adds a band's charge to a charge group: its empty states (sign +1) or its filled states
// (sign -1), the states of the band less the empty ones.
void addBandCharge(SensitiveValue& q, double sign, double charge, const BandTerms& b) {
  q.value += charge;
  q.d[kVarE0] += sign * b.dEmptyE0;
  q.d[kVarEfn] += sign * b.dEmptyEfn;
  q.d[kVarEfp] += sign * b.dEmptyEfp;
  q.d[kVarE0Next] += sign * b.dEmptyE0Next;
  q.d[kVarE0Prev] += sign * b.dEmptyE0Prev;
}

void addRate(SensitiveValue& r, const BandTerms& b) {
  r.value += b.rate;
  r.d[kVarE0] += b.dRateE0;
  r.d[kVarEfn] += b.dRateEfn;
  r.d[kVarEfp] += b.dRateEfp;
  r.d[kVarE0Next] += b.dRateE0Next;
  r.d[kVarE0Prev] += b.dRateE0Prev;
}

// A band of totalStates states (cm^-3) between e1 and e2 (eV above Ev) of density g, capture
// at depth (eV below Ec). Donor-like bands add their empty states to donorCharge, acceptor-like
// ones their filled states to acceptorCharge; a null group means no charge.
void addBand(const NodeInputs& s, double g, double e1, double e2, double totalStates,
             const Capture& c, SensitiveValue* donorCharge, SensitiveValue* acceptorCharge,
             NodeTrapTerms& t) {
  const BandTerms b = bandTermsWithDerivatives(g, e1, e2, s.Eg, s.Nc, s.Nv, c.cn, c.cp, s.vth, s.kT,
                                               s.n, s.p, s.ni2, c.dcn, c.dcp);
  if (donorCharge != nullptr) addBandCharge(*donorCharge, 1.0, b.empty, b);
  if (acceptorCharge != nullptr) addBandCharge(*acceptorCharge, -1.0, totalStates - b.empty, b);
  addRate(t.rate, b);
}

// A single level of density Nt at Et below Ec:
//   D = cn (n + n1) + cp (p + p1), R = vth Nt cn cp (np - ni^2)/D,
//   acceptor-like charge Nt (cn n + cp p1)/D, donor-like charge Nt (cn n1 + cp p)/D,
// differentiated exactly, with n1 and p1 fixed and cn, cp following the field.
void addSingleLevel(const DefectSpec& defect, const NodeInputs& s, NodeTrapTerms& t) {
  const double Nt = defect.density.value;
  const double Et = defect.energyLevel.value;
  const double kT = s.kT;
  const double n1 = s.Nc * std::exp(-Et / kT);
  const double p1 = s.Nv * std::exp(-(s.Eg - Et) / kT);
  const Capture c =
      captureCoefficients(s, defect.sigmaN.value, defect.sigmaP.value, Et, s.strongField);
  const double cn = c.cn;
  const double cp = c.cp;
  const double D = cn * (s.n + n1) + cp * (s.p + p1);
  const double P = s.np - s.ni2;
  const double R = s.vth * Nt * cn * cp * P / D;
  t.rate.value += R;

  const bool acceptorLike = defect.chargeType == 0;
  const bool donorLike = defect.chargeType == 1;
  const double occupied = Nt * (cn * s.n + cp * p1) / D;
  const double empty = Nt * (cn * n1 + cp * s.p) / D;
  if (acceptorLike) t.acceptorLike.value += occupied;
  if (donorLike) t.donorLike.value += empty;

  const Slopes dcn = electronCaptureSlopes(c.dcn);
  const Slopes dcp = holeCaptureSlopes(c.dcp);
  const CarrierSlopes& ds = s.slopes;
  for (int v = 0; v < kVariableCount; ++v) {
    const double dD = dcn[v] * (s.n + n1) + cn * ds.dn[v] + dcp[v] * (s.p + p1) + cp * ds.dp[v];
    t.rate.d[v] +=
        s.vth * Nt * ((dcn[v] * cp + cn * dcp[v]) * P + cn * cp * ds.dnp[v]) / D - R * dD / D;
    if (acceptorLike) {
      t.acceptorLike.d[v] +=
          Nt * (dcn[v] * s.n + cn * ds.dn[v] + dcp[v] * p1) / D - occupied * dD / D;
    }
    if (donorLike) {
      t.donorLike.d[v] += Nt * (dcn[v] * n1 + dcp[v] * s.p + cp * ds.dp[v]) / D - empty * dD / D;
    }
  }
}

// The charge group a defect of the list feeds; a charge type other than 0 or 1 only recombines.
SensitiveValue* donorGroup(const DefectSpec& defect, NodeTrapTerms& t) {
  return defect.chargeType == 1 ? &t.donorLike : nullptr;
}

SensitiveValue* acceptorGroup(const DefectSpec& defect, NodeTrapTerms& t) {
  return defect.chargeType == 0 ? &t.acceptorLike : nullptr;
}

// A uniform band of width w centred Et below Ec; capture evaluated at the centre.
void addUniformBand(const DefectSpec& defect, const NodeInputs& s, NodeTrapTerms& t) {
  const double Nt = defect.density.value;
  const double Et = defect.energyLevel.value;
  const double w = defect.width.value;
  const Capture c =
      captureCoefficients(s, defect.sigmaN.value, defect.sigmaP.value, Et, s.strongField);
  addBand(s, Nt / w, s.Eg - Et - w / 2.0, s.Eg - Et + w / 2.0, Nt, c, donorGroup(defect, t),
          acceptorGroup(defect, t), t);
}

// A Gaussian band of standard deviation w centred Et below Ec, as flat bins; each bin's capture
// is evaluated at its own centre depth.
void addGaussianBand(const DefectSpec& defect, const NodeInputs& s, NodeTrapTerms& t) {
  const double Nt = defect.density.value;
  const double Et = defect.energyLevel.value;
  const double w = defect.width.value;
  for (std::size_t k = 0; k < kGaussianBinWeights.size(); ++k) {
    const double lowEdge = kGaussianBinEdges[k];
    const double highEdge = kGaussianBinEdges[k + 1];
    const double binStates = kGaussianBinWeights[k] * Nt;
    const double binWidth = (highEdge - lowEdge) * w;
    const double depth = Et + (lowEdge + highEdge) / 2.0 * w;
    const Capture c =
        captureCoefficients(s, defect.sigmaN.value, defect.sigmaP.value, depth, s.fieldGate);
    addBand(s, binStates / binWidth, s.Eg - depth - binWidth / 2.0, s.Eg - depth + binWidth / 2.0,
            binStates, c, donorGroup(defect, t), acceptorGroup(defect, t), t);
  }
}

void addDefect(const DefectSpec& defect, const NodeInputs& s, NodeTrapTerms& t) {
  if (defect.width.value == 0.0 || defect.distribution == 0) {
    addSingleLevel(defect, s, t);
  } else if (defect.distribution == 1) {
    addUniformBand(defect, s, t);
  } else {
    addGaussianBand(defect, s, t);
  }
}

// A band of the tail-and-midgap block, with capture at its centre depth.
void addTailBand(const NodeInputs& s, double e1, double e2, double g, double sigmaN, double sigmaP,
                 bool donorLike, NodeTrapTerms& t) {
  const double depth = s.Eg - (e1 + e2) / 2.0;
  const Capture c = captureCoefficients(s, sigmaN, sigmaP, depth, s.fieldGate);
  if (donorLike) {
    addBand(s, g, e1, e2, 0.0, c, &t.pt, nullptr, t);
  } else {
    addBand(s, g, e1, e2, (e2 - e1) * g, c, nullptr, &t.nt, t);
  }
}

// The exponential tails and the flat midgap states. Donor-like midgap states and the valence
// tail give pt, acceptor-like midgap states and the conduction tail give nt.
void addTailStates(const Layer& layer, const NodeInputs& s, NodeTrapTerms& t) {
  const double Eg = s.Eg;
  double Uc = layer.cbTailEnergy.value;
  double Gc = layer.cbTailDensity.value;
  double Uv = layer.vbTailEnergy.value;
  double Gv = layer.vbTailDensity.value;
  double acceptorMidgap = layer.midgapAcceptorDensity.value;
  double donorMidgap = layer.midgapDonorDensity.value;
  double split = Eg - layer.midgapSplit.value;
  double vbDepth = 0.0;
  double cbDepth = 0.0;
  tailLimits(layer.hasMidgapStates, Eg, Uc, Gc, Uv, Gv, acceptorMidgap, donorMidgap, split, vbDepth,
             cbDepth);

  if (vbDepth < split) {
    addTailBand(s, vbDepth, split, donorMidgap, layer.midgapDonorSigmaN.value,
                layer.midgapDonorSigmaP.value, true, t);
  }
  if (split < Eg - cbDepth) {
    addTailBand(s, split, Eg - cbDepth, acceptorMidgap, layer.midgapAcceptorSigmaN.value,
                layer.midgapAcceptorSigmaP.value, false, t);
  }
  if (vbDepth > 0.0) {
    // Slice densities are the exact means of Gv exp(-E/Uv) over each slice.
    const double width = vbDepth / kTailSliceCount;
    for (int j = 0; j < kTailSliceCount; ++j) {
      const double lower = j * width;
      const double upper = (j + 1) * width;
      const double g = Gv * Uv * (std::exp(-lower / Uv) - std::exp(-upper / Uv)) / width;
      addTailBand(s, lower, upper, g, layer.vbTailSigmaN.value, layer.vbTailSigmaP.value, true, t);
    }
  }
  if (cbDepth > 0.0) {
    // Slice densities are the exact means of Gc exp((E - Eg)/Uc) over each slice.
    const double width = cbDepth / kTailSliceCount;
    const double start = Eg - cbDepth;
    for (int j = 0; j < kTailSliceCount; ++j) {
      const double lower = start + j * width;
      const double upper = start + (j + 1) * width;
      const double g =
          Gc * Uc * (std::exp((upper - Eg) / Uc) - std::exp((lower - Eg) / Uc)) / width;
      addTailBand(s, lower, upper, g, layer.cbTailSigmaN.value, layer.cbTailSigmaP.value, false, t);
    }
  }
}

// Band-to-band recombination B (np - ni^2).
void addRadiative(const Layer& layer, const NodeInputs& s, NodeTrapTerms& t) {
  const double B = layer.radiativeCoefficient.value;
  t.rate.value += B * (s.np - s.ni2);
  t.rate.d[kVarEfn] += B * s.np / s.kT;
  t.rate.d[kVarEfp] -= B * s.np / s.kT;
}

void storeGroup(Device& d, std::size_t i, int group, const SensitiveValue& q) {
  d.chargeDerivLocal[3 * group + kUnknownE0][i] = q.d[kVarE0];
  d.chargeDerivLocal[3 * group + kUnknownEfn][i] = q.d[kVarEfn];
  d.chargeDerivLocal[3 * group + kUnknownEfp][i] = q.d[kVarEfp];
  d.chargeDerivNext[group][i] = q.d[kVarE0Next];
  d.chargeDerivPrev[group][i] = q.d[kVarE0Prev];
}

void storeNodeTerms(Device& d, std::size_t i, const Layer& layer, const NodeTrapTerms& t) {
  d.donorLikeCharge[i] = t.donorLike.value;
  d.acceptorLikeCharge[i] = t.acceptorLike.value;
  d.donorDensity[i] = layer.donorDensity.value + t.donorLike.value;
  d.acceptorDensity[i] = layer.acceptorDensity.value + t.acceptorLike.value;
  // Without tail states the tail groups hold nothing (t.nt, t.pt are zero).
  d.nt[i] = t.nt.value;
  d.pt[i] = t.pt.value;
  storeGroup(d, i, kChargeGroupNt, t.nt);
  storeGroup(d, i, kChargeGroupPt, t.pt);
  storeGroup(d, i, kChargeGroupDonorLike, t.donorLike);
  storeGroup(d, i, kChargeGroupAcceptorLike, t.acceptorLike);
  d.recombination[i] = t.rate.value;
  d.recDerivLocal[kUnknownE0][i] = t.rate.d[kVarE0];
  d.recDerivLocal[kUnknownEfn][i] = t.rate.d[kVarEfn];
  d.recDerivLocal[kUnknownEfp][i] = t.rate.d[kVarEfp];
  d.recDerivNext[i] = t.rate.d[kVarE0Next];
  d.recDerivPrev[i] = t.rate.d[kVarE0Prev];
}

}  // namespace

BandTerms bandTermsWithDerivatives(double g, double e1, double e2, double bandGap, double nc,
                                   double nv, double cn, double cp, double vth, double kT, double n,
                                   double p, double ni2, const CaptureSlopes& dcn,
                                   const CaptureSlopes& dcp) {
  const BandDenominatorTerms bt =
      bandDenominatorTerms(e1, e2, bandGap, nc, nv, cn, cp, kT, n, p, ni2);
  const DenominatorIntegral di = denominatorIntegral(bt);
  const double I = di.I;
  const double H = di.H;
  const double d = cp * p - cn * n;
  const double K0 = cn * cp * g * kT * vth;
  const double P = n * p - ni2;

  // L: integral of the part of the occupancy that does not involve d; L_A = dL/dA.
  double L;
  double LA;
  if (di.branch == DenominatorBranch::kDoubleRoot) {
    L = std::log(bt.X2 / bt.X1);
    LA = (bt.X1 - bt.X2) / (bt.X1 * bt.X2);
  } else {
    L = 0.5 * (bt.delta + std::log(bt.D2 / bt.D1));
    LA = (bt.D1 - bt.D2) / (2.0 * bt.D1 * bt.D2);
  }

  BandTerms r;
  r.empty = g * kT * (L + 0.5 * d * I);
  r.rate = K0 * P * I;

  // I, H and L follow the unknowns through A only; the capture coefficients inside the
  // emission terms of D(E) are held fixed.
  const CarrierSlopes cs = carrierSlopes(n, p, kT);
  const Slopes dcnX = electronCaptureSlopes(dcn);
  const Slopes dcpX = holeCaptureSlopes(dcp);
  Slopes dEmpty{};
  Slopes dRate{};
  for (int v = 0; v < kVariableCount; ++v) {
    const double dA = cn * cs.dn[v] + n * dcnX[v] + cp * cs.dp[v] + p * dcpX[v];
    const double dd = p * dcpX[v] + cp * cs.dp[v] - n * dcnX[v] - cn * cs.dn[v];
    dEmpty[v] = g * kT * (LA * dA + 0.5 * (H * dA * d + I * dd));
    // dK0/dX P I, written without dividing by cn or cp so that a zero cross-section is harmless.
    const double dK0 = (dcnX[v] * cp + cn * dcpX[v]) * g * kT * vth;
    dRate[v] = dK0 * P * I + K0 * (P * H * dA + I * cs.dnp[v]);
  }
  r.dEmptyE0 = dEmpty[kVarE0];
  r.dEmptyEfp = dEmpty[kVarEfp];
  r.dEmptyEfn = dEmpty[kVarEfn];
  r.dRateE0 = dRate[kVarE0];
  r.dRateEfp = dRate[kVarEfp];
  r.dRateEfn = dRate[kVarEfn];
  r.dEmptyE0Next = dEmpty[kVarE0Next];
  r.dEmptyE0Prev = dEmpty[kVarE0Prev];
  r.dRateE0Next = dRate[kVarE0Next];
  r.dRateE0Prev = dRate[kVarE0Prev];
  return r;
}

void computeCoupledTrapTerms(Device& d, std::span<const double> iterate, std::span<const double> n,
                             std::span<const double> p, int count, bool fieldTermsOff, double kT) {
  assert(d.layers != nullptr && !d.layers->empty() && !d.layerEnd.empty());
  assert(count <= d.nodeCount && iterate.size() >= 3 * static_cast<std::size_t>(count) &&
         n.size() >= static_cast<std::size_t>(count) &&
         p.size() >= static_cast<std::size_t>(count));
  const std::vector<Layer>& layers = *d.layers;
  const double vth = thermalVelocity(kT);
  std::size_t k = 0;
  for (int i = 0; i < count; ++i) {
    const std::size_t at = static_cast<std::size_t>(i);
    const Layer& layer = layers[k];
    const NodeInputs s = nodeInputs(d, iterate, n[at], p[at], i, count, fieldTermsOff, kT, vth);
    NodeTrapTerms t;
    for (const DefectSpec& defect : layer.defects) addDefect(defect, s, t);
    if (layer.hasTailStates) addTailStates(layer, s, t);
    addRadiative(layer, s, t);
    storeNodeTerms(d, at, layer, t);
    // Shared-node mesh: the node after layerEnd[k] is the next layer's boundary node.
    if (k + 1 < layers.size() && i == d.layerEnd[k]) ++k;
  }
}

}  // namespace pvstack
