// SPDX-License-Identifier: MIT
#pragma once

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <locale>
#include <optional>
#include <string>

// A process locale whose decimal separator is a comma, as a user in Germany or France
// would have, for checking that the readers still take the full stop as decimal point.
//
// Two levels are switched for the lifetime of the object:
//  - the C++ global locale, which every newly built stream picks up: the classic locale with
//    a numpunct facet that uses ',' as decimal point and '.' as thousands separator;
//  - the C library's LC_NUMERIC (what atof and strtod follow): an installed locale with a
//    decimal comma if there is one, else one compiled with localedef into a scratch folder
//    and loaded through LOCPATH. If neither works, cLocaleHasComma() is false and
//    cLocaleNote() says why.

namespace pvstack::test {

class CommaDecimalPoint : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

class ScopedCommaLocale {
 public:
  explicit ScopedCommaLocale(const std::filesystem::path& scratch)
      : previousGlobal_(std::locale()), previousC_(std::setlocale(LC_ALL, nullptr)) {
    if (const char* locPath = std::getenv("LOCPATH")) previousLocPath_ = locPath;
    cLocaleHasComma_ = selectInstalledCommaLocale() || compileCommaLocale(scratch);
    std::locale::global(std::locale(std::locale::classic(), new CommaDecimalPoint));
  }

  ~ScopedCommaLocale() {
    std::locale::global(previousGlobal_);
    std::setlocale(LC_ALL, previousC_.c_str());
    if (previousLocPath_) {
      setenv("LOCPATH", previousLocPath_->c_str(), 1);
    } else {
      unsetenv("LOCPATH");
    }
  }

  ScopedCommaLocale(const ScopedCommaLocale&) = delete;
  ScopedCommaLocale& operator=(const ScopedCommaLocale&) = delete;

  bool cLocaleHasComma() const { return cLocaleHasComma_; }
  const std::string& cLocaleNote() const { return note_; }

 private:
  static bool numericLocaleHasComma() {
    const std::lconv* conv = std::localeconv();
    return conv != nullptr && conv->decimal_point != nullptr &&
           std::string(conv->decimal_point) == ",";
  }

  static bool selectInstalledCommaLocale() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8",
                             "nl_NL.UTF-8", "es_ES.UTF-8", "ru_RU.UTF-8", "de_DE", "fr_FR"}) {
      if (std::setlocale(LC_NUMERIC, name) != nullptr && numericLocaleHasComma()) return true;
    }
    std::setlocale(LC_NUMERIC, "C");
    return false;
  }

  bool compileCommaLocale(const std::filesystem::path& scratch) {
    const std::string name = "de_DE.UTF-8";
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + (scratch / name).string() + "' >/dev/null 2>&1";
    [[maybe_unused]] const int status = std::system(command.c_str());  // warnings give 1
    setenv("LOCPATH", scratch.string().c_str(), 1);
    if (std::setlocale(LC_NUMERIC, name.c_str()) != nullptr && numericLocaleHasComma()) {
      return true;
    }
    std::setlocale(LC_NUMERIC, "C");
    note_ = "no locale with a decimal comma is installed and localedef could not build de_DE";
    return false;
  }

  std::locale previousGlobal_;
  std::string previousC_;
  std::optional<std::string> previousLocPath_;
  bool cLocaleHasComma_ = false;
  std::string note_;
};

}  // namespace pvstack::test
