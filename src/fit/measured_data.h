// SPDX-License-Identifier: MIT
#pragma once

// Measured curves: two-column CSV files whose header line states the unit of each column in
// parentheses, e.g.
//   # any comment lines first
//   V (V), J (mA/cm2)
//   0.0, 23.1
// Units: voltage V or mV; current density mA/cm2, A/cm2, A/m2 or uA/cm2 (cm2 also written
// cm^2 or cm²); wavelength nm or um; quantum efficiency % or 1 (a fraction). The program's
// own headers "V(v),I(mA/cm2)" and "WaveLength(nm),QE" (QE a fraction) are read as well.
// Light currents count the generation current as positive (as IV.csv writes a light run).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fit/fit_file.h"

namespace pvstack {

// One measured curve in the fit's units: x in V (J-V) or nm (EQE), y in mA/cm2 or as a
// fraction. Only the points inside the data set's window are kept, in file order.
struct MeasuredCurve {
  std::vector<double> x, y;
};

// Reads the measured curve that the fit file's data set entry names. On a mistake nothing,
// with problem set to one line "<file>: [line N: ]<what is wrong>": no header, a column
// without a unit or with a unit that does not fit the kind, a row that is not two finite
// numbers, a dark current of zero (log10 |J| is fitted), no point inside the window.
std::optional<MeasuredCurve> readMeasuredCurve(const DataSetEntry& entry, std::string& problem);

// The same from text already read (name used in messages).
std::optional<MeasuredCurve> parseMeasuredCurve(std::string_view text, const DataSetEntry& entry,
                                                std::string& problem);

}  // namespace pvstack
