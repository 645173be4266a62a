// SPDX-License-Identifier: MIT
#include "physics/trap_terms.h"

#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>
#include <vector>

#include "physics/band_integrals.h"
#include "physics/defect_states.h"

// Slopes. A term of node i (a trapped charge group or the recombination rate R) depends on the
// node's own three unknowns through n = Nc exp((Efn - Ec)/kT), p = Nv exp((Ev - Efp)/kT):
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
//
// Cache. The bands of a layer (edges, densities, capture depths and the five exponentials of
// each), the single levels' emission exponentials and the tail limits depend on the layer, Eg
// and kT only: buildCoupledLayerStates forms them once per layer and solve (see LayerStates in
// defect_states.h), and the node evaluation combines them with the node's carriers and field.

namespace pvstack {
namespace {

// The unknowns a node term can depend on, in the order of the slope arrays below.
enum Variable : int {
  kVarE0 = kUnknownE0,
  kVarEfn = kUnknownEfn,
  kVarEfp = kUnknownEfp,
  kVarE0Next = kNextE0,
  kVarE0Prev = kPreviousE0,
  kVariableCount = kTermSlopeCount
};
using Slopes = SlopeArray;

// cn depends on Efn (through the electron tunnelling range), cp on Efp.
Slopes electronCaptureSlopes(const CaptureSlopes& c) {
  return Slopes{c.dE0, c.dQuasiFermi, 0.0, c.dE0Next, c.dE0Prev};
}

Slopes holeCaptureSlopes(const CaptureSlopes& c) {
  return Slopes{c.dE0, 0.0, c.dQuasiFermi, c.dE0Next, c.dE0Prev};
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
  FieldEnhancement fe = applyFieldEnhancement(s.e0, s.affinity, s.Eg, depth, s.Nc, s.Nv, s.field,
                                              s.hs, s.efn, s.efp, s.kT, s.threshold, c.cn, c.cp);
  if (s.captureSlopesOff) return c;
  if (s.exactCapture) dropFieldSlopesBeyondLimit(s.field, fe);
  // The slopes of sigma (1 + Gamma) use the cross-sections before scaling.
  c.dcn = CaptureSlopes{sigmaN * fe.electron.dE0, sigmaN * fe.electron.dE0Next,
                        sigmaN * fe.electron.dE0Prev, sigmaN * fe.electron.dQuasiFermi};
  c.dcp = CaptureSlopes{sigmaP * fe.hole.dE0, sigmaP * fe.hole.dE0Next, sigmaP * fe.hole.dE0Prev,
                        sigmaP * fe.hole.dQuasiFermi};
  return c;
}

// Adds a band's charge to a charge group: its empty states (sign +1) or its filled states
// (sign -1), the states of the band less the empty ones.
void addBandCharge(TermWithSlopes& q, double sign, double charge, const BandTerms& b) {
  q.value += charge;
  q.d[kVarE0] += sign * b.dEmptyE0;
  q.d[kVarEfn] += sign * b.dEmptyEfn;
  q.d[kVarEfp] += sign * b.dEmptyEfp;
  q.d[kVarE0Next] += sign * b.dEmptyE0Next;
  q.d[kVarE0Prev] += sign * b.dEmptyE0Prev;
}

void addRate(TermWithSlopes& r, const BandTerms& b) {
  r.value += b.rate;
  r.d[kVarE0] += b.dRateE0;
  r.d[kVarEfn] += b.dRateEfn;
  r.d[kVarEfp] += b.dRateEfp;
  r.d[kVarE0Next] += b.dRateE0Next;
  r.d[kVarE0Prev] += b.dRateE0Prev;
}

// The band closed forms and their derivatives, with the carrier slopes cs of the node.
BandTerms bandTerms(const BandExponentials& x, double g, double nc, double nv, double cn, double cp,
                    double vth, double kT, double n, double p, double ni2, const CarrierSlopes& cs,
                    const CaptureSlopes& dcn, const CaptureSlopes& dcp, bool exactCapture) {
  const BandDenominatorTerms bt = bandDenominatorTerms(x, nc, nv, cn, cp, n, p, ni2);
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
  if (exactCapture) {
    // The capture coefficients inside D(E) = A + cn n1(E) + cp p1(E) as well. From the
    // integrands, with int dE/D = kT I and int dE/D^2 = -kT H:
    //   d empty/d cn = g kT cp P H,   d empty/d cp = -g kT cn P H,
    //   d rate/d cn  = (the part through A and K0) - g vth cp P Sn,
    //   d rate/d cp  = (the part through A and K0) - g vth cn P Sp,
    // with Sn = int cn n1/D^2 dE and Sp = int cp p1/D^2 dE. Their sum is int (D - A)/D^2 dE =
    // kT (I + A H) and their difference kT int D'(E)/D^2 dE = kT (1/D1 - 1/D2), as
    // dD/dE = (cn n1 - cp p1)/kT. The loop above took the parts through A and d; the rest is
    // added here.
    const double sumS = kT * (I + bt.A * H);
    const double differenceS = kT * (1.0 / bt.D1 - 1.0 / bt.D2);
    const double sn = 0.5 * (sumS + differenceS);
    const double sp = 0.5 * (sumS - differenceS);
    const double emptyByCn = g * kT * cp * P * H - g * kT * (LA * n + 0.5 * (H * n * d - I * n));
    const double emptyByCp = -g * kT * cn * P * H - g * kT * (LA * p + 0.5 * (H * p * d + I * p));
    const double rateByCn = -g * vth * cp * P * sn;
    const double rateByCp = -g * vth * cn * P * sp;
    for (int v = 0; v < kVariableCount; ++v) {
      dEmpty[v] += emptyByCn * dcnX[v] + emptyByCp * dcpX[v];
      dRate[v] += rateByCn * dcnX[v] + rateByCp * dcpX[v];
    }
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

// A band of the layer's entry (edges, density, states and exponentials), with the capture
// coefficients c. Donor-like bands add their empty states to donorCharge, acceptor-like ones
// their filled states to acceptorCharge; a null group means no charge.
void addBand(const NodeInputs& s, const CachedBand& band, const Capture& c,
             TermWithSlopes* donorCharge, TermWithSlopes* acceptorCharge, NodeTrapTerms& t) {
  const BandTerms b = bandTerms(band.x, band.g, s.Nc, s.Nv, c.cn, c.cp, s.vth, s.kT, s.n, s.p,
                                s.ni2, s.slopes, c.dcn, c.dcp, s.exactCapture);
  if (donorCharge != nullptr) addBandCharge(*donorCharge, 1.0, b.empty, b);
  if (acceptorCharge != nullptr) addBandCharge(*acceptorCharge, -1.0, band.states - b.empty, b);
  addRate(t.rate, b);
}

// A single level of density Nt at Et below Ec:
//   D = cn (n + n1) + cp (p + p1), R = vth Nt cn cp (np - ni^2)/D,
//   acceptor-like charge Nt (cn n + cp p1)/D, donor-like charge Nt (cn n1 + cp p)/D,
// differentiated exactly, with n1 and p1 fixed and cn, cp following the field.
// Without field enhancement cn and cp are the cross-sections themselves, the neighbours do not
// enter, and the derivatives reduce to those of n, p and np: the same values, fewer operations.
void addSingleLevelAtFixedCapture(const DefectSpec& defect, double n1, double p1,
                                  const NodeInputs& s, NodeTrapTerms& t) {
  const double Nt = defect.density.value;
  const double cn = defect.sigmaN.value;
  const double cp = defect.sigmaP.value;
  const double D = cn * (s.n + n1) + cp * (s.p + p1);
  const double P = s.np - s.ni2;
  const double R = s.vth * Nt * cn * cp * P / D;
  t.rate.value += R;
  if (!s.withSlopes) {
    if (defect.chargeType == 0) t.acceptorLike.value += Nt * (cn * s.n + cp * p1) / D;
    if (defect.chargeType == 1) t.donorLike.value += Nt * (cn * n1 + cp * s.p) / D;
    return;
  }

  // Slopes of n, p and np: dn = (-n, n, 0)/kT, dp = (p, 0, -p)/kT, dnp = (0, np, -np)/kT.
  const double invD = 1.0 / D;
  const double nk = s.n / s.kT * invD;
  const double pk = s.p / s.kT * invD;
  const double npk = s.np / s.kT * invD;
  // dD/dX divided by D.
  const double dD[3] = {-cn * nk + cp * pk, cn * nk, -cp * pk};
  const double rateScale = s.vth * Nt * cn * cp;
  t.rate.d[kVarE0] += -R * dD[0];
  t.rate.d[kVarEfn] += rateScale * npk - R * dD[1];
  t.rate.d[kVarEfp] += -rateScale * npk - R * dD[2];
  if (defect.chargeType == 0) {
    const double occupied = Nt * (cn * s.n + cp * p1) / D;
    t.acceptorLike.value += occupied;
    t.acceptorLike.d[kVarE0] += -Nt * cn * nk - occupied * dD[0];
    t.acceptorLike.d[kVarEfn] += Nt * cn * nk - occupied * dD[1];
    t.acceptorLike.d[kVarEfp] += -occupied * dD[2];
  } else if (defect.chargeType == 1) {
    const double empty = Nt * (cn * n1 + cp * s.p) / D;
    t.donorLike.value += empty;
    t.donorLike.d[kVarE0] += Nt * cp * pk - empty * dD[0];
    t.donorLike.d[kVarEfn] += -empty * dD[1];
    t.donorLike.d[kVarEfp] += -Nt * cp * pk - empty * dD[2];
  }
}

void addSingleLevel(const DefectSpec& defect, const CachedLevel& level, const NodeInputs& s,
                    NodeTrapTerms& t) {
  const double Nt = defect.density.value;
  const double Et = defect.energyLevel.value;
  const double n1 = s.Nc * level.emissionN;
  const double p1 = s.Nv * level.emissionP;
  if (!s.strongField) {
    addSingleLevelAtFixedCapture(defect, n1, p1, s, t);
    return;
  }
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
TermWithSlopes* donorGroup(const DefectSpec& defect, NodeTrapTerms& t) {
  return defect.chargeType == 1 ? &t.donorLike : nullptr;
}

TermWithSlopes* acceptorGroup(const DefectSpec& defect, NodeTrapTerms& t) {
  return defect.chargeType == 0 ? &t.acceptorLike : nullptr;
}

// A distributed defect, band by band: a uniform band has one, with capture at the level Et
// (its centre) tested against the field threshold here; a Gaussian has one per bin, with
// capture at the bin's centre depth and the threshold left to applyFieldEnhancement.
void addDefectBands(const DefectSpec& defect, const CachedLevel& level,
                    const std::vector<CachedBand>& bands, const NodeInputs& s, NodeTrapTerms& t) {
  const bool enhance = defect.distribution == 1 ? s.strongField : s.fieldGate;
  for (std::size_t k = level.firstBand; k < level.firstBand + level.bandCount; ++k) {
    const CachedBand& band = bands[k];
    const Capture c =
        captureCoefficients(s, defect.sigmaN.value, defect.sigmaP.value, band.depth, enhance);
    addBand(s, band, c, donorGroup(defect, t), acceptorGroup(defect, t), t);
  }
}

void addDefect(const DefectSpec& defect, const CachedLevel& level,
               const std::vector<CachedBand>& bands, const NodeInputs& s, NodeTrapTerms& t) {
  if (isSingleLevel(defect)) {
    addSingleLevel(defect, level, s, t);
  } else {
    addDefectBands(defect, level, bands, s, t);
  }
}

// The exponential tails and the flat midgap states, with capture at each band's centre depth.
// Donor-like midgap states and the valence tail give pt, acceptor-like midgap states and the
// conduction tail give nt.
void addTailStates(const LayerStates& states, const NodeInputs& s, NodeTrapTerms& t) {
  for (std::size_t k = states.tailBegin; k < states.bands.size(); ++k) {
    const CachedBand& band = states.bands[k];
    const Capture c = captureCoefficients(s, band.sigmaN, band.sigmaP, band.depth, s.fieldGate);
    if (isDonorLike(band.group)) {
      addBand(s, band, c, &t.pt, nullptr, t);
    } else {
      addBand(s, band, c, nullptr, &t.nt, t);
    }
  }
}

// A band of the coupled entry, with its exponentials formed at the entry's gap and kT.
CachedBand coupledBand(double e1, double e2, double g, double states, double depth, double Eg,
                       double kT) {
  CachedBand b;
  b.E1 = e1;
  b.E2 = e2;
  b.g = g;
  b.states = states;
  b.depth = depth;
  b.x = bandExponentials(e1, e2, Eg, kT);
  return b;
}

// A uniform band of width w centred Et below Ec, capture at the centre.
void uniformBand(const DefectSpec& defect, double Eg, double kT, LayerStates& out) {
  const double Nt = defect.density.value;
  const double Et = defect.energyLevel.value;
  const double w = defect.width.value;
  out.bands.push_back(coupledBand(Eg - Et - w / 2.0, Eg - Et + w / 2.0, Nt / w, Nt, Et, Eg, kT));
}

// A Gaussian band of standard deviation w centred Et below Ec, as flat bins, each with capture
// at its own centre depth.
void gaussianBins(const DefectSpec& defect, double Eg, double kT, LayerStates& out) {
  const double Nt = defect.density.value;
  const double Et = defect.energyLevel.value;
  const double w = defect.width.value;
  for (std::size_t k = 0; k < kGaussianBinWeights.size(); ++k) {
    const double lowEdge = kGaussianBinEdges[k];
    const double highEdge = kGaussianBinEdges[k + 1];
    const double binStates = kGaussianBinWeights[k] * Nt;
    const double binWidth = (highEdge - lowEdge) * w;
    const double depth = Et + (lowEdge + highEdge) / 2.0 * w;
    out.bands.push_back(coupledBand(Eg - depth - binWidth / 2.0, Eg - depth + binWidth / 2.0,
                                    binStates / binWidth, binStates, depth, Eg, kT));
  }
}

// A band of the tail-and-midgap block, capture at its centre depth.
void tailBand(TailGroup group, double e1, double e2, double g, double sigmaN, double sigmaP,
              double Eg, double kT, LayerStates& out) {
  const double depth = Eg - (e1 + e2) / 2.0;
  CachedBand b = coupledBand(e1, e2, g, (e2 - e1) * g, depth, Eg, kT);
  b.sigmaN = sigmaN;
  b.sigmaP = sigmaP;
  b.group = group;
  out.bands.push_back(b);
}

// The bands of the exponential tails and the flat midgap states.
void tailBands(const Layer& layer, double Eg, double kT, LayerStates& out) {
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
    tailBand(kMidgapDonorGroup, vbDepth, split, donorMidgap, layer.midgapDonorSigmaN.value,
             layer.midgapDonorSigmaP.value, Eg, kT, out);
  }
  if (split < Eg - cbDepth) {
    tailBand(kMidgapAcceptorGroup, split, Eg - cbDepth, acceptorMidgap,
             layer.midgapAcceptorSigmaN.value, layer.midgapAcceptorSigmaP.value, Eg, kT, out);
  }
  if (vbDepth > 0.0) {
    // Slice densities are the exact means of Gv exp(-E/Uv) over each slice.
    const double width = vbDepth / kTailSliceCount;
    for (int j = 0; j < kTailSliceCount; ++j) {
      const double lower = j * width;
      const double upper = (j + 1) * width;
      const double g = Gv * Uv * (std::exp(-lower / Uv) - std::exp(-upper / Uv)) / width;
      tailBand(kValenceTailGroup, lower, upper, g, layer.vbTailSigmaN.value,
               layer.vbTailSigmaP.value, Eg, kT, out);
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
      tailBand(kConductionTailGroup, lower, upper, g, layer.cbTailSigmaN.value,
               layer.cbTailSigmaP.value, Eg, kT, out);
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

}  // namespace

CarrierSlopes carrierSlopes(double n, double p, double kT) {
  const double np = n * p;
  return CarrierSlopes{Slopes{-n / kT, n / kT, 0.0, 0.0, 0.0},
                       Slopes{p / kT, 0.0, -p / kT, 0.0, 0.0},
                       Slopes{0.0, np / kT, -np / kT, 0.0, 0.0}};
}

NodeInputs nodeInputs(const Device& d, int i, double e0, double efn, double efp, double n, double p,
                      bool fieldGate, double vth, bool withSlopes, bool exactCapture) {
  const double kT = d.kT;
  const std::size_t at = static_cast<std::size_t>(i);
  NodeInputs s;
  s.e0 = e0;
  s.efn = efn;
  s.efp = efp;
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
  s.fieldGate = fieldGate;
  s.field = d.field[at];
  s.hs = s.fieldGate ? d.dx[at - 1] + d.dx[at] : 0.0;
  s.threshold = d.fieldEnhancementThreshold;
  s.strongField = s.fieldGate && std::fabs(s.field) > s.threshold;
  s.withSlopes = withSlopes;
  s.exactCapture = exactCapture;
  s.slopes = carrierSlopes(n, p, kT);
  return s;
}

NodeTrapTerms trapTermsAtNode(const Layer& layer, const LayerStates& states, const NodeInputs& s) {
  assert(states.levels.size() == layer.defects.size());
  NodeTrapTerms t;
  for (std::size_t j = 0; j < layer.defects.size(); ++j) {
    addDefect(layer.defects[j], states.levels[j], states.bands, s, t);
  }
  if (layer.hasTailStates) addTailStates(states, s, t);
  addRadiative(layer, s, t);
  return t;
}

BandTerms bandTermsWithDerivatives(double g, double e1, double e2, double bandGap, double nc,
                                   double nv, double cn, double cp, double vth, double kT, double n,
                                   double p, double ni2, const CaptureSlopes& dcn,
                                   const CaptureSlopes& dcp, bool exactCapture) {
  return bandTermsWithDerivatives(bandExponentials(e1, e2, bandGap, kT), g, nc, nv, cn, cp, vth, kT,
                                  n, p, ni2, dcn, dcp, exactCapture);
}

BandTerms bandTermsWithDerivatives(const BandExponentials& x, double g, double nc, double nv,
                                   double cn, double cp, double vth, double kT, double n, double p,
                                   double ni2, const CaptureSlopes& dcn, const CaptureSlopes& dcp,
                                   bool exactCapture) {
  return bandTerms(x, g, nc, nv, cn, cp, vth, kT, n, p, ni2, carrierSlopes(n, p, kT), dcn, dcp,
                   exactCapture);
}

void buildCoupledLayerStates(const Layer& layer, double Eg, double kT, LayerStates& out) {
  out.Eg = Eg;
  out.kT = kT;
  out.levels.clear();
  out.bands.clear();
  for (const DefectSpec& defect : layer.defects) {
    const double Et = defect.energyLevel.value;
    CachedLevel level;
    level.emissionN = std::exp(-Et / kT);
    level.emissionP = std::exp(-(Eg - Et) / kT);
    level.firstBand = out.bands.size();
    if (!isSingleLevel(defect)) {
      if (defect.distribution == 1) {
        uniformBand(defect, Eg, kT, out);
      } else {
        gaussianBins(defect, Eg, kT, out);
      }
    }
    level.bandCount = out.bands.size() - level.firstBand;
    out.levels.push_back(level);
  }
  out.tailBegin = out.bands.size();
  if (layer.hasTailStates) tailBands(layer, Eg, kT, out);
}

}  // namespace pvstack
