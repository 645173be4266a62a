// SPDX-License-Identifier: MIT
#pragma once

#include <span>

#include "device/device.h"
#include "solvers/coupled/field_enhancement.h"
#include "solvers/decoupled/defect_model.h"

// The defect model of the coupled solver: trapped charge and recombination with all the
// derivatives its Jacobian needs, including the dependence on the neighbouring vacuum levels
// that field-enhanced capture brings in.
//
// Derivative arrays of the Device, as filled here:
//   chargeDerivLocal[3*g + u]: d(group g)/d(unknown u of the same node), groups g in the order
//     nt, pt, donorLikeCharge, acceptorLikeCharge; unknowns u in the order E0, Efn, Efp;
//   chargeDerivNext[g], chargeDerivPrev[g]: d(group g)/dE0 of the next / previous node;
//   recDerivLocal[u]: dR/d(unknown u); recDerivNext, recDerivPrev: dR/dE0 of the neighbours.

namespace pvstack {

inline constexpr int kChargeGroupNt = 0;
inline constexpr int kChargeGroupPt = 1;
inline constexpr int kChargeGroupDonorLike = 2;
inline constexpr int kChargeGroupAcceptorLike = 3;
inline constexpr int kUnknownE0 = 0;
inline constexpr int kUnknownEfn = 1;
inline constexpr int kUnknownEfp = 2;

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
// The integrals are differentiated through A = cn n + cp p only, so with field enhancement
// the derivatives are approximate; without it they are exact.
BandTerms bandTermsWithDerivatives(double g, double e1, double e2, double bandGap, double nc,
                                   double nv, double cn, double cp, double vth, double kT,
                                   double n, double p, double ni2, const CaptureSlopes& dcn,
                                   const CaptureSlopes& dcp);

// bandTermsWithDerivatives of a band whose exponentials x are already formed (at the same kT).
BandTerms bandTermsWithDerivatives(const BandExponentials& x, double g, double nc, double nv,
                                   double cn, double cp, double vth, double kT, double n, double p,
                                   double ni2, const CaptureSlopes& dcn, const CaptureSlopes& dcp);

// The coupled solver's entry builder (a LayerStatesBuilder, see defect_model.h): the bands of
// the layer's states as this model places them, with their capture depths, at gap Eg and kT.
void buildCoupledLayerStates(const Layer& layer, double Eg, double kT, LayerStates& out);

// Refreshes at nodes 0..count-1 of the shared-node device: donorDensity, acceptorDensity,
// donorLikeCharge, acceptorLikeCharge, nt, pt, recombination and all derivative arrays, at the
// iterate (3 values per node: E0, Efn, Efp) with densities n, p. Field-enhanced capture
// applies at interior nodes unless fieldTermsOff; it reads the Device's field array.
void computeCoupledTrapTerms(Device& d, std::span<const double> iterate,
                             std::span<const double> n, std::span<const double> p, int count,
                             bool fieldTermsOff, double kT);
// Whether the derivative arrays are refreshed too (kFormed) or only the values, leaving the
// derivative arrays as they were (kSkipped: the values of an accepted state, which no Jacobian
// follows). The values are the same either way, bit for bit.
enum class TermSlopes { kFormed, kSkipped };

// The same with the entries of table, prepared here with buildCoupledLayerStates for d's
// layers and kT if need be.
void computeCoupledTrapTerms(Device& d, std::span<const double> iterate,
                             std::span<const double> n, std::span<const double> p, int count,
                             bool fieldTermsOff, double kT, DefectStateTable& table,
                             TermSlopes slopes = TermSlopes::kFormed);

}  // namespace pvstack
