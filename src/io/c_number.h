// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <sstream>
#include <string>
#include <string_view>

// Number conversion of input texts with the C library's atof/atoi rules, independent of
// the process locale: leading white space is skipped, an optional sign, digits with an
// optional fractional part (full stop as decimal point) and an optional exponent are read,
// and reading stops at the first character that does not fit, so trailing text such as a
// unit is ignored. Text that does not begin with a number, and empty text, give 0.
//
// Number texts for output, in the "C" locale whatever the process locale: three distinct
// forms, each its own function, because the files and messages that use them differ
// (six significant digits for result files and messages, the shortest round-trip text for
// values that are read back, a chosen precision for gnuplot scripts).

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

// The finite number text is, spelled in full as std::from_chars reads it (no blanks, no '+',
// full stop as decimal point, any locale); nothing otherwise ("1e3" gives 1000, "1e3 ", "+1",
// "inf" and "1e400" give nothing). For option values and the cells of the program's own tables.
std::optional<double> parseFiniteNumber(std::string_view text);

// A material value of the device file: the text as written and its number, converted once
// when the file is read.
struct TextValue {
  std::string text;
  double value = 0.0;
};

TextValue makeTextValue(std::string text);

// value as an output stream with default settings writes it in the "C" locale (printf's
// %g: six significant digits, "1e+16", "0.1", "300", "-0", "inf", "nan").
std::string numberText(double value);

// Appends to out the same characters numberText(value) gives, without building a stream: for
// the large result tables.
void appendNumber6g(std::string& out, double value);

// The shortest text that reads back as exactly value (std::to_chars without a precision):
// "0.1", "1e+16", "0.30000000000000004". For values handed to another run or file.
std::string shortestNumberText(double value);

// An empty output stream in the "C" locale writing numbers with significantDigits significant
// digits (default float format, so %.<significantDigits>g).
std::ostringstream cNumberStream(int significantDigits);

// The precision of a default output stream (what numberText writes).
inline constexpr int kDefaultStreamDigits = 6;

}  // namespace pvstack
