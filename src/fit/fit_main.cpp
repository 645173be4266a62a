// SPDX-License-Identifier: MIT
// pvstack-fit FIT.toml [-j N] [-o DIR] [--plot]: the fit, as `pvstack fit` starts it. Its
// evaluations are runs of the pvstack program beside this one.
#include <filesystem>
#include <vector>

#include "fit/fit_command.h"
#include "sweep/local_runner.h"

int main(int argc, char** argv) {
  const std::filesystem::path runs = pvstack::ownExecutable(argv[0]).parent_path() / "pvstack";
  // The fit command reads its own name as the first argument.
  std::vector<const char*> args(argv, argv + argc);
  args[0] = "fit";
  return pvstack::runFitCommand(argc, args.data(), runs);
}
