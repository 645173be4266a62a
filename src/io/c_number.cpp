// SPDX-License-Identifier: MIT
#include "io/c_number.h"

#include <locale.h>

#include <climits>
#include <cstdlib>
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

}  // namespace pvstack
