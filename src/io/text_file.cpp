// SPDX-License-Identifier: MIT
#include "io/text_file.h"

#include <fstream>

namespace pvstack {

TextFileStatus readTextFile(const std::string& path, std::string& text) {
  text.clear();
  std::ifstream file(path, std::ios::binary);
  if (!file) return TextFileStatus::kCannotOpen;
  constexpr std::size_t kChunkBytes = std::size_t{1} << 16;
  char chunk[kChunkBytes];
  while (file.read(chunk, kChunkBytes) || file.gcount() > 0) {
    text.append(chunk, static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxInputFileBytes) {
      text = std::string();  // give the memory back
      return TextFileStatus::kTooLarge;
    }
  }
  if (file.bad()) {
    text.clear();
    return TextFileStatus::kCannotOpen;
  }
  return TextFileStatus::kRead;
}

std::string tooLargeProblem() {
  return "the file is larger than " + std::to_string(kMaxInputFileBytes >> 20) +
         " MiB, more than any input of this kind holds (is it the right file?)";
}

std::vector<std::string_view> splitFields(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at = text.find(separator); at != std::string_view::npos;
       at = text.find(separator, start)) {
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
  parts.push_back(text.substr(start));
  return parts;
}

}  // namespace pvstack
