// SPDX-License-Identifier: MIT
#pragma once

// Field enhancement of trap capture (Hurkx trap-assisted tunnelling): in a field F the
// capture cross-sections of a trap become sigma (1 + Gamma). Gamma and its derivatives with
// respect to the node unknowns feed the coupled solver's Jacobian.

namespace pvstack {

// Capture is field-enhanced above a threshold field, Device::fieldEnhancementThreshold (its
// default and range beside the other solver settings, io/settings.h; 0 enhances at every field).
// The field is limited to this magnitude (V/cm) before Gamma is formed.
inline constexpr double kFieldEnhancementLimitVPerCm = 5e6;

// Gamma of one carrier and its derivatives: with respect to E0 of the node, of the next and
// of the previous node, and to the carrier's quasi-Fermi level of the node (1/eV).
struct EnhancementFactor {
  double gamma = 0.0;
  double dE0 = 0.0;
  double dE0Next = 0.0;
  double dE0Prev = 0.0;
  double dQuasiFermi = 0.0;
};

struct FieldEnhancement {
  EnhancementFactor electron;  // dQuasiFermi is d/dEfn
  EnhancementFactor hole;      // dQuasiFermi is d/dEfp
};

// Gamma_n and Gamma_p for tunnelling ranges deltaEn, deltaEp (eV) in the field F (V/cm) at a
// node whose neighbours lie hs = h_(i-1) + h_i apart (cm), so dF/dE0_(i+1) = 1/hs.
// dependsOnEfn / dependsOnEfp say that the range follows the quasi-Fermi level.
FieldEnhancement fieldEnhancementFactors(bool dependsOnEfn, bool dependsOnEfp, double field,
                                         double nc, double nv, double deltaEn, double deltaEp,
                                         double hs, double kT);

// For a trap at depth trapDepth (eV) below Ec at a node: forms the tunnelling ranges from the
// band edges and quasi-Fermi levels, evaluates Gamma when |field| > threshold (V/cm, >= 0) and
// hs > 0, scales sigmaN, sigmaP in place by (1 + Gamma) and returns the Gamma derivatives (all
// zero when no enhancement applies).
FieldEnhancement applyFieldEnhancement(double e0, double affinity, double bandGap, double trapDepth,
                                       double nc, double nv, double field, double hs, double efn,
                                       double efp, double kT, double threshold, double& sigmaN,
                                       double& sigmaP);

// Beyond kFieldEnhancementLimitVPerCm Gamma is formed at the limit, so its true slopes by the
// field (by E0 of the neighbouring nodes) are 0: sets them so for an exact linearisation. (The
// coupled solver's Newton Jacobian keeps the slopes at the limit, which only steer its steps.)
void dropFieldSlopesBeyondLimit(double field, FieldEnhancement& fe);

}  // namespace pvstack
