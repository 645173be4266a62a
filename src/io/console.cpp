// SPDX-License-Identifier: MIT
#include "io/console.h"

#include <streambuf>

namespace pvstack {

// Collects one line at a time and hands it to the target's buffer when it begins with the
// prefix.
class FilteredConsole::LineFilter : public std::streambuf {
 public:
  LineFilter(std::streambuf* target, std::string_view prefix) : target_(target), prefix_(prefix) {}
  void passLine() {
    if (line_.starts_with(prefix_)) {
      target_->sputn(line_.data(), static_cast<std::streamsize>(line_.size()));
    }
    line_.clear();
  }

 protected:
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    line_ += traits_type::to_char_type(c);
    if (traits_type::to_char_type(c) == '\n') passLine();
    return c;
  }
  int sync() override { return target_->pubsync(); }

 private:
  std::streambuf* target_;
  std::string prefix_;
  std::string line_;
};

FilteredConsole::FilteredConsole(std::ostream& target, std::string_view linePrefix)
    : filter_(std::make_unique<LineFilter>(target.rdbuf(), linePrefix)), filtered_(filter_.get()) {}

FilteredConsole::~FilteredConsole() { filter_->passLine(); }

}  // namespace pvstack
