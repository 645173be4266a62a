// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

// Checks on names and texts that pvstack writes into scripts another program runs (shell
// command lines, Slurm and gnuplot scripts) and on the folders it writes into. A script is read
// line by line, so a line break inside a value ends the line and whatever follows runs as a
// command of its own: such values are refused, not quoted. Header only, for every library.

namespace pvstack {

// What the first control character of text is (ASCII 0-31 and 127), as a message names it:
// "a line break", "a carriage return", "a tab" or "the control character 0x1b"; nothing when
// text holds none. Bytes from 128 up (UTF-8) are ordinary characters.
inline std::optional<std::string> controlCharacterIn(std::string_view text) {
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) continue;
    if (c == '\n') return std::string("a line break");
    if (c == '\r') return std::string("a carriage return");
    if (c == '\t') return std::string("a tab");
    static constexpr char kHex[] = "0123456789abcdef";
    return std::string("the control character 0x") + kHex[u >> 4] + kHex[u & 15];
  }
  return std::nullopt;
}

// text for a one-line message: every control character written as \n, \r, \t or \xHH, so that
// a hostile name cannot break or forge the message's line.
inline std::string printableText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u != 127) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      static constexpr char kHex[] = "0123456789abcdef";
      out += std::string("\\x") + kHex[u >> 4] + kHex[u & 15];
    }
  }
  return out;
}

// The problem when one of the named subfolders of folder is a symbolic link: removing and
// writing the files of a result folder would then act on the link's target, which may lie
// anywhere. Such a folder is refused rather than followed or replaced, so that nothing outside
// the named folder is touched and the user decides what the link was for. Nothing when none is
// a link (a missing subfolder is fine: the run makes it).
inline std::optional<std::string> linkedSubfolderProblem(
    const std::filesystem::path& folder, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    const std::filesystem::path sub = folder / std::filesystem::path(name);
    std::error_code error;
    if (std::filesystem::is_symlink(sub, error)) {
      return printableText(sub.string()) +
             ": is a symbolic link; pvstack writes only inside the result folder and does not "
             "follow it: remove the link (or give another folder)";
    }
  }
  return std::nullopt;
}

}  // namespace pvstack
