// SPDX-License-Identifier: MIT
#include "io/diagnostics.h"

#include <iostream>

namespace pvstack {

void reportInputError(std::string_view file, std::string_view problem) {
  std::cerr << "pvstack: error: " << file << ": " << problem << '\n';
}

void reportInputWarning(std::string_view file, std::string_view problem) {
  std::cerr << "pvstack: warning: " << file << ": " << problem << '\n';
}

}  // namespace pvstack
