// SPDX-License-Identifier: MIT
#pragma once

// Shockley-Read-Hall occupancy and recombination integrated in closed form over a flat band of
// trap states: a constant density g (cm^-3 eV^-1) between E1 < E2. Every distributed defect
// (flat bands, Gaussian slices, band-tail slices, midgap ranges) is summed from these kernels.
//
// Energies are in eV, measured upward from the valence-band edge Ev of the node; kT is in eV.
// The single-level SRH denominator at energy E is
//   D(E) = A + Nc*sigmaN*exp((E - Eg)/kT) + Nv*sigmaP*exp(-E/kT),  A = sigmaN*n + sigmaP*p.
// With y = exp(E/kT) the band integral of 1/D is that of 1 / (quadratic in y), whose
// discriminant A^2 - 4*sigmaN*sigmaP*ni2 is evaluated from the ni2 argument, while the edge
// terms use Nc, Nv and Eg; the results are the integrals below when ni2 = Nc*Nv*exp(-Eg/kT).
//
// Overflowing exponentials (band energies far outside the gap) propagate as infinities.

namespace pvstack {

// Which closed form evaluated the denominator integral. The names follow the sign of the
// discriminant disc = A^2 - Q, Q = 4*sigmaN*sigmaP*ni2, and the size of the ratio Q/A^2.
enum class DenominatorBranch {
  kLogarithm,               // disc > 0, Q/A^2 >= 1e-3: log of the ratio of root distances.
  kLogarithmSeries,         // as kLogarithm, ratio 1 + M so close to 1 that ln is a series.
  kShiftedLogarithm,        // disc > 0, Q/A^2 < 1e-3 (or NaN): A - sqrt(disc) from a series.
  kShiftedLogarithmSeries,  // as kShiftedLogarithm, remaining log taken as a series.
  kArctangent,              // disc < 0: complex roots, arctangent form.
  kArctangentSeries,        // as kArctangent, small argument, arctangent as a series.
  kDoubleRoot,              // disc == 0 (or NaN): double root, rational form.
};

// The quantities shared by the denominator integral and the two band kernels, in the order they
// are formed. Energies are in units of kT where the name says so.
struct BandDenominatorTerms {
  double A;           // sigmaN*n + sigmaP*p, cm^-1
  double delta;       // (E2 - E1)/kT, band width in units of kT
  double e1;          // exp(-E1/kT)
  double e2;          // exp(-E2/kT)
  double eDelta;      // exp(-delta)
  double c1;          // exp((E1 - Eg)/kT)
  double c2;          // exp((E2 - Eg)/kT)
  double sigmaNn1E1;  // Nc*sigmaN*c1 = sigmaN*n1(E1), cm^-1
  double D1;          // D(E1), cm^-1
  double D2;          // D(E2), cm^-1
  double X1;          // A + 2*Nc*sigmaN*c1, cm^-1
  double X2;          // A + 2*Nc*sigmaN*c2, cm^-1
  double w;           // 2*Nv*sigmaP, cm^-1
  double T;           // (w*e1 + A)/D1 - (w*e2 + A)/D2, dimensionless
  double Q;           // 4*sigmaN*sigmaP*ni2, cm^-2
  double disc;        // A^2 - Q, cm^-2
};

// The band width and the five exponentials of the shared quantities. They depend only on the
// band edges, the gap and kT, not on the carrier densities or the cross-sections, so a band of
// fixed position can form them once and reuse them for any n, p (see LayerStates in
// defect_states.h).
struct BandExponentials {
  double delta;   // (E2 - E1)/kT
  double e1;      // exp(-E1/kT)
  double e2;      // exp(-E2/kT)
  double eDelta;  // exp(-delta)
  double c1;      // exp((E1 - Eg)/kT)
  double c2;      // exp((E2 - Eg)/kT)
};

// The exponentials of the band [E1, E2] (eV above Ev) of a node with gap Eg (eV) at the thermal
// energy kT (eV). Five plain exponentials.
BandExponentials bandExponentials(double E1, double E2, double Eg, double kT);

// Forms the shared quantities from the band's exponentials x, the node's effective densities of
// states Nc, Nv (cm^-3), cross-sections sigmaN, sigmaP (cm^2), carrier densities n, p (cm^-3) and
// ni2 (cm^-6).
BandDenominatorTerms bandDenominatorTerms(const BandExponentials& x, double Nc, double Nv,
                                          double sigmaN, double sigmaP, double n, double p,
                                          double ni2);

// As above for the band [E1, E2] (eV above Ev) of a node with gap Eg (eV) at kT (eV), forming
// the exponentials first.
BandDenominatorTerms bandDenominatorTerms(double E1, double E2, double Eg, double Nc, double Nv,
                                          double sigmaN, double sigmaP, double kT, double n,
                                          double p, double ni2);

struct DenominatorIntegral {
  double I;                  // (1/kT) * integral of dE / D(E) over [E1, E2], cm
  double H;                  // -(1/kT) * integral of dE / D(E)^2 = dI/dA, cm^2
  DenominatorBranch branch;  // closed form that produced I and H
};

// I and H from the shared quantities, by the branch that is accurate for the given
// discriminant and band width. Accuracy limits of these closed forms:
//  - at a double root (kDoubleRoot) with A != 0, H is dI/dA at a fixed discriminant, which
//    leaves out the terms of the discriminant's own change;
//  - near a double root H = (T - A*I)/disc keeps about eps*A^2/|disc| relative accuracy;
//  - where Nv*sigmaP*exp(-E/kT) exceeds A by many orders across the whole band (valence-tail
//    states of a depleted wide-gap layer) I keeps about eps/(A/D) relative accuracy, and none
//    once Nc*sigmaN*exp((E - Eg)/kT) falls below eps*A; such bands carry little absolute rate.
DenominatorIntegral denominatorIntegral(const BandDenominatorTerms& terms);

// Density of empty (hole-occupied) states of the band, V = integral of
// g*(sigmaN*n1(E) + sigmaP*p)/D(E) dE in cm^-3, and dV, its derivative with respect to the local
// vacuum level E0 (dn/dE0 = -n/kT, dp/dE0 = +p/kT) in cm^-3 eV^-1. g in cm^-3 eV^-1, other
// arguments as for bandDenominatorTerms. A band of zero width gives V = 0.
void bandEmptyStates(double g, double E1, double E2, double Eg, double Nc, double Nv, double sigmaN,
                     double sigmaP, double kT, double n, double p, double ni2, double& V,
                     double& dV);

// bandEmptyStates of a band whose exponentials x are already formed (at the same kT).
void bandEmptyStates(const BandExponentials& x, double g, double Nc, double Nv, double sigmaN,
                     double sigmaP, double kT, double n, double p, double ni2, double& V,
                     double& dV);

// SRH recombination rate through the band, R = integral of g*vth*sigmaN*sigmaP*(n*p - ni2)/D(E)
// dE in cm^-3 s^-1 (vth: thermal velocity, cm/s), and dR in cm^-3 s^-1 eV^-1: its derivative
// with respect to the electron quasi-Fermi level (dn/dEfn = n/kT, p fixed) or, when holeStep is
// set, with respect to the hole quasi-Fermi level (dp/dEfp = -p/kT, n fixed). Other arguments as
// for bandDenominatorTerms. R = 0 when n*p = ni2.
void bandSrhRate(bool holeStep, double g, double E1, double E2, double Eg, double Nc, double Nv,
                 double sigmaN, double sigmaP, double vth, double kT, double n, double p,
                 double ni2, double& R, double& dR);

// bandSrhRate of a band whose exponentials x are already formed (at the same kT).
void bandSrhRate(bool holeStep, const BandExponentials& x, double g, double Nc, double Nv,
                 double sigmaN, double sigmaP, double vth, double kT, double n, double p,
                 double ni2, double& R, double& dR);

}  // namespace pvstack
