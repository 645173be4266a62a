// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

// What the command line asks of the quantum-efficiency scan beyond the ambient file's flag: the
// bias light the probe is added to, the applied voltage and the wavelengths. Kept apart from the
// scan, so that the argument checks of a sweep or a fit know the options without the solvers.

namespace pvstack {

// The light the monochromatic probe is added to.
enum class QeBiasLight {
  kNone,      // the probe alone, in the dark (the scan without the option)
  kRunLight,  // the run's own illumination (spectrum or generation table)
};

// Wavelengths from firstNm to lastNm inclusive in steps of stepNm (nm).
struct QeRange {
  double firstNm = 0.0, lastNm = 0.0, stepNm = 0.0;
};

// The scan's conditions as given; an option not given leaves the scan as the flag alone asks
// for it (no bias light, 0 V, the default wavelengths).
struct QeRequest {
  std::optional<QeBiasLight> bias;  // --qe-bias
  std::optional<double> voltageV;   // --qe-voltage, with the sign of the ambient's voltages
  std::optional<QeRange> range;     // --qe-range
  bool given() const { return bias.has_value() || voltageV.has_value() || range.has_value(); }
  bool biasLight() const { return bias == QeBiasLight::kRunLight; }
  double voltage() const { return voltageV.value_or(0.0); }
};

// The most wavelengths a range may hold: a bound on the solves a mistyped step can ask for.
inline constexpr std::size_t kMaxQeWavelengthCount = 10000;

// "none" or "light"; nothing, with problem set, otherwise.
std::optional<QeBiasLight> parseQeBias(const std::string& text, std::string& problem);
// "light" or "none".
const char* qeBiasWord(QeBiasLight bias);

// A finite voltage (V); nothing, with problem set, otherwise.
std::optional<double> parseQeVoltage(const std::string& text, std::string& problem);

// "FIRST:LAST:STEP" in nm with 0 < FIRST <= LAST, STEP > 0 and at most kMaxQeWavelengthCount
// wavelengths; nothing, with problem set ("\"<text>\": <what is wrong>"), otherwise.
std::optional<QeRange> parseQeRange(const std::string& text, std::string& problem);

// The wavelengths of the range (nm): first + k step rounded to 12 significant digits, up to
// last (included within 1e-9 steps).
std::vector<double> qeRangeWavelengthsNm(const QeRange& range);

}  // namespace pvstack
