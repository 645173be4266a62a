// SPDX-License-Identifier: MIT
#pragma once

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace pvstack {

// Where the program's progress texts go (the run's stages, the solvers' failure texts, the
// figures of merit). Every text is written to the stream the console was made with, in the
// order it is given; nothing is buffered here beyond what that stream buffers.
class Console {
 public:
  explicit Console(std::ostream& stream) : stream_(&stream) {}
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  template <typename T>
  Console& operator<<(const T& value) {
    *stream_ << value;
    return *this;
  }
  // Ends the line and flushes the stream, so that what stands before it reaches the terminal
  // (or file) before anything written to standard error afterwards.
  void endLine() { *stream_ << std::endl; }
  std::ostream& stream() { return *stream_; }

 private:
  std::ostream* stream_;
};

// A console that keeps what is written to it, for the caller to pass on or drop (an attempt
// whose texts are shown only if it is the one that counts). Its endLine flushes nothing
// beyond its own text.
class HeldConsole {
 public:
  HeldConsole() = default;
  HeldConsole(const HeldConsole&) = delete;
  HeldConsole& operator=(const HeldConsole&) = delete;
  Console& console() { return console_; }
  std::string text() const { return held_.str(); }

 private:
  std::ostringstream held_;
  Console console_{held_};
};

// A console that passes on to target only the lines that begin with linePrefix (whole lines,
// with their line end); every other line is dropped. A flush flushes target. A last line
// without a line end is passed on (or dropped) when the console ends.
class FilteredConsole {
 public:
  FilteredConsole(std::ostream& target, std::string_view linePrefix);
  ~FilteredConsole();
  FilteredConsole(const FilteredConsole&) = delete;
  FilteredConsole& operator=(const FilteredConsole&) = delete;
  Console& console() { return console_; }

 private:
  class LineFilter;
  std::unique_ptr<LineFilter> filter_;
  std::ostream filtered_;
  Console console_{filtered_};
};

}  // namespace pvstack
