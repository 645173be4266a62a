// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/layer.h"

// Temperature models of the material values. With the models on, a layer's band gap, affinity,
// densities of states and mobilities in the device file are its values at the reference
// temperature (300 K), and a run at temperature T uses
//   Nc(T) = Nc(300) (T/300)^(3/2), Nv likewise        (parabolic bands, m* independent of T)
//   Eg(T) = Eg(300) + alpha 300^2/(300 + beta) - alpha T^2/(T + beta)           (Varshni 1967)
//   chi(T) = chi(300) - share (Eg(T) - Eg(300))  (the conduction band takes share of the change)
//   mu(T) = mu(300) (T/300)^(-gamma)                   (lattice scattering; gamma 0 by default)
// The values are applied to the layer records before the device is built from them, so that
// every mesh and every table built from the layers (defect states at the gap) sees them.

namespace pvstack {

// K, the temperature at which the device file's values hold when the models are on.
inline constexpr double kModelReferenceTemperatureK = 300.0;
// The conduction band's share of the gap change when the layer gives none: the split between
// the bands is a property of the material that the gap's temperature dependence alone does not
// fix; half and half keeps the middle of the gap in place and makes the error of either band
// edge at most half the gap change, whichever band in fact moves.
inline constexpr double kDefaultConductionBandShare = 0.5;

// The temperature parameters of one layer as used (defaults filled in) and its material values
// at the run's temperature. Units: eV/K, K, eV, cm^-3, cm^2/(V s).
struct LayerAtTemperature {
  std::string name;  // the layer's label
  double varshniAlphaEvPerK = 0.0;
  double varshniBetaK = 0.0;  // 0 when alpha is 0 and no beta is given
  double conductionBandShare = kDefaultConductionBandShare;
  double gammaN = 0.0, gammaP = 0.0;
  double bandGap = 0.0, affinity = 0.0, nc = 0.0, nv = 0.0, muN = 0.0, muP = 0.0;
};

// The material values of every layer at temperatureK (above 0) into out, one entry per layer.
// Returns the first problem, naming the layer ("layer 2 (base): ..."): a Varshni alpha without
// its beta, a band gap that is not positive at temperatureK, or a derived value that is not a
// finite positive number (a mobility exponent so large that the mobility overflows); out is
// then incomplete.
std::optional<std::string> layersAtTemperature(const std::vector<Layer>& layers,
                                               double temperatureK,
                                               std::vector<LayerAtTemperature>& out);

// Copies of layers whose band gap, affinity, Nc, Nv and mobilities are the values of at (one
// entry per layer, from layersAtTemperature); each text becomes its number's text.
std::vector<Layer> withValuesAtTemperature(const std::vector<Layer>& layers,
                                           const std::vector<LayerAtTemperature>& at);

}  // namespace pvstack
