// SPDX-License-Identifier: MIT
#include "io/c_number.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale>
#include <optional>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "test_files.h"

namespace pvstack {
namespace {

struct NumberCase {
  std::string text;
  double asDouble;  // what C's atof gives in the "C" locale
  int asInt;        // what C's atoi gives
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CNumberCase : public testing::TestWithParam<NumberCase> {};

TEST_P(CNumberCase, FollowsTheAtofAndAtoiRules) {
  const NumberCase& c = GetParam();
  EXPECT_DOUBLE_EQ(parseCDouble(c.text), c.asDouble);
  EXPECT_EQ(parseCInt(c.text), c.asInt);
}

// The expected values are what the C library gives for these texts (checked against
// atof/atoi in the "C" locale by the test below).
INSTANTIATE_TEST_SUITE_P(MaterialTexts, CNumberCase,
                         testing::Values(
                             // A unit written after the number is ignored.
                             NumberCase{"1.12eV", 1.12, 1}, NumberCase{"1e17cm-3", 1e17, 1},
                             // Text that does not begin with a number, and empty text, give 0.
                             NumberCase{"eV", 0.0, 0}, NumberCase{"abc1", 0.0, 0},
                             NumberCase{"", 0.0, 0}, NumberCase{"- 1", 0.0, 0},
                             // Leading blanks, tabs and newlines are skipped.
                             NumberCase{" \t\n 3.5", 3.5, 3},
                             // Exponents, signs and a bare fraction.
                             NumberCase{"1e-3", 1e-3, 1}, NumberCase{"  -2.5e+2x", -250.0, -2},
                             NumberCase{"2E3", 2000.0, 2}, NumberCase{".5", 0.5, 0},
                             NumberCase{"+4", 4.0, 4},
                             // An exponent without digits is not part of the number.
                             NumberCase{"1e", 1.0, 1}, NumberCase{"1.5e+", 1.5, 1},
                             // A count written with a fractional part is cut to its integer part.
                             NumberCase{"3.7", 3.7, 3}, NumberCase{"-3.7", -3.7, -3},
                             // The comma is not a decimal point.
                             NumberCase{"1,5", 1.0, 1}));

TEST(CNumber, TableAgreesWithTheCLibraryInTheCLocale) {
  for (const char* text :
       {"1.12eV", "eV", "", " \t\n 3.5", "1e-3", "  -2.5e+2x", ".5", "3.7", "-3.7", "1e", "1,5"}) {
    EXPECT_EQ(parseCDouble(text), std::atof(text)) << '"' << text << '"';
    EXPECT_EQ(parseCInt(text), std::atoi(text)) << '"' << text << '"';
  }
}

TEST(CNumber, IntegerBeyondTheIntRangeIsClamped) {
  EXPECT_EQ(parseCInt("99999999999"), INT_MAX);
  EXPECT_EQ(parseCInt("-99999999999"), INT_MIN);
}

TEST(CNumber, TextValueKeepsTheTextVerbatimWithItsNumber) {
  const TextValue v = makeTextValue(" 1.12 eV");
  EXPECT_EQ(v.text, " 1.12 eV");
  EXPECT_DOUBLE_EQ(v.value, 1.12);
  const TextValue empty = makeTextValue("");
  EXPECT_EQ(empty.text, "");
  EXPECT_EQ(empty.value, 0.0);
}

struct WholeCase {
  std::string text;
  std::optional<double> whole;  // parseWholeCDouble
  std::string after;            // textAfterNumber
};

void PrintTo(const WholeCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class CNumberWhole : public testing::TestWithParam<WholeCase> {};

TEST_P(CNumberWhole, TellsANumberFromANumberFollowedByText) {
  const WholeCase& c = GetParam();
  EXPECT_EQ(parseWholeCDouble(c.text), c.whole);
  EXPECT_EQ(textAfterNumber(c.text), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, CNumberWhole,
    testing::Values(WholeCase{"1e16", 1e16, ""}, WholeCase{" \t1e16 \r\n", 1e16, ""},
                    WholeCase{"-.5", -0.5, ""}, WholeCase{"1,5e16", std::nullopt, ",5e16"},
                    WholeCase{"1e1G", std::nullopt, "G"}, WholeCase{"1.12 eV ", std::nullopt, "eV"},
                    WholeCase{"1.5e", std::nullopt, "e"}, WholeCase{"eV", std::nullopt, "eV"},
                    WholeCase{"- 1", std::nullopt, "- 1"}, WholeCase{"", std::nullopt, ""},
                    WholeCase{"  ", std::nullopt, ""},
                    // Beyond the double range atof gives infinity: a whole, non-finite number.
                    WholeCase{"1e400", HUGE_VAL, ""}, WholeCase{"-inf", -HUGE_VAL, ""}));

// The finite-number reader of option values and table cells takes the whole text or nothing.
TEST(CNumber, FiniteNumberIsTheWholeTextAndFinite) {
  EXPECT_EQ(parseFiniteNumber("1e3"), 1000.0);
  EXPECT_EQ(parseFiniteNumber("-2.5e-7"), -2.5e-7);
  for (const char* text : {"", " 1", "1 ", "+1", "1,5", "1e", "inf", "nan", "1e400", "x"}) {
    EXPECT_EQ(parseFiniteNumber(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(CNumber, NanIsAWholeNumberThatIsNotFinite) {
  const std::optional<double> nan = parseWholeCDouble("nan");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(CNumber, FullStopStaysTheDecimalPointUnderADecimalCommaLocale) {
  const test::TempDir scratch;
  const test::ScopedCommaLocale comma(scratch.path());
  if (!comma.cLocaleHasComma()) GTEST_SKIP() << comma.cLocaleNote();
  // The locale is in force: the C library itself now reads "1.5" as 1 and "1,5" as 1.5.
  ASSERT_EQ(std::atof("1.5"), 1.0);
  ASSERT_EQ(std::atof("1,5"), 1.5);

  EXPECT_EQ(parseCDouble("1.5"), 1.5);
  EXPECT_EQ(parseCDouble("1,5"), 1.0);
  EXPECT_EQ(parseCDouble("  -2.5e+2x"), -250.0);
  EXPECT_EQ(parseCInt("3.7"), 3);
  EXPECT_EQ(makeTextValue("1.12eV").value, 1.12);
}

struct FormatCase {
  double value;
  std::string sixDigits;   // numberText and appendNumber6g (printf's %g)
  std::string shortest;    // shortestNumberText
  std::string nineDigits;  // cNumberStream(9)
};

void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.sixDigits; }

class CNumberFormat : public testing::TestWithParam<FormatCase> {};

// The texts are what printf's %g, %.17g-or-shorter round trip and %.9g give in the "C" locale;
// a process locale with a decimal comma must not change them.
TEST_P(CNumberFormat, WritesTheCLocaleForms) {
  const FormatCase& c = GetParam();
  const test::TempDir scratch;
  const test::ScopedCommaLocale comma(scratch.path());
  EXPECT_EQ(numberText(c.value), c.sixDigits);
  std::string appended = "x=";
  appendNumber6g(appended, c.value);
  EXPECT_EQ(appended, "x=" + c.sixDigits);
  EXPECT_EQ(shortestNumberText(c.value), c.shortest);
  std::ostringstream nine = cNumberStream(9);
  nine << c.value;
  EXPECT_EQ(nine.str(), c.nineDigits);
}

INSTANTIATE_TEST_SUITE_P(
    Values, CNumberFormat,
    testing::Values(FormatCase{0.1, "0.1", "0.1", "0.1"},
                    FormatCase{1e16, "1e+16", "1e+16", "1e+16"},
                    FormatCase{300.0, "300", "300", "300"}, FormatCase{-0.0, "-0", "-0", "-0"},
                    FormatCase{1.0 / 3.0, "0.333333", "0.3333333333333333", "0.333333333"},
                    FormatCase{0.1 + 0.2, "0.3", "0.30000000000000004", "0.3"},
                    // The six-digit form rounds up into the next decade and switches to an
                    // exponent below 1e-4 and from 1e6.
                    FormatCase{999999.5, "1e+06", "999999.5", "999999.5"},
                    FormatCase{1.5e-5, "1.5e-05", "1.5e-05", "1.5e-05"},
                    FormatCase{1234.5678, "1234.57", "1234.5678", "1234.5678"},
                    FormatCase{std::numeric_limits<double>::infinity(), "inf", "inf", "inf"}));

// The result tables write with appendNumber6g and promise the text an output stream with
// default settings writes: the two must give the same characters for every double, including
// the rounding carries (999999.5), the switch to exponents (1e-05 and 1e+06), signed zeros,
// subnormals, infinities and NaNs, under any process locale.
TEST(CNumber, SixDigitFormsAgreeWithADefaultStreamForEveryDouble) {
  const test::TempDir scratch;
  const test::ScopedCommaLocale comma(scratch.path());
  std::vector<double> values = {0.0,
                                -0.0,
                                1.0,
                                -1.0,
                                0.1,
                                1e-5,
                                9.999995e-5,
                                0.0001,
                                123456.5,
                                999999.5,
                                1e6,
                                -3.5e-7,
                                1e18,
                                2.5e21,
                                4.9e-324,
                                2.2250738585072014e-308,
                                1.7976931348623157e308,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                -std::numeric_limits<double>::quiet_NaN()};
  std::mt19937_64 rng(5);
  std::uniform_real_distribution<double> mantissa(-10.0, 10.0);
  std::uniform_int_distribution<int> exponent(-320, 300);
  for (int k = 0; k < 20000; ++k) values.push_back(std::ldexp(mantissa(rng), exponent(rng)));
  for (double v : values) {
    std::ostringstream stream;
    stream.imbue(std::locale::classic());
    stream << v;
    std::string fast;
    appendNumber6g(fast, v);
    ASSERT_EQ(fast, stream.str()) << "value " << std::hexfloat << v;
    ASSERT_EQ(numberText(v), stream.str()) << "value " << std::hexfloat << v;
  }
}

TEST(CNumber, ShortestTextReadsBackAsTheSameNumber) {
  for (const double v : {2e14, 1.0 / 3.0, 4.000000000000001, -0.1, 4.9e-324}) {
    EXPECT_EQ(parseWholeCDouble(shortestNumberText(v)), v) << shortestNumberText(v);
  }
}

}  // namespace
}  // namespace pvstack
