// SPDX-License-Identifier: MIT
#include "io/c_number.h"

#include <locale.h>

#include <climits>
#include <cstdlib>

namespace pvstack {
namespace {

// One "C" locale object for the whole process, so that a user's LC_NUMERIC (a decimal
// comma, say) never changes how a device file is read.
locale_t cLocale() {
  static const locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

double parseCDouble(std::string_view text) {
  const std::string buffer(text);  // strtod needs a terminated string
  return strtod_l(buffer.c_str(), nullptr, cLocale());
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
