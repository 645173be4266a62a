// SPDX-License-Identifier: MIT
#pragma once

// What the readers' headers promise about a record they accept, checked by the fuzz targets:
// an input that breaks a promise stops the run like a crash, and is saved as one.

#include <cmath>
#include <initializer_list>
#include <vector>

#include "fuzz_support.h"
#include "io/ambient.h"
#include "io/layer.h"
#include "io/settings.h"

namespace pvstack::fuzz {

inline void require(bool promise, const char* what) {
  if (!promise) brokenContract(what);
}

inline bool allFinite(std::initializer_list<double> values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

inline bool allFinite(const std::vector<double>& values) {
  for (double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

inline bool strictlyRising(const std::vector<double>& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[i] > values[i - 1])) return false;
  }
  return true;
}

// The readers judge the first column in the file's units (strictly rising, wavelengths
// positive); the conversion to cm or m can still join two neighbours, or a value and 0, that
// differ only below the smallest double (2.49e-323 um is 0 cm; a wavelength of 0 m carries no
// photons), which the rest of the program passes over. So the records are held to rising or
// equal and to not negative, which still catches a reversed, shuffled or negative column.
inline bool rising(const std::vector<double>& values) {
  for (std::size_t i = 1; i < values.size(); ++i) {
    if (!(values[i] >= values[i - 1])) return false;
  }
  return true;
}

// An accepted ambient file and its illumination table.
inline void checkAmbient(const Ambient& a) {
  const Contacts& c = a.contacts;
  const ContactVelocities& s = c.velocities;
  require(allFinite({a.temperature, c.barrierLeft, c.barrierRight, s.snLeft, s.spLeft,
                     c.frontReflectance, s.snRight, s.spRight, c.backReflectance}) &&
              allFinite(a.spectrumX) && allFinite(a.spectrumY) && allFinite(a.voltages),
          "an accepted ambient holds a number that is not finite");
  require(a.temperature > 0, "an accepted temperature is not positive");
  require(s.snLeft >= 0 && s.spLeft >= 0 && s.snRight >= 0 && s.spRight >= 0,
          "an accepted surface recombination velocity is negative");
  require(c.frontReflectance >= 0 && c.frontReflectance <= 1 && c.backReflectance >= 0 &&
              c.backReflectance <= 1,
          "an accepted reflectance lies outside [0, 1]");
  require(a.spectrumX.size() == a.spectrumY.size(),
          "the illumination table's columns differ in length");
  require(a.illuminated != a.spectrumX.empty(),
          "an illuminated run without a table, or a dark run with one");
  if (!a.illuminated) return;
  require(rising(a.spectrumX), "the illumination table's first column does not rise");
  for (double y : a.spectrumY) require(y >= 0, "an accepted power or rate is negative");
  require(a.spectrumX.front() >= 0, "an accepted wavelength or depth is negative");
  require(!a.generationInput || a.spectrumX.size() >= 2,
          "a generation table of fewer than two points");
  require(strictlyRising(a.voltages), "the voltages of an illuminated run do not rise");
}

// An accepted layer list.
inline void checkLayers(const std::vector<Layer>& layers) {
  require(!layers.empty(), "a device without layers was accepted");
  for (const Layer& l : layers) {
    bool finite = allFinite({l.thickness.value,
                             l.epsR.value,
                             l.bandGap.value,
                             l.affinity.value,
                             l.nc.value,
                             l.nv.value,
                             l.muN.value,
                             l.muP.value,
                             l.donorDensity.value,
                             l.acceptorDensity.value,
                             l.cbTailEnergy.value,
                             l.cbTailDensity.value,
                             l.cbTailSigmaN.value,
                             l.cbTailSigmaP.value,
                             l.vbTailEnergy.value,
                             l.vbTailDensity.value,
                             l.vbTailSigmaN.value,
                             l.vbTailSigmaP.value,
                             l.midgapSplit.value,
                             l.midgapAcceptorDensity.value,
                             l.midgapAcceptorSigmaN.value,
                             l.midgapAcceptorSigmaP.value,
                             l.midgapDonorDensity.value,
                             l.midgapDonorSigmaN.value,
                             l.midgapDonorSigmaP.value,
                             l.meshMin.value,
                             l.meshMax.value,
                             l.radiativeCoefficient.value}) &&
                  allFinite(l.opticalWavelength) && allFinite(l.opticalValue);
    for (const DefectSpec& d : l.defects) {
      finite = finite && allFinite({d.density.value, d.energyLevel.value, d.width.value,
                                    d.sigmaN.value, d.sigmaP.value});
    }
    require(finite, "an accepted layer holds a number that is not finite");
    require(l.thickness.value > 0 && l.epsR.value > 0 && l.bandGap.value > 0 && l.nc.value > 0 &&
                l.nv.value > 0 && l.muN.value > 0 && l.muP.value > 0,
            "an accepted thickness, permittivity, band gap, Nc, Nv or mobility is not positive");
    require(l.opticalWavelength.size() == l.opticalValue.size(),
            "the optical table's columns differ in length");
    require(rising(l.opticalWavelength), "the optical wavelengths do not rise");
  }
}

// Accepted settings.
inline void checkSettings(const SolverSettings& settings) {
  const SolverLimits& s = settings.limits;
  require(s.maxIterations >= 1 && s.maxIterations <= kMaxIterationsLimit,
          "an accepted maxIterations lies outside its range");
  // A tolerance of 1 eV or more is kept, with a warning: it writes the starting states.
  require(s.tolerance > 0 && std::isfinite(s.tolerance), "an accepted tolerance is not positive");
  require(s.stepLimit > 0 && std::isfinite(s.stepLimit), "an accepted stepLimit is not positive");
  require(s.fieldScale != 0 && std::isfinite(s.fieldScale), "an accepted fieldScale is 0");
}

}  // namespace pvstack::fuzz
