// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "io/layer.h"

// The value texts of a layer record with the names the device-file reader gives them in its
// messages and the range each must lie in. The reader checks every value it reads against
// these tables, and so does anything else that writes a value into a record (the --set
// overrides), so that a value is accepted or refused the same way wherever it comes from.

namespace pvstack {

// The range a material value must lie in; every value must be finite as well.
enum class Allowed {
  kAnyFinite,    // affinity, energies measured from a band edge, mesh sizes (checked later)
  kPositive,     // permittivity, band gap, Nc, Nv, mobilities, thickness, wavelengths
  kNonNegative,  // densities, cross-sections, widths, absorption and radiative coefficients
  kFraction,     // shares, 0 to 1
};

// The problem of a value outside its range, "<subject> is not a finite number", "<subject>
// must be positive" or "<subject> must not be negative", each followed by
// " (it reads "<text>")" ("<subject> must lie between 0 and 1" for a share); nothing when the value
// is allowed.
std::optional<std::string> valueRangeProblem(const TextValue& v, std::string_view subject,
                                             Allowed allowed);

// A state that captures neither carrier exchanges no charge with the bands, and its SRH
// denominator vanishes; such a defect, band tail or midgap group is refused with this text.
inline constexpr const char* kNoCaptureText =
    "both capture cross-sections are zero; give at least one a positive value";

// Nothing when at least one of the two cross-sections is non-zero, else kNoCaptureText.
std::optional<std::string> captureProblem(const TextValue& sigmaN, const TextValue& sigmaP);

template <typename Record>
struct ValueField {
  std::string_view name;  // as in the reader's messages
  TextValue Record::*member;
  Allowed allowed;
  // The tag name the documentation and the example files give the element. The reader goes
  // by position; it only warns when a documented tag stands at another element's position.
  std::string_view tag = {};
};

using LayerField = ValueField<Layer>;
using DefectField = ValueField<DefectSpec>;

// Attribute 2 of a layer element.
inline constexpr LayerField kThicknessField{"thickness in µm", &Layer::thickness,
                                            Allowed::kPositive};

// Children 1..9 of the basic-values element.
inline constexpr std::array<LayerField, 9> kBasicValueFields{{
    {"epsR", &Layer::epsR, Allowed::kPositive, "EpsR"},
    {"bandGap", &Layer::bandGap, Allowed::kPositive, "BandGap"},
    {"affinity", &Layer::affinity, Allowed::kAnyFinite, "Affinity"},
    {"nc", &Layer::nc, Allowed::kPositive, "Nc"},
    {"nv", &Layer::nv, Allowed::kPositive, "Nv"},
    {"muN", &Layer::muN, Allowed::kPositive, "MuN"},
    {"muP", &Layer::muP, Allowed::kPositive, "MuP"},
    {"donorDensity", &Layer::donorDensity, Allowed::kNonNegative, "Donors"},
    {"acceptorDensity", &Layer::acceptorDensity, Allowed::kNonNegative, "Acceptors"},
}};

// Children 3..7 of a defect element (children 1 and 2 are the charge type and the
// distribution, whole numbers).
inline constexpr std::array<DefectField, 5> kDefectValueFields{{
    {"density", &DefectSpec::density, Allowed::kNonNegative, "Density"},
    {"energyLevel", &DefectSpec::energyLevel, Allowed::kAnyFinite, "EnergyLevel"},
    {"width", &DefectSpec::width, Allowed::kNonNegative, "Width"},
    {"sigmaN", &DefectSpec::sigmaN, Allowed::kNonNegative, "SigmaN"},
    {"sigmaP", &DefectSpec::sigmaP, Allowed::kNonNegative, "SigmaP"},
}};

// Children 1..4 of the conduction-tail and of the valence-tail element.
inline constexpr std::array<LayerField, 4> kConductionTailFields{{
    {"cbTailEnergy", &Layer::cbTailEnergy, Allowed::kNonNegative, "Energy"},
    {"cbTailDensity", &Layer::cbTailDensity, Allowed::kNonNegative, "DensityAtEdge"},
    {"cbTailSigmaN", &Layer::cbTailSigmaN, Allowed::kNonNegative, "SigmaN"},
    {"cbTailSigmaP", &Layer::cbTailSigmaP, Allowed::kNonNegative, "SigmaP"},
}};
inline constexpr std::array<LayerField, 4> kValenceTailFields{{
    {"vbTailEnergy", &Layer::vbTailEnergy, Allowed::kNonNegative, "Energy"},
    {"vbTailDensity", &Layer::vbTailDensity, Allowed::kNonNegative, "DensityAtEdge"},
    {"vbTailSigmaN", &Layer::vbTailSigmaN, Allowed::kNonNegative, "SigmaN"},
    {"vbTailSigmaP", &Layer::vbTailSigmaP, Allowed::kNonNegative, "SigmaP"},
}};

// Children 1..7 of the midgap element.
inline constexpr std::array<LayerField, 7> kMidgapFields{{
    {"midgapSplit", &Layer::midgapSplit, Allowed::kAnyFinite, "Split"},
    {"midgapAcceptorDensity", &Layer::midgapAcceptorDensity, Allowed::kNonNegative,
     "AcceptorDensity"},
    {"midgapAcceptorSigmaN", &Layer::midgapAcceptorSigmaN, Allowed::kNonNegative, "AcceptorSigmaN"},
    {"midgapAcceptorSigmaP", &Layer::midgapAcceptorSigmaP, Allowed::kNonNegative, "AcceptorSigmaP"},
    {"midgapDonorDensity", &Layer::midgapDonorDensity, Allowed::kNonNegative, "DonorDensity"},
    {"midgapDonorSigmaN", &Layer::midgapDonorSigmaN, Allowed::kNonNegative, "DonorSigmaN"},
    {"midgapDonorSigmaP", &Layer::midgapDonorSigmaP, Allowed::kNonNegative, "DonorSigmaP"},
}};

// Children 4 and 5 of a layer (their sizes are checked against the thickness by the mesh
// builder) and the optional child 6.
inline constexpr LayerField kMeshMinField{"meshMin in nm", &Layer::meshMin, Allowed::kAnyFinite,
                                          "MeshMin"};
inline constexpr LayerField kMeshMaxField{"meshMax in nm", &Layer::meshMax, Allowed::kAnyFinite,
                                          "MeshMax"};
inline constexpr LayerField kRadiativeField{"radiative coefficient in cm^3/s",
                                            &Layer::radiativeCoefficient, Allowed::kNonNegative,
                                            "Radiative"};

// The optional temperature element of a layer, found by its tag name after the positional
// children, and its children, each found by its tag name.
inline constexpr std::string_view kTemperatureElementTag = "Temperature";
inline constexpr std::array<LayerField, 5> kTemperatureFields{{
    {"varshniAlpha in eV/K", &Layer::varshniAlpha, Allowed::kAnyFinite, "VarshniAlpha"},
    {"varshniBeta in K", &Layer::varshniBeta, Allowed::kPositive, "VarshniBeta"},
    {"conductionBandShare", &Layer::conductionBandShare, Allowed::kFraction, "ConductionBandShare"},
    {"gammaN", &Layer::gammaN, Allowed::kAnyFinite, "GammaN"},
    {"gammaP", &Layer::gammaP, Allowed::kAnyFinite, "GammaP"},
}};

}  // namespace pvstack
