// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "device/device.h"

// Mesh generation: each layer gets an even number of intervals whose steps are smallest
// (meshMin) at both faces and grow geometrically, by the ratio r, towards the middle,
// where they reach about meshMax; a layer with meshMax <= meshMin is uniform.

namespace pvstack {

// Interval count and growth ratio of one layer.
struct LayerMesh {
  int intervals = 0;   // c, always even; 0 when the sizes give no interval
  double ratio = 1.0;  // r, ratio of neighbouring steps in each half
};

// Interval count and growth ratio from the layer's thickness (µm) and mesh sizes (nm).
LayerMesh layerMesh(const Layer& layer);

// The steps of a layer in µm, h_0..h_(c-1): geometric from the faces inward, mirrored,
// then scaled to add up to the thickness exactly. Empty when the layer has no interval.
std::vector<double> layerSteps(const Layer& layer);

// Checks that the layers can be meshed: every layer has at least one interval and the
// device has at least three nodes. Returns a description of the first problem, or nothing.
std::optional<std::string> meshProblem(const std::vector<Layer>& layers);

// The main device on the shared-node mesh, with material values, ni, low-field mobilities,
// layerEnd, kT, the layer link and default solver settings; carrier, charge, current and
// rate arrays (with their derivatives) zero. The layer list must outlive the device.
Device buildDevice(const std::vector<Layer>& layers, double kT);

// A scratch device on the split-interface mesh: mesh, material values, ni, kT, the layer link
// and default solver limits; carrier, charge, current, rate, tunnelling and field arrays zero.
// No layerEnd, no low-field mobilities. kT is stored as given: a scratch device built with the
// main device's kT carries the very same value.
Device buildSplitDevice(const std::vector<Layer>& layers, double kT);

}  // namespace pvstack
