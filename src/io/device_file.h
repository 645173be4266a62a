// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "io/console.h"
#include "io/diagnostics.h"
#include "io/layer.h"

namespace pvstack {

// Console texts of the device-file reader.
inline constexpr const char* kDeviceFileUnreadableText = " Error when reading device file";
inline constexpr const char* kLayerTagErrorText = "file format error!";

// Reads the XML device file at path into layers (cleared first), one Layer per layer
// element, front first. Elements are found by their position among their sibling elements
// (comments and text do not count); the only tag tested is "Material" on the layers. The
// exception is a layer's optional temperature element (kTemperatureElementTag, after the
// positional children), found by its tag name, whose values are found by theirs.
//
// Returns false, after printing the reason, when the file cannot be loaded or parsed or is
// larger than kMaxInputFileBytes (" Error when reading device file" on console), when a layer
// element has another tag ("file format error!", on console), or when the document breaks
// the layout or the physics: a missing element, attribute or value text, a layer count below
// 1, fewer layer elements than the count, a value that is not a finite number, a thickness,
// permittivity, band gap, Nc, Nv, mobility or optical wavelength that is not positive, a
// negative doping, defect density, width, cross-section, tail energy or density, midgap
// density, absorption or radiative coefficient, optical wavelengths that do not strictly rise,
// a defect, band tail or midgap group whose two capture cross-sections are both zero, a
// temperature element before the mesh sizes or given twice, an unknown or repeated tag inside
// it, a Varshni beta that is not positive or a conduction-band share outside 0 to 1. The last
// group is reported on diagnostics as "pvstack: error: <path>: <what and where>".
//
// Warnings ("pvstack: warning: <path>: ...", on diagnostics) name a value text that goes on
// after its number (the number is kept, as atof reads it), <Material> elements beyond the
// announced layer count (not read), and a documented tag name (layer_fields.h, the example
// files) standing at the position of another element of its group (still read by position;
// both elements are named). Value elements are named by position and tag in the messages.
bool readDeviceFile(const std::string& path, std::vector<Layer>& layers, Console& console,
                    Diagnostics& diagnostics);

}  // namespace pvstack
