// SPDX-License-Identifier: MIT
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

namespace pvstack {

// Where the reports on the user's input go: the readers' and the run checks' errors and
// warnings, one line each, so that the progress text on the console stays as it is. A program
// makes it over standard error; a check that wants the first problem without printing it makes
// it over a string (HeldDiagnostics). Everything is written in the order it is given.
class Diagnostics {
 public:
  explicit Diagnostics(std::ostream& stream) : stream_(&stream) {}
  Diagnostics(const Diagnostics&) = delete;
  Diagnostics& operator=(const Diagnostics&) = delete;

  // A user's input mistake: "pvstack: error: <file>: <problem>".
  void inputError(std::string_view file, std::string_view problem);
  // Something in an input file that is read but probably not meant as written:
  // "pvstack: warning: <file>: <problem>"; the run goes on.
  void inputWarning(std::string_view file, std::string_view problem);
  // Text as given: a report the caller words whole, line end included.
  template <typename T>
  Diagnostics& operator<<(const T& value) {
    *stream_ << value;
    return *this;
  }

 private:
  std::ostream* stream_;
};

// Diagnostics that keep what is reported to them, for the caller to read or drop.
class HeldDiagnostics {
 public:
  HeldDiagnostics() = default;
  HeldDiagnostics(const HeldDiagnostics&) = delete;
  HeldDiagnostics& operator=(const HeldDiagnostics&) = delete;
  Diagnostics& diagnostics() { return diagnostics_; }
  std::string text() const { return held_.str(); }

 private:
  std::ostringstream held_;
  Diagnostics diagnostics_{held_};
};

}  // namespace pvstack
