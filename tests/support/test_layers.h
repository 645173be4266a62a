// SPDX-License-Identifier: MIT
#pragma once

// Layer records built in code for solver tests.

#include <string>

#include "io/layer.h"

namespace pvstack::testing {

inline TextValue tv(double v) { return makeTextValue(std::to_string(v)); }
inline TextValue tv(const char* text) { return makeTextValue(text); }

// A silicon-like layer (Eg 1.12 eV, chi 4.05 eV, Nc 2.8e19, Nv 1.04e19) of the given
// thickness (µm), doping (cm^-3) and mesh sizes (nm), without defects.
inline Layer siliconLayer(double thickness, double donors, double acceptors, double meshMin = 5,
                          double meshMax = 20) {
  Layer l;
  l.thickness = tv(thickness);
  l.epsR = tv(11.7);
  l.bandGap = tv(1.12);
  l.affinity = tv(4.05);
  l.nc = tv("2.8e19");
  l.nv = tv("1.04e19");
  l.muN = tv(1000.0);
  l.muP = tv(400.0);
  l.donorDensity = makeTextValue(std::to_string(donors));
  l.acceptorDensity = makeTextValue(std::to_string(acceptors));
  l.meshMin = tv(meshMin);
  l.meshMax = tv(meshMax);
  return l;
}

inline DefectSpec defect(int chargeType, int distribution, const char* density, double level,
                         double width, const char* sigmaN, const char* sigmaP) {
  DefectSpec d;
  d.chargeType = chargeType;
  d.distribution = distribution;
  d.density = tv(density);
  d.energyLevel = tv(level);
  d.width = tv(width);
  d.sigmaN = tv(sigmaN);
  d.sigmaP = tv(sigmaP);
  return d;
}

// Exponential band tails with midgap states, a-Si:H-like values.
inline void addTailStates(Layer& l, bool midgap) {
  l.hasTailStates = true;
  l.hasMidgapStates = midgap;
  l.cbTailEnergy = tv(0.03);
  l.cbTailDensity = tv("1e21");
  l.cbTailSigmaN = tv("1e-15");
  l.cbTailSigmaP = tv("1e-17");
  l.vbTailEnergy = tv(0.045);
  l.vbTailDensity = tv("2e21");
  l.vbTailSigmaN = tv("1e-17");
  l.vbTailSigmaP = tv("1e-15");
  l.midgapSplit = tv(0.6);
  l.midgapAcceptorDensity = tv("1e15");
  l.midgapAcceptorSigmaN = tv("1e-17");
  l.midgapAcceptorSigmaP = tv("1e-12");
  l.midgapDonorDensity = tv("1e15");
  l.midgapDonorSigmaN = tv("1e-12");
  l.midgapDonorSigmaP = tv("1e-17");
}

}  // namespace pvstack::testing
