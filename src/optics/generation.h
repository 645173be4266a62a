// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

#include "device/device.h"

// Optical generation rate at the mesh nodes from an incident spectrum, for light treated as
// incoherent intensity. Layer k has the absorption coefficient of its optical table and the
// refractive index sqrt(epsR); fluxes are photons per cm^2 and s carried by each spectrum
// point (no wavelength-step weight is applied).

namespace pvstack {

// Multiple incoherent reflections: Fresnel reflectance at every inner interface, the given
// reflectances at the front and back surfaces, all passes inside each layer summed in closed
// form, and the intensities entering each layer found by a fixed-point sweep per wavelength.
// Fills d.generation (cm^-3 s^-1). Returns false when one wavelength needs more than 5000
// sweeps; generation then holds the wavelengths completed before it. wavelengths in m,
// ascending.
bool computeGeneration(Device& d, double frontReflectance, double backReflectance,
                       const std::vector<double>& photonFlux,
                       const std::vector<double>& wavelengths);

// One pass front to back by exponential absorption, one reflection at the back surface and
// one pass back; inner interfaces are transparent. Overwrites d.generation; always true.
bool computeGenerationSinglePass(Device& d, double frontReflectance, double backReflectance,
                                 const std::vector<double>& photonFlux,
                                 const std::vector<double>& wavelengths);

}  // namespace pvstack
