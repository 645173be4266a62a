// SPDX-License-Identifier: MIT
#include "io/qe_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pvstack {
namespace {

TEST(QeRange, WavelengthsAreTheNumbersTheTextWouldGive) {
  std::string problem;
  // The default scan written as a range: the whole numbers 300, 320, ..., 1400.
  const auto whole = parseQeRange("300:1400:20", problem);
  ASSERT_TRUE(whole) << problem;
  const std::vector<double> w = qeRangeWavelengthsNm(*whole);
  ASSERT_EQ(w.size(), 56u);
  for (std::size_t k = 0; k < w.size(); ++k) EXPECT_EQ(w[k], 300.0 + 20.0 * k);
  // A decimal step lands on the decimal values, the last one included despite round-off.
  const std::vector<double> fine = qeRangeWavelengthsNm(*parseQeRange("400:401:0.1", problem));
  ASSERT_EQ(fine.size(), 11u);
  EXPECT_EQ(fine[3], 400.3);
  EXPECT_EQ(fine.back(), 401.0);
  // A step beyond LAST scans FIRST alone; FIRST = LAST too.
  EXPECT_EQ(qeRangeWavelengthsNm(*parseQeRange("500:510:20", problem)).size(), 1u);
  EXPECT_EQ(qeRangeWavelengthsNm(*parseQeRange("500:500:1", problem)).size(), 1u);
}

TEST(QeOptions, BadValuesAreRefusedSayingWhatIsWrong) {
  struct Case {
    const char* option;
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"range", "300:1400", "give FIRST:LAST:STEP"},
      {"range", "300:1400:x", "give FIRST:LAST:STEP"},
      {"range", "300:1400:20:1", "give FIRST:LAST:STEP"},
      {"range", "0:1400:20", "> 0 nm with FIRST <= LAST"},
      {"range", "1400:300:20", "> 0 nm with FIRST <= LAST"},
      {"range", "300:1400:0", "the step must be > 0 nm"},
      {"range", "300:1400:-20", "the step must be > 0 nm"},
      {"range", "300:1400:0.01", "more than 10000 wavelengths"},
      {"range", "300:inf:20", "give FIRST:LAST:STEP"},
      {"bias", "on", "give light"},
      {"bias", "Light", "give light"},
      {"voltage", "0.5V", "give the applied voltage in V"},
      {"voltage", "nan", "give the applied voltage in V"},
  };
  for (const Case& c : cases) {
    std::string problem;
    const std::string option = c.option;
    const bool parsed = option == "range"  ? parseQeRange(c.value, problem).has_value()
                        : option == "bias" ? parseQeBias(c.value, problem).has_value()
                                           : parseQeVoltage(c.value, problem).has_value();
    EXPECT_FALSE(parsed) << c.option << ' ' << c.value;
    EXPECT_NE(problem.find(c.says), std::string::npos) << c.value << ": " << problem;
    EXPECT_NE(problem.find(std::string("\"") + c.value + "\""), std::string::npos) << problem;
  }
}

}  // namespace
}  // namespace pvstack
