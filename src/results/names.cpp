// SPDX-License-Identifier: MIT
#include "results/names.h"

namespace pvstack {
namespace {

void eraseFirst(std::string& text, std::string_view part) {
  const std::size_t at = text.find(part);
  if (at != std::string::npos) text.erase(at, part.size());
}

}  // namespace

std::string outputFolderName(const std::string& ambientPath, const std::string& devicePath) {
  std::string a = ambientPath;
  eraseFirst(a, ".amb");
  std::string d = devicePath;
  eraseFirst(d, ".dev");
  std::string name = "output/" + a + "_" + d;
  for (char& c : name) {
    if (c == '\\' || c == ':' || c == '.') c = '_';
  }
  return name;
}

}  // namespace pvstack
