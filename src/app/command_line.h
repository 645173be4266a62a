// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/console.h"
#include "overrides/overrides.h"
#include "results/exit_codes.h"

namespace pvstack {

// The whole program: reads the inputs named on the command line, builds the device and runs
// the simulation sequence; what it shows on standard output goes to console (with --quiet, only
// the figures-of-merit line of it). Returns the exit status.
int runCommandLine(int argc, const char* const* argv, Console& console);

}  // namespace pvstack
