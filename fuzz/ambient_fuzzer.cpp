// SPDX-License-Identifier: MIT
// Fuzz target of the ambient-file reader: the input is the ambient file. The illumination file
// it names is looked up in the working folder, then beside the ambient file; the reader runs
// inside the scratch folder, which holds both the ambient file and a spectrum (sun.spe), a
// generation table (rate.gen) and a file of another kind (notes.txt). An input holding '/' could
// name any file of the machine (/dev/zero never ends) and is left out.
#include <cstring>
#include <filesystem>
#include <iostream>
#include <system_error>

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

// Changes the working folder for the lifetime of the object.
class WorkingFolder {
 public:
  explicit WorkingFolder(const std::string& folder) : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~WorkingFolder() {
    std::error_code ignored;
    std::filesystem::current_path(previous_, ignored);
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

void writeText(const char* name, const char* text) {
  pvstack::fuzz::writeInput(name, reinterpret_cast<const std::uint8_t*>(text), std::strlen(text));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  pvstack::fuzz::silenceConsole();
  pvstack::fuzz::keepArtifactsInWorkingFolder(argc, argv);
  writeText("sun.spe", "# two points\n400 500\n600 500\n");
  writeText("rate.gen", "0 1e21\n0.5 1e20\n1 1e19\n");
  writeText("notes.txt", "400 500\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (std::memchr(data, '/', size) != nullptr) return -1;
  const std::string path = pvstack::fuzz::writeInput("input.amb", data, size);
  WorkingFolder inside(pvstack::fuzz::scratchFolder());
  pvstack::Ambient ambient;
  if (pvstack::readAmbientFile(path, ambient, console, diagnostics))
    pvstack::fuzz::checkAmbient(ambient);
  return 0;
}
