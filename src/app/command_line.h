// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "io/console.h"
#include "io/diagnostics.h"
#include "overrides/overrides.h"
#include "results/exit_codes.h"

namespace pvstack {

// The whole program: reads the inputs named on the command line, builds the device and runs
// the simulation sequence; what it shows on standard output goes to console (with --quiet, only
// the figures-of-merit line of it), and what it reports on the arguments, the input files and
// the result folder before it solves goes to diagnostics. Returns the exit status.
int runCommandLine(int argc, const char* const* argv, Console& console, Diagnostics& diagnostics);

}  // namespace pvstack
