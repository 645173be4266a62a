// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "io/layer.h"

namespace pvstack {

// Console texts of the device-file reader.
inline constexpr const char* kDeviceFileUnreadableText = " Error when reading device file";
inline constexpr const char* kLayerTagErrorText = "file format error!";

// Reads the XML device file at path into layers (cleared first), one Layer per layer
// element, front first. Elements are found by their position among their sibling elements
// (comments and text do not count); the only tag tested is "Material" on the layers.
//
// Returns false, after printing the reason, when the file cannot be loaded or parsed
// (" Error when reading device file" on standard output), when a layer element has another
// tag ("file format error!"), or when the document breaks the layout: a missing element,
// attribute or value text, a layer count below 1, fewer layer elements than the count, a
// layer thickness that is not positive. The last group is reported on standard error as
// "pvstack: error: <path>: <what and where>".
bool readDeviceFile(const std::string& path, std::vector<Layer>& layers);

}  // namespace pvstack
