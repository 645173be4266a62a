// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Bounded reading of the plain-text input files (ambient file, illumination table), so that
// an endless input such as /dev/zero ends as an input error instead of filling the memory.

namespace pvstack {

// The largest input file read, in bytes (64 MiB): a thousand times a fine spectrum or
// generation table, far below the memory of any machine that runs a simulation.
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{64} << 20;

enum class TextFileStatus {
  kRead,        // text holds the whole file
  kCannotOpen,  // the file does not exist or cannot be read; text is empty
  kTooLarge,    // the file holds more than kMaxInputFileBytes; text is empty
};

// Reads the file at path byte for byte into text (replaced).
TextFileStatus readTextFile(const std::string& path, std::string& text);

// The problem text for a kTooLarge file: "the file is larger than 64 MiB; ...".
std::string tooLargeProblem();

// The fields of text between the separators, empty fields included ("a,,b" gives three; ""
// gives one empty field). The views point into text.
std::vector<std::string_view> splitFields(std::string_view text, char separator);

}  // namespace pvstack
