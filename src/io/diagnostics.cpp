// SPDX-License-Identifier: MIT
#include "io/diagnostics.h"

namespace pvstack {

void Diagnostics::inputError(std::string_view file, std::string_view problem) {
  *stream_ << "pvstack: error: " << file << ": " << problem << '\n';
}

void Diagnostics::inputWarning(std::string_view file, std::string_view problem) {
  *stream_ << "pvstack: warning: " << file << ": " << problem << '\n';
}

}  // namespace pvstack
