// SPDX-License-Identifier: MIT
#include "io/c_number.h"

#include <locale.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <locale>
#include <utility>

namespace pvstack {
namespace {

// One "C" locale object for the whole process, so that a user's LC_NUMERIC (a decimal
// comma, say) never changes how a device file is read.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The atof number at the start of text and the number of characters it covers, leading
// white space included (0 when text does not begin with a number).
std::pair<double, std::size_t> scanCDouble(std::string_view text) {
  const std::string buffer(text);  // strtod needs a terminated string
  char* end = nullptr;
  const double value = strtod_l(buffer.c_str(), &end, cLocale());
  return {value, static_cast<std::size_t>(end - buffer.c_str())};
}

}  // namespace

double parseCDouble(std::string_view text) { return scanCDouble(text).first; }

std::string_view textAfterNumber(std::string_view text) {
  return trimmed(text.substr(scanCDouble(text).second));
}

std::optional<double> parseWholeCDouble(std::string_view text) {
  const auto [value, length] = scanCDouble(text);
  if (length == 0 || !trimmed(text.substr(length)).empty()) return std::nullopt;
  return value;
}

int parseCInt(std::string_view text) {
  const std::string buffer(text);
  const long value = strtol_l(buffer.c_str(), nullptr, 10, cLocale());
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

TextValue makeTextValue(std::string text) {
  const double value = parseCDouble(text);
  return TextValue{std::move(text), value};
}

std::optional<double> parseFiniteNumber(std::string_view text) {
  double v = 0.0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

std::string numberText(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

void appendNumber6g(std::string& out, double value) {
  // to_chars with the general format and precision 6 is printf's %.6g, which is what a
  // default stream writes, without the stream's locale machinery.
  char buffer[32];
  const std::to_chars_result r = std::to_chars(buffer, buffer + sizeof buffer, value,
                                               std::chars_format::general, kDefaultStreamDigits);
  out.append(buffer, r.ptr);
}

std::string shortestNumberText(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

std::ostringstream cNumberStream(int significantDigits) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out.precision(significantDigits);
  return out;
}

}  // namespace pvstack
