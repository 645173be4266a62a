// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "io/layer.h"

namespace pvstack {

// Writes the device file sourcePath again to path with the value texts of layers in their
// places: layers are the records read from sourcePath, changed since (by --set values, by a
// fit). Everything the records do not hold (comments, tag names, optical tables) is copied as
// it is, so reading path gives layers back. Returns false with problem set ("<file>: <what>")
// when sourcePath cannot be loaded, does not have the layout of layers, or path cannot be
// written.
bool writeDeviceFileWithValues(const std::string& sourcePath, const std::vector<Layer>& layers,
                               const std::string& path, std::string& problem);

}  // namespace pvstack
