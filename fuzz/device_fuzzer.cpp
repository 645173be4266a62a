// SPDX-License-Identifier: MIT
// Fuzz target of the device-file reader: the input is the XML device file. An accepted layer
// list then goes through the mesh check, as in a run.
#include <iostream>
#include <vector>

#include "contracts.h"
#include "device/mesh.h"
#include "fuzz_support.h"
#include "io/console.h"
#include "io/device_file.h"
#include "io/diagnostics.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pvstack::fuzz::silenceConsole();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = pvstack::fuzz::writeInput("input.dev", data, size);
  std::vector<pvstack::Layer> layers;
  if (!pvstack::readDeviceFile(path, layers, console, diagnostics)) return 0;
  pvstack::fuzz::checkLayers(layers);
  pvstack::meshProblem(layers);
  return 0;
}
