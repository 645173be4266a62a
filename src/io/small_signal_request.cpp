// SPDX-License-Identifier: MIT
#include "io/small_signal_request.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <string_view>

#include "io/c_number.h"
#include "io/text_file.h"

namespace pvstack {
namespace {

// A frequency range may list at most this many frequencies per decade.
constexpr int kMaxPerDecade = 1000;

}  // namespace

void adoptCircuitResistances(SmallSignalRequest& r, double seriesOhmCm2, double shuntOhmCm2) {
  if (!r.seriesOhmCm2) r.seriesOhmCm2 = seriesOhmCm2;
  if (!r.shuntOhmCm2 && std::isfinite(shuntOhmCm2)) r.shuntOhmCm2 = shuntOhmCm2;
}

std::optional<std::vector<double>> parseFrequencyRange(const std::string& text,
                                                       std::string& problem) {
  const std::vector<std::string_view> parts = splitFields(text, ':');
  double values[3] = {0.0, 0.0, 0.0};
  bool numbers = parts.size() == 3;
  for (std::size_t k = 0; numbers && k < 3; ++k) {
    const auto v = parseFiniteNumber(parts[k]);
    numbers = v.has_value();
    if (numbers) values[k] = *v;
  }
  const double fmin = values[0];
  const double fmax = values[1];
  const double perDecade = values[2];
  std::ostringstream why;
  why << '"' << text << "\": ";
  if (!numbers) {
    why << "give FMIN:FMAX:PER_DECADE, e.g. 1e2:1e7:10";
  } else if (fmin <= 0.0 || fmax < fmin) {
    why << "the frequencies must be > 0 Hz with FMIN <= FMAX";
  } else if (fmax > kMaxFrequencyHz) {
    why << kAboveMaxFrequencyText;
  } else if (perDecade < 1.0 || perDecade > kMaxPerDecade || perDecade != std::floor(perDecade)) {
    why << "PER_DECADE must be a whole number from 1 to " << kMaxPerDecade;
  } else {
    const double decades = std::log10(fmax / fmin);
    const int steps = static_cast<int>(std::ceil(decades * perDecade - 1e-9));
    std::vector<double> f;
    for (int k = 0; k < steps; ++k) f.push_back(fmin * std::pow(10.0, k / perDecade));
    f.push_back(fmax);
    return f;
  }
  problem = why.str();
  return std::nullopt;
}

std::optional<std::vector<double>> parseFrequencyList(const std::string& text,
                                                      std::string& problem) {
  std::vector<double> f;
  for (const std::string_view part : splitFields(text, ',')) {
    const auto v = parseFiniteNumber(part);
    if (!v || *v <= 0.0) {
      std::ostringstream why;
      why << '"' << part << "\" is not a frequency > 0 Hz";
      problem = why.str();
      return std::nullopt;
    }
    if (*v > kMaxFrequencyHz) {
      problem = '"' + std::string(part) + "\": " + kAboveMaxFrequencyText;
      return std::nullopt;
    }
    f.push_back(*v);
  }
  std::sort(f.begin(), f.end());
  f.erase(std::unique(f.begin(), f.end()), f.end());
  return f;
}

}  // namespace pvstack
