// SPDX-License-Identifier: MIT
#pragma once

#include "results/exit_codes.h"

namespace pvstack {

// The whole program: reads the inputs named on the command line, builds the device and runs
// the simulation sequence. Returns the exit status.
int runCommandLine(int argc, const char* const* argv);

}  // namespace pvstack
