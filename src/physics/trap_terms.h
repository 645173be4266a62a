// SPDX-License-Identifier: MIT
#pragma once

#include <array>

#include "device/device.h"
#include "io/layer.h"
#include "physics/defect_states.h"
#include "physics/field_enhancement.h"

// Trapped charge and recombination of one node with all the derivatives a Newton Jacobian or a
// small-signal linearisation needs, including the dependence on the neighbouring vacuum levels
// that field-enhanced capture brings in: each state's term and its slopes are formed in one
// place. A node's terms depend on its own unknowns (E0, Efn, Efp) through
//   n = Nc exp((Efn - Ec)/kT), p = Nv exp((Ev - Efp)/kT), Ec = E0 - chi, Ev = Ec - Eg,
// and, with field-enhanced capture, on E0 of both neighbours through the field.

namespace pvstack {

// The order of a node term's slopes: by the node's own unknowns (E0, Efn, Efp, eV), then by E0 of
// its neighbours.
inline constexpr int kUnknownE0 = 0;
inline constexpr int kUnknownEfn = 1;
inline constexpr int kUnknownEfp = 2;
// Slopes with respect to E0 of the next and of the previous node follow the node's own three.
inline constexpr int kNextE0 = 3;
inline constexpr int kPreviousE0 = 4;
inline constexpr int kTermSlopeCount = 5;

using SlopeArray = std::array<double, kTermSlopeCount>;

// A node term and its derivatives with respect to (E0, Efn, Efp, E0 next, E0 previous).
struct TermWithSlopes {
  double value;
  SlopeArray d;
};

// The terms of one node, accumulated over all its states: the trapped-charge groups and the
// recombination rate R. Cleared value by value: a blanket zero-initialisation of these 240
// bytes becomes a string-store instruction whose start-up cost is a good part of the whole node
// for a single level.
struct NodeTrapTerms {
  TermWithSlopes nt;
  TermWithSlopes pt;
  TermWithSlopes donorLike;
  TermWithSlopes acceptorLike;
  TermWithSlopes rate;
  NodeTrapTerms() {
    for (TermWithSlopes* v : {&nt, &pt, &donorLike, &acceptorLike, &rate}) {
      v->value = 0.0;
      for (double& slope : v->d) slope = 0.0;
    }
  }
};

// The slope of the trapped charge Q = donorLike - acceptorLike + pt - nt of Poisson's equation
// with respect to variable v (kUnknownE0 .. kPreviousE0).
inline double trappedChargeSlope(const NodeTrapTerms& t, int v) {
  return t.donorLike.d[v] - t.acceptorLike.d[v] + t.pt.d[v] - t.nt.d[v];
}

// Derivatives of a capture coefficient c = sigma (1 + Gamma) with respect to E0 of the node,
// of the next and previous node, and the carrier's quasi-Fermi level of the node.
struct CaptureSlopes {
  double dE0 = 0.0;
  double dE0Next = 0.0;
  double dE0Prev = 0.0;
  double dQuasiFermi = 0.0;
};

// Empty-state density and SRH rate of a flat band of states, with derivatives.
struct BandTerms {
  double empty = 0.0;  // cm^-3
  double dEmptyE0 = 0.0, dEmptyEfp = 0.0, dEmptyEfn = 0.0;
  double rate = 0.0;  // cm^-3 s^-1
  double dRateE0 = 0.0, dRateEfp = 0.0, dRateEfn = 0.0;
  double dEmptyE0Next = 0.0, dEmptyE0Prev = 0.0;
  double dRateE0Next = 0.0, dRateE0Prev = 0.0;
};

// The flat-band closed forms with the capture coefficients cn, cp (cm^2, field-enhanced
// cross-sections) for states of density g (cm^-3 eV^-1) between E1 and E2 (eV above Ev).
// Unless exactCapture, the integrals are differentiated through A = cn n + cp p only (the
// Newton Jacobian's choice), so with field enhancement the derivatives are approximate; with
// exactCapture the capture coefficients inside the emission terms of D(E) are followed too,
// and the derivatives are exact (up to the closed forms' own accuracy limits, band_integrals.h).
// Without field enhancement (dcn = dcp = 0) both are exact and the same numbers.
BandTerms bandTermsWithDerivatives(double g, double e1, double e2, double bandGap, double nc,
                                   double nv, double cn, double cp, double vth, double kT, double n,
                                   double p, double ni2, const CaptureSlopes& dcn,
                                   const CaptureSlopes& dcp, bool exactCapture = false);

// bandTermsWithDerivatives of a band whose exponentials x are already formed (at the same kT).
BandTerms bandTermsWithDerivatives(const BandExponentials& x, double g, double nc, double nv,
                                   double cn, double cp, double vth, double kT, double n, double p,
                                   double ni2, const CaptureSlopes& dcn, const CaptureSlopes& dcp,
                                   bool exactCapture = false);

// The coupled solver's entry builder (a LayerStatesBuilder, see defect_states.h): the bands of
// the layer's states as this model places them, with their capture depths, at gap Eg and kT.
void buildCoupledLayerStates(const Layer& layer, double Eg, double kT, LayerStates& out);

// How the carrier densities move with the node's unknowns (the slope order above):
//   dn = (-n, n, 0)/kT, dp = (p, 0, -p)/kT, d(np) = (0, np, -np)/kT, nothing by the neighbours.
struct CarrierSlopes {
  SlopeArray dn;   // cm^-3 eV^-1
  SlopeArray dp;   // cm^-3 eV^-1
  SlopeArray dnp;  // d(np)/dX, cm^-6 eV^-1
};
CarrierSlopes carrierSlopes(double n, double p, double kT);

// Everything about one node that the states of its layer need: its unknowns, its material, its
// carriers and field, and what the caller wants formed.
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
  // emission terms (the exact linearisation, as exactCapture of bandTermsWithDerivatives).
  bool exactCapture;
  // The capture coefficients' own slopes are left out (their values stay): the slopes of the
  // terms then run through the carrier densities alone (for a caller that takes the carriers
  // from elsewhere than the node, as a half box's points, and applies its own chain rule).
  bool captureSlopesOff = false;
  CarrierSlopes slopes;
};

// The inputs of node i of d at the unknowns e0, efn, efp (eV) with densities n, p (cm^-3): the
// node's material, its field (d.field), the distance hs between its neighbours when fieldGate
// (field-enhanced capture may apply: an interior node with field terms on; hs is 0 otherwise),
// the device's enhancement threshold, the carrier slopes. withSlopes and exactCapture as in
// NodeInputs.
NodeInputs nodeInputs(const Device& d, int i, double e0, double efn, double efp, double n, double p,
                      bool fieldGate, double vth, bool withSlopes, bool exactCapture);

// The terms of the states of layer at the node inputs s, from the layer's entry formed by
// buildCoupledLayerStates at the node's gap s.Eg and kT: every defect of the list, the tails
// and midgap states, and band-to-band recombination. Slopes are formed when s.withSlopes (else
// only the values are meaningful for single levels at fixed capture).
NodeTrapTerms trapTermsAtNode(const Layer& layer, const LayerStates& states, const NodeInputs& s);

}  // namespace pvstack
