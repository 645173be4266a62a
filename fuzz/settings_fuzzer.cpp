// SPDX-License-Identifier: MIT
// Fuzz target of the settings-file reader: the input is the settings file.
#include <iostream>

#include "contracts.h"
#include "fuzz_support.h"
#include "io/diagnostics.h"
#include "io/settings.h"

namespace {
// The reader's reports go to standard error, as in a run (silenced with the console).
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pvstack::fuzz::silenceConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = pvstack::fuzz::writeInput("input.txt", data, size);
  pvstack::SolverSettings settings;
  if (pvstack::readSettingsFile(path, settings, diagnostics))
    pvstack::fuzz::checkSettings(settings);
  return 0;
}
