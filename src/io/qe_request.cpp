// SPDX-License-Identifier: MIT
#include "io/qe_request.h"

#include <cmath>
#include <locale>
#include <sstream>
#include <string_view>

#include "io/c_number.h"
#include "io/text_file.h"

namespace pvstack {
namespace {

// The last wavelength counts when it lies within this many steps beyond LAST.
constexpr double kLastInSteps = 1e-9;
// A wavelength first + k step is rounded to this many significant digits, so that 300:1400:20
// gives the whole numbers the text would.
constexpr int kWavelengthDigits = 12;

double rounded(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(kWavelengthDigits);
  out << value;
  return parseCDouble(out.str());
}

// The number of wavelengths of a range whose values passed the checks.
double wavelengthCount(double first, double last, double step) {
  return std::floor((last - first) / step + kLastInSteps) + 1.0;
}

}  // namespace

std::optional<QeBiasLight> parseQeBias(const std::string& text, std::string& problem) {
  if (text == "light") return QeBiasLight::kRunLight;
  if (text == "none") return QeBiasLight::kNone;
  problem = "\"" + text + "\": give light (the run's illumination as bias light) or none";
  return std::nullopt;
}

const char* qeBiasWord(QeBiasLight bias) {
  return bias == QeBiasLight::kRunLight ? "light" : "none";
}

std::optional<double> parseQeVoltage(const std::string& text, std::string& problem) {
  if (const auto v = parseFiniteNumber(text)) return v;
  problem = "\"" + text + "\": give the applied voltage in V, e.g. --qe-voltage 0.5";
  return std::nullopt;
}

std::optional<QeRange> parseQeRange(const std::string& text, std::string& problem) {
  const std::vector<std::string_view> parts = splitFields(text, ':');
  double values[3] = {0.0, 0.0, 0.0};
  bool numbers = parts.size() == 3;
  for (std::size_t k = 0; numbers && k < 3; ++k) {
    const auto v = parseFiniteNumber(parts[k]);
    numbers = v.has_value();
    if (numbers) values[k] = *v;
  }
  const QeRange r{values[0], values[1], values[2]};
  std::ostringstream why;
  why.imbue(std::locale::classic());
  why << '"' << text << "\": ";
  if (!numbers) {
    why << "give FIRST:LAST:STEP in nm, e.g. 300:1200:10";
  } else if (!(r.firstNm > 0.0) || r.lastNm < r.firstNm) {
    why << "the wavelengths must be > 0 nm with FIRST <= LAST";
  } else if (!(r.stepNm > 0.0)) {
    why << "the step must be > 0 nm";
  } else if (!(wavelengthCount(r.firstNm, r.lastNm, r.stepNm) <=
               static_cast<double>(kMaxQeWavelengthCount))) {
    why << "the range holds more than " << kMaxQeWavelengthCount
        << " wavelengths; give a larger step";
  } else {
    return r;
  }
  problem = why.str();
  return std::nullopt;
}

std::vector<double> qeRangeWavelengthsNm(const QeRange& r) {
  const auto count = static_cast<std::size_t>(wavelengthCount(r.firstNm, r.lastNm, r.stepNm));
  std::vector<double> out;
  out.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    out.push_back(rounded(r.firstNm + static_cast<double>(k) * r.stepNm));
  }
  return out;
}

}  // namespace pvstack
