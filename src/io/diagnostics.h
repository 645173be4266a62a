// SPDX-License-Identifier: MIT
#pragma once

#include <string_view>

namespace pvstack {

// Reports a user's input mistake on standard error as one line
// "pvstack: error: <file>: <problem>", so that the progress text on standard output
// stays as it is.
void reportInputError(std::string_view file, std::string_view problem);

// Reports something in an input file that is read but probably not meant as written, on
// standard error as one line "pvstack: warning: <file>: <problem>"; the run goes on.
void reportInputWarning(std::string_view file, std::string_view problem);

}  // namespace pvstack
