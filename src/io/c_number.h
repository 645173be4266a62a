// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Number conversion of input texts with the C library's atof/atoi rules, independent of
// the process locale: leading white space is skipped, an optional sign, digits with an
// optional fractional part (full stop as decimal point) and an optional exponent are read,
// and reading stops at the first character that does not fit, so trailing text such as a
// unit is ignored. Text that does not begin with a number, and empty text, give 0.

namespace pvstack {

// atof(text) in the "C" locale.
double parseCDouble(std::string_view text);

// atoi(text) in the "C" locale: the integer part only (a fractional part is cut off),
// clamped to the int range.
int parseCInt(std::string_view text);

// The text that follows the number atof reads from text, without the white space around it:
// empty when text is one number (white space around it allowed) or blank; the whole text,
// trimmed, when it does not begin with a number ("1,5e16" gives ",5e16", "eV" gives "eV").
std::string_view textAfterNumber(std::string_view text);

// The number that text (white space around it allowed) consists of, read with the atof
// rules; nothing when text is empty, does not begin with a number or goes on after it.
// "nan", "inf" and numbers beyond the double range read as the non-finite values atof gives.
std::optional<double> parseWholeCDouble(std::string_view text);

// A material value of the device file: the text as written and its number, converted once
// when the file is read.
struct TextValue {
  std::string text;
  double value = 0.0;
};

TextValue makeTextValue(std::string text);

}  // namespace pvstack
