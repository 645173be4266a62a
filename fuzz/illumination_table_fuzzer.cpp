// SPDX-License-Identifier: MIT
// Fuzz target of the illumination-table reader: the input is the table, written under the
// extension PVSTACK_TABLE_EXTENSION (".spe" spectrum or ".gen" generation profile) and named
// by a fixed illuminated ambient file.
#include <cstring>
#include <iostream>
#include <string>

#include "contracts.h"
#include "fuzz_support.h"
#include "io/ambient.h"
#include "io/console.h"
#include "io/diagnostics.h"

namespace {
// The solvers' and readers' console texts go to standard output, as in a run.
pvstack::Console console(std::cout);
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

namespace {

const std::string kTableName = std::string("table") + PVSTACK_TABLE_EXTENSION;
std::string ambientPath;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  pvstack::fuzz::silenceConsole();
  const std::string ambient = "1\n" + pvstack::fuzz::scratchFolder() + "/" + kTableName +
                              "\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n";
  ambientPath = pvstack::fuzz::writeInput(
      "input.amb", reinterpret_cast<const std::uint8_t*>(ambient.data()), ambient.size());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pvstack::fuzz::writeInput(kTableName, data, size);
  pvstack::Ambient ambient;
  if (!pvstack::readAmbientFile(ambientPath, ambient, console, diagnostics)) return 0;
  pvstack::fuzz::checkAmbient(ambient);
  pvstack::fuzz::require(
      ambient.generationInput == (std::strcmp(PVSTACK_TABLE_EXTENSION, ".gen") == 0),
      "the table kind does not follow the file's extension");
  return 0;
}
