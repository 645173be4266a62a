// SPDX-License-Identifier: MIT
#include "solvers/coupled/trap_terms.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cmath>
#include <cstddef>

#include "numerics/bernoulli.h"
#include "physics/band_integrals.h"
#include "physics/defect_states.h"
#include "physics/recombination.h"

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
//
// Cache. The bands of a layer (edges, densities, capture depths and the five exponentials of
// each), the single levels' emission exponentials and the tail limits depend on the layer, Eg
// and kT only: buildCoupledLayerStates forms them once per layer and solve (see LayerStates in
// defect_states.h), and the node loop combines them with the node's carriers and field.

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
  double threshold;     // V/cm, field above which capture is enhanced
  // Field-enhanced capture may apply (interior node, field terms on). Gaussian bins and tail
  // slices then leave the field threshold to applyFieldEnhancement.
  bool fieldGate;
  // The gate holds and the field exceeds the threshold: single levels and uniform bands test
  // this explicitly.
  bool strongField;
  // The derivatives are wanted (else the single levels at fixed capture, the common case, form
  // their values only; the other states form both).
  bool withSlopes;
  // The band integrals are also differentiated through the capture coefficients inside their
  // emission terms (TermSlopes::kExact).
  bool exactCapture;
  // The capture coefficients' own slopes are left out (their values stay): the slopes of the
  // terms then run through the carrier densities alone (a half box's chain rule, see
  // halfBoxTerms).
  bool captureSlopesOff = false;
  CarrierSlopes slopes;
};

NodeInputs nodeInputs(const Device& d, std::span<const double> iterate, double n, double p, int i,
                      int count, bool fieldTermsOff, double kT, double vth, TermSlopes slopes) {
  const std::size_t at = static_cast<std::size_t>(i);
  NodeInputs s;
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
  s.threshold = d.fieldEnhancementThreshold;
  s.strongField = s.fieldGate && std::fabs(s.field) > s.threshold;
  s.withSlopes = slopes != TermSlopes::kSkipped;
  s.exactCapture = slopes == TermSlopes::kExact;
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
                                     int i, double kT) {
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
                           double kT, double t) {
  const int material = std::min(i, j);
  const HalfBoxCarriers a = carriersInMaterialOf(d, material, iterate, i, kT);
  const HalfBoxCarriers b = carriersInMaterialOf(d, material, iterate, j, kT);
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

HalfBoxCentre halfBoxCentre(const Device& d, std::span<const double> iterate, int i, int j,
                            double kT) {
  constexpr double kCentre = 0.25;
  return halfBoxPoint(d, iterate, i, j, kT, kCentre);
}

BoundaryBoxCarriers boundaryBoxCarriers(const Device& d, std::span<const double> iterate, int i,
                                        double kT) {
  const HalfBoxCentre front = halfBoxCentre(d, iterate, i, i - 1, kT);
  const HalfBoxCentre back = halfBoxCentre(d, iterate, i, i + 1, kT);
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

HalfBoxCarriers boxCarriers(const Device& d, std::span<const double> iterate, int i, double kT,
                            bool opensLayer, HalfBoxSampling sampling) {
  const std::size_t at = static_cast<std::size_t>(i);
  if (!opensLayer) return HalfBoxCarriers{d.n[at], d.p[at]};
  if (sampling == HalfBoxSampling::kCentre) return boundaryBoxCarriers(d, iterate, i, kT).mean;
  const HalfBoxCarriers front = carriersInMaterialOf(d, i - 1, iterate, i, kT);
  const double wFront = frontHalfBoxWeight(d, i);
  const double wBack = backHalfBoxWeight(d, i);
  return HalfBoxCarriers{wFront * front.n + wBack * d.n[at], wFront * front.p + wBack * d.p[at]};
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

CoupledTrapTermSweep::CoupledTrapTermSweep(Device& d, std::span<const double> iterate,
                                           std::span<const double> n, std::span<const double> p,
                                           int count, bool fieldTermsOff, double kT,
                                           DefectStateTable& table, TermSlopes slopes,
                                           HalfBoxSampling sampling)
    : d_(d),
      iterate_(iterate),
      n_(n),
      p_(p),
      count_(count),
      fieldTermsOff_(fieldTermsOff),
      kT_(kT),
      vth_(thermalVelocity(kT)),
      table_(table),
      slopes_(slopes),
      sampling_(sampling) {
  assert(d.layers != nullptr && !d.layers->empty() && !d.layerEnd.empty());
  assert(count <= d.nodeCount && iterate.size() >= 3 * static_cast<std::size_t>(count) &&
         n.size() >= static_cast<std::size_t>(count) &&
         p.size() >= static_cast<std::size_t>(count));
  prepareDefectStateTable(table, *d.layers, kT, buildCoupledLayerStates);
}

namespace {

// The terms of the states of layer layerIndex (of table's layers) at the node inputs s.
NodeTrapTerms layerTerms(const Layer& layer, DefectStateTable& table, std::size_t layerIndex,
                         const NodeInputs& s) {
  const LayerStates& states = layerStatesAt(table, layerIndex, s.Eg);
  assert(states.levels.size() == layer.defects.size());
  NodeTrapTerms t;
  for (std::size_t j = 0; j < layer.defects.size(); ++j) {
    addDefect(layer.defects[j], states.levels[j], states.bands, s, t);
  }
  if (layer.hasTailStates) addTailStates(states, s, t);
  addRadiative(layer, s, t);
  return t;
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
  const int neighbourE0 = towardsNext ? kVarE0Next : kVarE0Prev;
  NodeTrapTerms sum;
  levels = HalfBoxSlopes{};
  for (int k = 0; k < quadrature.count; ++k) {
    const double weight = quadrature.weight[static_cast<std::size_t>(k)];
    const HalfBoxCentre c =
        halfBoxPoint(d, iterate, i, j, s.kT, quadrature.t[static_cast<std::size_t>(k)]);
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
      const double byN = c.n > 0.0 ? term.d[kVarEfn] * s.kT / c.n : 0.0;
      const double byP = c.p > 0.0 ? -term.d[kVarEfp] * s.kT / c.p : 0.0;
      Slopes capture{};
      if (s.fieldGate) {
        for (int v = 0; v < kVariableCount; ++v) capture[v] = withCapture.d[v] - term.d[v];
      }
      total.d[kVarE0] += weight * (capture[kVarE0] + byN * c.dnNode[0] + byP * c.dpNode[0]);
      total.d[kVarEfn] += weight * (capture[kVarEfn] + byN * c.dnNode[1]);
      total.d[kVarEfp] += weight * (capture[kVarEfp] + byP * c.dpNode[2]);
      total.d[kVarE0Next] += weight * capture[kVarE0Next];
      total.d[kVarE0Prev] += weight * capture[kVarE0Prev];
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
      nodeInputs(d_, iterate_, n_[at], p_[at], i, count_, fieldTermsOff_, kT_, vth_, slopes_);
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
    const HalfBoxCarriers front = carriersInMaterialOf(d_, i - 1, iterate_, i, kT_);
    NodeInputs sFront = s;
    sFront.affinity = d_.affinity[at - 1];
    sFront.Eg = d_.bandGap[at - 1];
    sFront.Nc = d_.nc[at - 1];
    sFront.Nv = d_.nv[at - 1];
    sFront.ni2 = d_.ni[at - 1] * d_.ni[at - 1];
    sFront.n = front.n;
    sFront.p = front.p;
    sFront.np = front.n * front.p;
    sFront.slopes = carrierSlopes(front.n, front.p, kT_);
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
                             std::span<const double> p, int count, bool fieldTermsOff, double kT,
                             DefectStateTable& table) {
  CoupledTrapTermSweep sweep(d, iterate, n, p, count, fieldTermsOff, kT, table,
                             TermSlopes::kSkipped);
  for (int i = 0; i < count; ++i) sweep.at(i);
}

void computeCoupledTrapTerms(Device& d, std::span<const double> iterate, std::span<const double> n,
                             std::span<const double> p, int count, bool fieldTermsOff, double kT) {
  DefectStateTable table;
  computeCoupledTrapTerms(d, iterate, n, p, count, fieldTermsOff, kT, table);
}

}  // namespace pvstack
