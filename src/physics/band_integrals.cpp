// SPDX-License-Identifier: MIT
#include "physics/band_integrals.h"

#include <cmath>

// With x = E/kT and y = exp(x), D = A + alpha*y + beta/y, alpha = Nc*sigmaN*exp(-Eg/kT),
// beta = Nv*sigmaP, so (1/kT) * integral dE/D = integral dy / (alpha*y^2 + A*y + beta). The roots
// of that quadratic decide the closed form; X = A + 2*alpha*y is its derivative in y, and
// H = dI/dA follows from differentiating under the integral.

namespace pvstack {
namespace {

// Below this Q/A^2 the root A - sqrt(A^2 - Q) cancels to few digits; it is rebuilt as A*K*S
// from the series S of (1 - sqrt(1 - K))/K.
constexpr double kDiscriminantRatioSwitch = 1e-3;

// Below this |argument| ln(1 + x) loses relative digits because 1 + x rounds; the nine-term
// series is accurate to x^9/10 < 1e-19 there.
constexpr double kLogSeriesSwitch = 0.01;

// Below this argument the five-term arctangent series is exact to rounding (z^10/11 < 1e-21),
// and keeps the narrow-band limit free of the library call.
constexpr double kArctangentSeriesSwitch = 0.01;

// ln(1 + x)/x by its series, nine terms: 1 - x/2 + x^2/3 - ... + x^8/9.
double logRatioSeries(double x) {
  double s = 1.0 / 9.0;
  s = -1.0 / 8.0 + x * s;
  s = 1.0 / 7.0 + x * s;
  s = -1.0 / 6.0 + x * s;
  s = 1.0 / 5.0 + x * s;
  s = -1.0 / 4.0 + x * s;
  s = 1.0 / 3.0 + x * s;
  s = -1.0 / 2.0 + x * s;
  return 1.0 + x * s;
}

// (1 - sqrt(1 - K))/K by its series, six terms: 1/2 + K/8 + K^2/16 + 5K^3/128 + 7K^4/256 +
// 21K^5/1024.
double rootShiftSeries(double K) {
  double s = 21.0 / 1024.0;
  s = 7.0 / 256.0 + K * s;
  s = 5.0 / 128.0 + K * s;
  s = 1.0 / 16.0 + K * s;
  s = 1.0 / 8.0 + K * s;
  return 1.0 / 2.0 + K * s;
}

// atan(z)/z by its series, five terms: 1 - z^2/3 + z^4/5 - z^6/7 + z^8/9.
double arctangentRatioSeries(double z) {
  const double z2 = z * z;
  double s = 1.0 / 9.0;
  s = -1.0 / 7.0 + z2 * s;
  s = 1.0 / 5.0 + z2 * s;
  s = -1.0 / 3.0 + z2 * s;
  return 1.0 + z2 * s;
}

}  // namespace

BandExponentials bandExponentials(double E1, double E2, double Eg, double kT) {
  BandExponentials x;
  x.delta = (E2 - E1) / kT;
  x.e1 = std::exp(-E1 / kT);
  x.e2 = std::exp(-E2 / kT);
  x.eDelta = std::exp(-x.delta);
  x.c1 = std::exp((E1 - Eg) / kT);
  x.c2 = std::exp((E2 - Eg) / kT);
  return x;
}

BandDenominatorTerms bandDenominatorTerms(const BandExponentials& x, double Nc, double Nv,
                                          double sigmaN, double sigmaP, double n, double p,
                                          double ni2) {
  BandDenominatorTerms t;
  t.A = sigmaN * n + sigmaP * p;
  t.delta = x.delta;
  t.e1 = x.e1;
  t.e2 = x.e2;
  t.eDelta = x.eDelta;
  t.c1 = x.c1;
  t.c2 = x.c2;
  t.sigmaNn1E1 = Nc * sigmaN * t.c1;
  t.D1 = t.A + t.sigmaNn1E1 + Nv * sigmaP * t.e1;
  t.D2 = t.A + Nc * sigmaN * t.c2 + Nv * sigmaP * t.e2;
  t.X1 = t.A + 2.0 * t.sigmaNn1E1;
  t.X2 = t.A + 2.0 * Nc * sigmaN * t.c2;
  t.w = 2.0 * Nv * sigmaP;
  t.T = (t.w * t.e1 + t.A) / t.D1 - (t.w * t.e2 + t.A) / t.D2;
  t.Q = 4.0 * sigmaN * sigmaP * ni2;
  t.disc = t.A * t.A - t.Q;
  return t;
}

BandDenominatorTerms bandDenominatorTerms(double E1, double E2, double Eg, double Nc, double Nv,
                                          double sigmaN, double sigmaP, double kT, double n,
                                          double p, double ni2) {
  return bandDenominatorTerms(bandExponentials(E1, E2, Eg, kT), Nc, Nv, sigmaN, sigmaP, n, p, ni2);
}

DenominatorIntegral denominatorIntegral(const BandDenominatorTerms& t) {
  const double A = t.A;
  const double X1 = t.X1;
  const double X2 = t.X2;
  DenominatorIntegral r;
  if (t.disc > 0.0) {
    const double J = std::sqrt(t.disc);
    if (t.Q / (A * A) >= kDiscriminantRatioSwitch) {
      // Two real roots, well apart from A: logarithm of the ratio of distances to the roots.
      const double M = 2.0 * (X2 - X1) * J / ((X1 - J) * (X2 + J));
      if (std::fabs(M) > kLogSeriesSwitch) {
        r.I = std::log((X1 + J) * (X2 - J) / ((X1 - J) * (X2 + J))) / J;
        r.branch = DenominatorBranch::kLogarithm;
      } else {
        r.I = (M / J) * logRatioSeries(M);
        r.branch = DenominatorBranch::kLogarithmSeries;
      }
    } else {
      // One root close to zero: X - J = (2*alpha*y/A)*(A + w*S*e) keeps all digits.
      const double K = t.Q / (A * A);
      const double S = rootShiftSeries(K);
      const double U = (A + t.w * S * t.e2) * (X1 + J);
      const double Y = (A + t.w * S * t.e1) * (X2 + J);
      const double Z = (U - Y) / Y;
      double ell;
      if (std::fabs(Z) >= kLogSeriesSwitch) {
        ell = std::log(U / Y);
        r.branch = DenominatorBranch::kShiftedLogarithm;
      } else {
        ell = Z * logRatioSeries(Z);
        r.branch = DenominatorBranch::kShiftedLogarithmSeries;
      }
      r.I = (t.delta + ell) / J;
    }
    r.H = (t.T - A * r.I) / t.disc;
  } else if (t.disc < 0.0) {
    // Complex roots: difference of two arctangents, combined into one.
    const double J = std::sqrt(-t.disc);
    const double z =
        J * (1.0 - t.eDelta) / ((1.0 + t.eDelta) * A + 2.0 * t.sigmaNn1E1 + t.w * t.e2);
    if (z >= kArctangentSeriesSwitch) {
      r.I = 2.0 * std::atan(z) / J;
      r.branch = DenominatorBranch::kArctangent;
    } else {
      r.I = (2.0 * z / J) * arctangentRatioSeries(z);
      r.branch = DenominatorBranch::kArctangentSeries;
    }
    r.H = (t.T - A * r.I) / t.disc;
  } else {
    // Double root (or a discriminant that is not a number): rational form.
    r.I = 2.0 * (X2 - X1) / (X1 * X2);
    r.H = -2.0 * (1.0 / (X1 * X1) - 1.0 / (X2 * X2));
    r.branch = DenominatorBranch::kDoubleRoot;
  }
  return r;
}

void bandEmptyStates(double g, double E1, double E2, double Eg, double Nc, double Nv, double sigmaN,
                     double sigmaP, double kT, double n, double p, double ni2, double& V,
                     double& dV) {
  bandEmptyStates(bandExponentials(E1, E2, Eg, kT), g, Nc, Nv, sigmaN, sigmaP, kT, n, p, ni2, V,
                  dV);
}

void bandEmptyStates(const BandExponentials& x, double g, double Nc, double Nv, double sigmaN,
                     double sigmaP, double kT, double n, double p, double ni2, double& V,
                     double& dV) {
  const BandDenominatorTerms t = bandDenominatorTerms(x, Nc, Nv, sigmaN, sigmaP, n, p, ni2);
  const DenominatorIntegral di = denominatorIntegral(t);
  const double d = sigmaP * p - sigmaN * n;  // dA/dE0 = d/kT
  // The occupancy integrand is 1/2 + (dD/dx)/(2D) + (d/2)/D with x = E/kT; L is the integral of
  // the first two terms over x, dL its derivative with respect to E0.
  double L;
  double dL;
  if (di.branch == DenominatorBranch::kDoubleRoot) {
    L = std::log(t.X2 / t.X1);
    dL = ((t.X1 - t.X2) / (t.X1 * t.X2)) * d / kT;
  } else {
    L = 0.5 * (t.delta + std::log(t.D2 / t.D1));
    dL = ((t.D1 - t.D2) / (2.0 * t.D1 * t.D2)) * d / kT;
  }
  V = g * kT * (L + 0.5 * d * di.I);
  dV = g * kT * (dL + 0.5 * (di.I * (sigmaP * p + sigmaN * n) / kT + (d / kT) * di.H * d));
}

void bandSrhRate(bool holeStep, double g, double E1, double E2, double Eg, double Nc, double Nv,
                 double sigmaN, double sigmaP, double vth, double kT, double n, double p,
                 double ni2, double& R, double& dR) {
  bandSrhRate(holeStep, bandExponentials(E1, E2, Eg, kT), g, Nc, Nv, sigmaN, sigmaP, vth, kT, n, p,
              ni2, R, dR);
}

void bandSrhRate(bool holeStep, const BandExponentials& x, double g, double Nc, double Nv,
                 double sigmaN, double sigmaP, double vth, double kT, double n, double p,
                 double ni2, double& R, double& dR) {
  const BandDenominatorTerms t = bandDenominatorTerms(x, Nc, Nv, sigmaN, sigmaP, n, p, ni2);
  const DenominatorIntegral di = denominatorIntegral(t);
  const double K0 = sigmaN * sigmaP * g * kT * vth;
  const double np = n * p;
  const double P = np - ni2;
  R = K0 * P * di.I;
  if (holeStep) {
    dR = K0 * (-di.I * np / kT - P * di.H * sigmaP * p / kT);
  } else {
    dR = K0 * (di.I * np / kT + P * di.H * sigmaN * n / kT);
  }
}

}  // namespace pvstack
