// SPDX-License-Identifier: MIT
#include "device/temperature_models.h"

#include <cmath>

#include "io/c_number.h"

namespace pvstack {
namespace {

// Exponent of T in the effective densities of states of parabolic bands.
constexpr double kDensityOfStatesExponent = 1.5;

// Eg(T) - Eg(300) of the Varshni form; exactly 0 at the reference temperature.
double varshniGapChange(double alpha, double beta, double temperatureK) {
  const double t0 = kModelReferenceTemperatureK;
  return alpha * (t0 * t0 / (t0 + beta) - temperatureK * temperatureK / (temperatureK + beta));
}

std::string layerPlace(const std::vector<Layer>& layers, std::size_t k) {
  const std::string& name = layers[k].name;
  return "layer " + std::to_string(k + 1) + (name.empty() ? "" : " (" + name + ")");
}

// The value of an optional parameter, or its default when the layer does not give it.
double valueOr(const TextValue& v, double otherwise) {
  return v.text.empty() ? otherwise : v.value;
}

bool finitePositive(double v) { return std::isfinite(v) && v > 0.0; }

// One layer at temperatureK; the problem without the layer's place.
std::optional<std::string> layerAtTemperature(const Layer& l, double temperatureK,
                                              LayerAtTemperature& out) {
  const bool hasAlpha = !l.varshniAlpha.text.empty();
  if (hasAlpha && l.varshniBeta.text.empty()) {
    return std::string(
        "the Varshni alpha is given without its beta (VarshniBeta, K); give both, or neither "
        "for a gap that does not change with temperature");
  }
  out.name = l.name;
  out.varshniAlphaEvPerK = valueOr(l.varshniAlpha, 0.0);
  out.varshniBetaK = valueOr(l.varshniBeta, 0.0);
  out.conductionBandShare = valueOr(l.conductionBandShare, kDefaultConductionBandShare);
  out.gammaN = valueOr(l.gammaN, 0.0);
  out.gammaP = valueOr(l.gammaP, 0.0);

  const double ratio = temperatureK / kModelReferenceTemperatureK;
  const double gapChange =
      hasAlpha ? varshniGapChange(out.varshniAlphaEvPerK, out.varshniBetaK, temperatureK) : 0.0;
  out.bandGap = l.bandGap.value + gapChange;
  out.affinity = l.affinity.value - out.conductionBandShare * gapChange;
  const double dosFactor = std::pow(ratio, kDensityOfStatesExponent);
  out.nc = l.nc.value * dosFactor;
  out.nv = l.nv.value * dosFactor;
  out.muN = l.muN.value * std::pow(ratio, -out.gammaN);
  out.muP = l.muP.value * std::pow(ratio, -out.gammaP);

  const std::string at = " at " + numberText(temperatureK) + " K";
  if (!finitePositive(out.bandGap)) {
    return "the band gap" + at + " is " + numberText(out.bandGap) + " eV, not positive (" +
           l.bandGap.text + " eV at 300 K, Varshni alpha " + l.varshniAlpha.text + " eV/K, beta " +
           l.varshniBeta.text + " K)";
  }
  if (!std::isfinite(out.affinity)) return "the affinity" + at + " is not a finite number";
  const auto notPositive = [&](const std::string& what, double value, const std::string& unit,
                               const std::string& cause) {
    return what + at + " is " + numberText(value) + " " + unit + ", not a finite positive number" +
           cause;
  };
  if (!finitePositive(out.nc)) return notPositive("Nc", out.nc, "cm^-3", "");
  if (!finitePositive(out.nv)) return notPositive("Nv", out.nv, "cm^-3", "");
  if (!finitePositive(out.muN)) {
    return notPositive("the electron mobility", out.muN, "cm^2/(V s)",
                       " (gammaN " + l.gammaN.text + ")");
  }
  if (!finitePositive(out.muP)) {
    return notPositive("the hole mobility", out.muP, "cm^2/(V s)",
                       " (gammaP " + l.gammaP.text + ")");
  }
  return std::nullopt;
}

void setValue(TextValue& v, double value) { v = TextValue{numberText(value), value}; }

}  // namespace

std::optional<std::string> layersAtTemperature(const std::vector<Layer>& layers,
                                               double temperatureK,
                                               std::vector<LayerAtTemperature>& out) {
  out.assign(layers.size(), LayerAtTemperature{});
  for (std::size_t k = 0; k < layers.size(); ++k) {
    if (auto problem = layerAtTemperature(layers[k], temperatureK, out[k])) {
      return layerPlace(layers, k) + ": " + *problem;
    }
  }
  return std::nullopt;
}

std::vector<Layer> withValuesAtTemperature(const std::vector<Layer>& layers,
                                           const std::vector<LayerAtTemperature>& at) {
  std::vector<Layer> warm = layers;
  for (std::size_t k = 0; k < warm.size() && k < at.size(); ++k) {
    setValue(warm[k].bandGap, at[k].bandGap);
    setValue(warm[k].affinity, at[k].affinity);
    setValue(warm[k].nc, at[k].nc);
    setValue(warm[k].nv, at[k].nv);
    setValue(warm[k].muN, at[k].muN);
    setValue(warm[k].muP, at[k].muP);
  }
  return warm;
}

}  // namespace pvstack
