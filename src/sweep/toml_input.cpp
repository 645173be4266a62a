// SPDX-License-Identifier: MIT
#include "sweep/toml_input.h"

#include <fstream>
#include <sstream>

#include "io/text_file.h"

namespace pvstack {

namespace fs = std::filesystem;

void InputProblems::add(const toml::source_region& where, const std::string& what) {
  if (!problem_.empty()) return;
  problem_ = file_ + ": ";
  if (where.begin.line > 0) problem_ += "line " + std::to_string(where.begin.line) + ": ";
  problem_ += what;
}

// Built piece by piece: GCC 12 warns falsely (-Wrestrict) on "literal" + std::string&&.
std::string inQuotes(std::string_view s) {
  std::string text = "\"";
  text += s;
  text += '"';
  return text;
}

std::optional<fs::path> baseFile(const toml::table& top, std::string_view name,
                                 const fs::path& folder, bool required, InputProblems& problems) {
  const toml::node* node = top.get(name);
  if (node == nullptr) {
    if (required)
      problems.add(inQuotes(name) + " is missing: name the base " + std::string(name) + " file");
    return std::nullopt;
  }
  const auto* text = node->as_string();
  if (text == nullptr || text->get().empty()) {
    problems.add(node->source(), inQuotes(name) + " must be a file name in quotes");
    return std::nullopt;
  }
  const fs::path path = fs::absolute(folder / fs::path(text->get())).lexically_normal();
  std::error_code error;
  if (!fs::is_regular_file(path, error)) {
    // "the device file ...", but "the file ..." for an entry called file.
    std::string what = "the ";
    if (name != "file") what += std::string(name) + " ";
    problems.add(node->source(), what + "file " + path.string() + " does not exist");
    return std::nullopt;
  }
  return path;
}

std::optional<toml::table> parseToml(std::string_view text, const fs::path& path,
                                     InputProblems& problems) {
  const std::string pathText = path.string();
  toml::parse_result parsed = toml::parse(text, std::string_view(pathText));
  if (!parsed) {
    problems.add(parsed.error().source(), std::string(parsed.error().description()));
    return std::nullopt;
  }
  return std::move(parsed).table();
}

std::optional<std::string> readInputText(const fs::path& path, InputProblems& problems) {
  std::error_code error;
  std::string text;
  const TextFileStatus status =
      fs::is_directory(path, error) ? TextFileStatus::kCannotOpen : readTextFile(path, text);
  if (status == TextFileStatus::kTooLarge) {
    problems.add(tooLargeProblem());
    return std::nullopt;
  }
  if (status != TextFileStatus::kRead) {
    problems.add("the file does not exist or cannot be read");
    return std::nullopt;
  }
  return text;
}

}  // namespace pvstack
