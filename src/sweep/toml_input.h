// SPDX-License-Identifier: MIT
#pragma once

// What the readers of the TOML input files (sweep files, fit files) share: toml++ without
// exceptions, the first problem found with its file and line, and the base files a file names.

#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pvstack {

// Collects the first problem found, with the file name and, where known, the line:
// "<file>: [line N: ]<what is wrong>".
class InputProblems {
 public:
  explicit InputProblems(const std::filesystem::path& file) : file_(file.string()) {}
  void add(const toml::source_region& where, const std::string& what);
  void add(const std::string& what) { add(toml::source_region{}, what); }
  bool any() const { return !problem_.empty(); }
  const std::string& text() const { return problem_; }

 private:
  std::string file_;
  std::string problem_;
};

// s in double quotes.
std::string inQuotes(std::string_view s);

// The file that the string entry name of top names, resolved against folder; it must exist.
// Nothing when the entry is missing (a problem only when required) or wrong.
std::optional<std::filesystem::path> baseFile(const toml::table& top, std::string_view name,
                                              const std::filesystem::path& folder, bool required,
                                              InputProblems& problems);

// Parses text as TOML; nothing after adding the parser's problem with its line.
std::optional<toml::table> parseToml(std::string_view text, const std::filesystem::path& path,
                                     InputProblems& problems);

// The text of the file at path; nothing after adding a problem when it cannot be read.
std::optional<std::string> readInputText(const std::filesystem::path& path,
                                         InputProblems& problems);

}  // namespace pvstack
