// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "io/c_number.h"

// Records of the device file: one Layer per layer element, front (x = 0) first.
// Material values keep the text of the file next to its number (converted once with the
// atof rules when the file is read). Units are those of the file: µm for the thickness,
// nm for the mesh sizes, eV, cm^-3 (band-tail and midgap densities cm^-3 eV^-1),
// cm^2/(V s), cm^2, cm^3/s.

namespace pvstack {

// One defect entry of a layer. Energies are measured below the conduction band edge.
struct DefectSpec {
  int chargeType = 0;     // 1 donor-like, 0 acceptor-like, other: recombination only
  int distribution = 0;   // 0 single level, 1 uniform band, other Gaussian
  TextValue density;      // cm^-3
  TextValue energyLevel;  // eV below Ec (level, or band centre)
  TextValue width;        // eV, band width or Gaussian standard deviation
  TextValue sigmaN;       // cm^2
  TextValue sigmaP;       // cm^2
};

struct Layer {
  std::string name;     // attribute 1 of the layer element, a label (may be empty)
  TextValue thickness;  // µm
  TextValue epsR;
  TextValue bandGap;          // eV
  TextValue affinity;         // eV
  TextValue nc;               // cm^-3
  TextValue nv;               // cm^-3
  TextValue muN;              // cm^2/(V s)
  TextValue muP;              // cm^2/(V s)
  TextValue donorDensity;     // cm^-3
  TextValue acceptorDensity;  // cm^-3

  std::vector<DefectSpec> defects;

  bool hasTailStates = false;
  bool hasMidgapStates = false;
  TextValue cbTailEnergy, cbTailDensity, cbTailSigmaN, cbTailSigmaP;
  TextValue vbTailEnergy, vbTailDensity, vbTailSigmaN, vbTailSigmaP;
  TextValue midgapSplit;
  TextValue midgapAcceptorDensity, midgapAcceptorSigmaN, midgapAcceptorSigmaP;
  TextValue midgapDonorDensity, midgapDonorSigmaN, midgapDonorSigmaP;

  TextValue meshMin;               // nm, step at both faces of the layer
  TextValue meshMax;               // nm, largest step inside the layer
  TextValue radiativeCoefficient;  // cm^3/s, empty when absent

  // Temperature parameters (the temperature element), each empty when absent; used only when
  // the temperature models are on.
  TextValue varshniAlpha;         // eV/K
  TextValue varshniBeta;          // K
  TextValue conductionBandShare;  // share of the gap change the conduction band takes, 0 to 1
  TextValue gammaN, gammaP;       // mobility exponents: mu ~ T^(-gamma)

  std::vector<double> opticalWavelength;  // m, ascending
  std::vector<double> opticalValue;       // absorption coefficient, 1/m
};

}  // namespace pvstack
