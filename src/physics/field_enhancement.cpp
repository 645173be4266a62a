// SPDX-License-Identifier: MIT
#include "physics/field_enhancement.h"

#include <cmath>
#include <initializer_list>

// Hurkx trap-assisted tunnelling. For a carrier that tunnels over an energy range dE in a
// field F, with the characteristic field F_Gamma = sqrt(48 pi) kT (N/2)^(1/3) and
// K = (8/3) sqrt(pi/kT) (N/2)^(1/3) dE^(3/2) / |F|, the enhancement factor Gamma is the
// integral of the tunnelling probability over the range, evaluated in closed form:
//   - when the integrand peaks inside the range, (2/3) dE/kT <= K, by Laplace's method,
//     Gamma = 2 sqrt(3 pi) (|F|/F_Gamma) exp((F/F_Gamma)^2);
//   - otherwise the peak sits at the end of the range and the remaining Gaussian tail is
//     written with the rational approximation t (0.3480242 - 0.0948798 t + 0.7478556 t^2) of
//     a complementary error function.
// Derivatives follow the node unknowns through F = (E0_(i+1) - E0_(i-1)) / hs and through dE
// when the range ends at the carrier's quasi-Fermi level.

namespace pvstack {

namespace {

// sqrt(48 pi): F_Gamma = kSqrt48Pi kT (N/2)^(1/3), in V/cm for kT in eV and N in cm^-3.
constexpr double kSqrt48Pi = 12.2799;
// 2 sqrt(3 pi): prefactor of Gamma when the peak lies inside the range.
constexpr double kTwoSqrt3Pi = 6.13996;
constexpr double kTwoPiOverThree = 2.0943951;
constexpr double kPi = 3.14159265;
constexpr double kEightThirds = 8.0 / 3.0;
constexpr double kTwoThirds = 2.0 / 3.0;
constexpr double kOneThird = 1.0 / 3.0;
constexpr double kThreeHalves = 1.5;
// d sqrt(1.5 K)/dK times sqrt(1.5 K): 0.5 * 1.5.
constexpr double kThreeQuarters = 0.75;
constexpr double kHalf = 0.5;
// Rational approximation of the error-function tail: t = 1/(1 + kErfcT z), polynomial in t.
constexpr double kErfcT = 0.61685;
constexpr double kErfcP1 = 0.3480242;
constexpr double kErfcP2 = 0.0948798;
constexpr double kErfcP3 = 0.7478556;
// dP/dt coefficients: 2 kErfcP2 and 3 kErfcP3.
constexpr double kErfcDp2 = 0.1897596;
constexpr double kErfcDp3 = 2.2435668;

// Values of the end-of-range branch that its derivatives reuse.
struct TailTerms {
  double a;  // dE/kT
  double k;  // K
  double t;  // 1/(1 + 0.61685 z)
  double p;  // polynomial in t
  double s;  // sqrt(2 pi / (3 K))
  double e;  // exp(a - K)
};

// dGamma/dX of the end-of-range branch for the rates dK = dK/dX and da = da/dX.
double tailDerivative(const TailTerms& v, double dK, double da) {
  const double rootK = std::sqrt(kThreeHalves * v.k);
  const double dt =
      -kErfcT * v.t * v.t / (kThreeHalves * v.k) *
      ((da - kThreeHalves * dK) * rootK - kThreeQuarters * (v.a - kThreeHalves * v.k) / rootK * dK);
  const double dS = -kHalf * std::sqrt(kTwoPiOverThree) * std::pow(v.k, -kThreeHalves) * dK;
  const double dP = (kErfcP1 - kErfcDp2 * v.t + kErfcDp3 * v.t * v.t) * dt;
  return v.s * v.p * v.e * da + v.a * v.p * v.e * dS + v.a * v.s * v.e * dP +
         v.a * v.s * v.p * v.e * (da - dK);
}

// Gamma of one carrier. rangeSlope = d(dE)/dE0_i (+1 electrons, -1 holes) when the range
// follows the quasi-Fermi level (then d(dE)/d(quasi-Fermi level) = -rangeSlope).
EnhancementFactor carrierFactor(bool followsQuasiFermi, double rangeSlope, double field,
                                double density, double deltaE, double hs, double kT) {
  EnhancementFactor out;
  // No range to tunnel over, or no field to tunnel in.
  if (deltaE <= 0.0 || field == 0.0) return out;
  const double reducedDensityCbrt = std::pow(density / 2.0, kOneThird);
  const double fGamma = kSqrt48Pi * kT * reducedDensityCbrt;
  const double k = kEightThirds * std::sqrt(kPi / kT) * reducedDensityCbrt *
                   std::pow(deltaE, kThreeHalves) / std::abs(field);
  const double a = deltaE / kT;
  // The tunnelling integrand peaks inside the range: Laplace's method around the peak.
  if (kTwoThirds * a <= k) {
    const double ratio = field / fGamma;
    out.gamma = kTwoSqrt3Pi * (std::abs(field) / fGamma) * std::exp(ratio * ratio);
    const double slope =
        (out.gamma / (field * hs)) * (1.0 + 2.0 * field * field / (fGamma * fGamma));
    out.dE0Next = slope;
    out.dE0Prev = -slope;
    return out;
  }
  // The peak lies beyond the end of the range: Gaussian tail from the range's end.
  TailTerms v{};
  v.a = a;
  v.k = k;
  const double z = (a - kThreeHalves * k) / std::sqrt(kThreeHalves * k);
  v.t = 1.0 / (1.0 + kErfcT * z);
  v.p = kErfcP1 * v.t - kErfcP2 * v.t * v.t + kErfcP3 * v.t * v.t * v.t;
  v.s = std::sqrt(kTwoPiOverThree / k);
  v.e = std::exp(a - k);
  out.gamma = a * v.s * v.p * v.e;
  out.dE0Next = tailDerivative(v, -k / (field * hs), 0.0);
  out.dE0Prev = tailDerivative(v, k / (field * hs), 0.0);
  if (followsQuasiFermi) {
    out.dE0 = tailDerivative(v, rangeSlope * (kThreeHalves * k / deltaE), rangeSlope * (1.0 / kT));
    out.dQuasiFermi =
        tailDerivative(v, -rangeSlope * (kThreeHalves * k / deltaE), -rangeSlope * (1.0 / kT));
  }
  return out;
}

}  // namespace

FieldEnhancement fieldEnhancementFactors(bool dependsOnEfn, bool dependsOnEfp, double field,
                                         double nc, double nv, double deltaEn, double deltaEp,
                                         double hs, double kT) {
  // Beyond the limit the exponent (F/F_Gamma)^2 would overflow; the sign of F is kept.
  if (std::abs(field) > kFieldEnhancementLimitVPerCm) {
    field = kFieldEnhancementLimitVPerCm * field / std::abs(field);
  }
  // d(dEn)/dE0_i = +1 (dEn = Ec - Efn), d(dEp)/dE0_i = -1 (dEp = Efp - Ev).
  FieldEnhancement out;
  out.electron = carrierFactor(dependsOnEfn, 1.0, field, nc, deltaEn, hs, kT);
  out.hole = carrierFactor(dependsOnEfp, -1.0, field, nv, deltaEp, hs, kT);
  return out;
}

FieldEnhancement applyFieldEnhancement(double e0, double affinity, double bandGap, double trapDepth,
                                       double nc, double nv, double field, double hs, double efn,
                                       double efp, double kT, double threshold, double& sigmaN,
                                       double& sigmaP) {
  FieldEnhancement out;
  // Coincident neighbours (a split interface) leave no field derivative to form.
  if (hs == 0.0) return out;
  // Below the threshold tunnelling adds nothing worth the cost.
  if (std::abs(field) > threshold) {
    const double ec = e0 - affinity;
    const double ev = ec - bandGap;
    const double et = ec - trapDepth;
    // Electrons tunnel from the band edge down to the higher of Efn and the trap level.
    const bool dependsOnEfn = efn >= et;
    const double deltaEn = dependsOnEfn ? ec - efn : trapDepth;
    // Holes tunnel from the band edge up to the lower of Efp and the trap level.
    const bool dependsOnEfp = !(efp >= et);
    const double deltaEp = dependsOnEfp ? efp - ev : bandGap - trapDepth;
    out = fieldEnhancementFactors(dependsOnEfn, dependsOnEfp, field, nc, nv, deltaEn, deltaEp, hs,
                                  kT);
  }
  sigmaN = sigmaN * (1.0 + out.electron.gamma);
  sigmaP = sigmaP * (1.0 + out.hole.gamma);
  return out;
}

void dropFieldSlopesBeyondLimit(double field, FieldEnhancement& fe) {
  if (!(std::abs(field) > kFieldEnhancementLimitVPerCm)) return;
  for (EnhancementFactor* f : {&fe.electron, &fe.hole}) {
    f->dE0Next = 0.0;
    f->dE0Prev = 0.0;
  }
}

}  // namespace pvstack
