// SPDX-License-Identifier: MIT
#include "io/console.h"

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

namespace pvstack {
namespace {

constexpr const char* kPrefix = "Voc:";

struct FilterCase {
  const char* name;
  const char* written;   // everything written to the filtered console, in one piece
  const char* expected;  // what reaches the target
};

class FilteredConsoleLines : public testing::TestWithParam<FilterCase> {};

// Lines are judged whole: a prefix split over several writes still passes, a line that only
// contains the prefix later does not, and a last line without its line end is judged when
// the console ends.
TEST_P(FilteredConsoleLines, PassesOnlyTheLinesThatBeginWithThePrefix) {
  const FilterCase& c = GetParam();
  std::ostringstream target;
  {
    FilteredConsole filtered(target, kPrefix);
    const std::string text = c.written;
    // Written one character at a time, so that no line arrives in one piece.
    for (char ch : text) filtered.console() << ch;
  }
  EXPECT_EQ(target.str(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, FilteredConsoleLines,
    testing::Values(FilterCase{"Nothing", "", ""},
                    FilterCase{"OtherLinesDropped", "start solve x\nV=0v, J=1mA/cm2\n", ""},
                    FilterCase{"PrefixedLinePassed", "a\nVoc:0.6v Jsc:30mA/cm2\nb\n",
                               "Voc:0.6v Jsc:30mA/cm2\n"},
                    FilterCase{"PrefixInsideALineDropped", "x Voc:0.6v\n", ""},
                    FilterCase{"LastLineWithoutEndPassed", "a\nVoc:1", "Voc:1"},
                    FilterCase{"LastLineWithoutEndDropped", "Voc:1\nb", "Voc:1\n"}),
    [](const testing::TestParamInfo<FilterCase>& info) { return info.param.name; });

// Counts the flushes that reach it.
class CountingBuffer : public std::stringbuf {
 public:
  int syncs = 0;

 protected:
  int sync() override {
    ++syncs;
    return std::stringbuf::sync();
  }
};

// endLine flushes the target through the filter at once (before the console ends), as a
// progress line must reach the terminal before what follows on standard error.
TEST(FilteredConsole, EndLineFlushesTheTargetWithTheLinePassedOn) {
  CountingBuffer buffer;
  std::ostream target(&buffer);
  FilteredConsole filtered(target, kPrefix);
  filtered.console() << "Voc:" << 0.5 << "v";
  EXPECT_EQ(buffer.syncs, 0);
  filtered.console().endLine();
  EXPECT_EQ(buffer.syncs, 1);
  EXPECT_EQ(buffer.str(), "Voc:0.5v\n");
}

// A held console keeps its text, with the stream's number formatting, and gives it back.
TEST(HeldConsole, KeepsWhatIsWrittenToIt) {
  HeldConsole held;
  held.console() << "too many iterations, failed in converging at " << -0.45 << " volt\n";
  held.console().endLine();
  EXPECT_EQ(held.text(), "too many iterations, failed in converging at -0.45 volt\n\n");
}

}  // namespace
}  // namespace pvstack
