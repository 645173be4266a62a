// SPDX-License-Identifier: MIT
#include "overrides/voltage_list.h"

#include <cmath>
#include <locale>
#include <sstream>

#include "io/c_number.h"

namespace pvstack {
namespace {

// A range point within this many steps of 0 is 0: start + k step leaves round-off there
// (-0.3 + 3 * 0.1 is 5.6e-17, not 0).
constexpr double kZeroInSteps = 1e-9;
// The last point of a range counts when it lies within this many steps beyond stop.
constexpr double kStopInSteps = 1e-9;
// Twelve significant digits drop the round-off of start + k * step: 3 * 0.1 is 0.30000000000000004
// and becomes 0.3.
constexpr int kRangeDigits = 12;

// Empty parts are kept, so "1,,2" gives three, and text without a separator gives one. The views
// point into text, which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string_view::npos ? at : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::optional<double> finite(std::string_view part) {
  const auto value = parseWholeCDouble(part);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  return value;
}

double rounded(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(kRangeDigits);
  out << value;
  return parseCDouble(out.str());
}

std::optional<std::string> notANumber(std::string_view part) {
  // Built by appending (GCC 12 warns falsely about overlap for "literal" + string).
  std::string text = "\"";
  text.append(part);
  text.append("\" is not a finite number");
  return text;
}

std::optional<std::string> parseRange(const std::vector<std::string_view>& parts,
                                      std::vector<double>& voltages) {
  if (parts.size() != 3) return std::string("a range is start:step:stop, three numbers");
  double v[3];
  for (int k = 0; k < 3; ++k) {
    const auto value = finite(parts[k]);
    if (!value) return notANumber(parts[k]);
    v[k] = *value;
  }
  const double start = v[0], step = v[1], stop = v[2];
  if (step == 0.0) return std::string("the step of a range must not be 0");
  const double steps = (stop - start) / step;
  if (steps < -kStopInSteps) {
    return std::string("the step leads away from stop; give a ") +
           (step > 0.0 ? "negative" : "positive") + " step to go from start to stop";
  }
  // n steps hold n + 1 points. This has to precede the cast to size_t, which is undefined for a
  // value out of range, such as the infinity of an overflowing quotient; the negated form would
  // refuse a NaN as well.
  if (!(steps + 1.0 <= static_cast<double>(kMaxVoltageCount))) {
    return "the range holds more than " + std::to_string(kMaxVoltageCount) + " voltages";
  }
  // 0:0.1:0.3 gives 2.9999999999999996 steps, which floor alone would cut to 2, losing the point
  // 0.3; with the tolerance it is 3 steps and 4 points.
  const auto count = static_cast<std::size_t>(std::floor(steps + kStopInSteps)) + 1;
  std::vector<double> points;
  points.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    // Each point is computed from start, not from the point before, so round-off does not add up
    // along the range.
    const double point = start + static_cast<double>(k) * step;
    points.push_back(std::fabs(point) < kZeroInSteps * std::fabs(step) ? 0.0 : rounded(point));
  }
  voltages = std::move(points);
  return std::nullopt;
}

}  // namespace

// A ':' anywhere selects the range form. List values are kept as parsed, in their order, without
// the rounding or the count limit of a range.
std::optional<std::string> parseVoltageList(std::string_view text, std::vector<double>& voltages) {
  if (text.find(':') != std::string_view::npos) return parseRange(split(text, ':'), voltages);
  std::vector<double> list;
  for (std::string_view part : split(text, ',')) {
    const auto value = finite(part);
    if (!value) return notANumber(part);
    list.push_back(*value);
  }
  voltages = std::move(list);
  return std::nullopt;
}

}  // namespace pvstack
