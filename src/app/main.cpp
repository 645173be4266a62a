// SPDX-License-Identifier: MIT
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_line.h"
#include "app/run_command.h"
#include "io/console.h"
#include "io/diagnostics.h"
#include "sweep/local_runner.h"
#include "sweep/sweep_command.h"

namespace {

// The fit lives in its own program, pvstack-fit, beside this one: it brings the least-squares
// solver and its numerical libraries, which would otherwise be loaded (and cost several
// milliseconds and megabytes) by every run, and a sweep or a fit starts one run per point.
// The program is found next to this executable, never through PATH.
int runFit(int argc, char** argv) {
  const std::filesystem::path fit = pvstack::ownExecutable(argv[0]).parent_path() / "pvstack-fit";
  std::vector<char*> args;
  std::string name = fit.string();
  args.push_back(name.data());
  for (int k = 2; k < argc; ++k) args.push_back(argv[k]);
  args.push_back(nullptr);
  execv(name.c_str(), args.data());
  std::cerr << "pvstack: fit: cannot start " << name << ": " << std::strerror(errno)
            << " (pvstack-fit is built and installed beside pvstack)\n";
  return 1;
}

}  // namespace

// "sweep", "collect", "fit" and "run" as the first argument select those commands; anything else
// is a run.
int main(int argc, char** argv) {
  pvstack::Console console(std::cout);
  pvstack::Diagnostics diagnostics(std::cerr);
  if (argc > 1) {
    const std::string_view command = argv[1];
    if (command == "sweep") return pvstack::runSweepCommand(argc - 1, argv + 1);
    if (command == "collect") return pvstack::runCollectCommand(argc - 1, argv + 1);
    if (command == "fit") return runFit(argc, argv);
    if (command == "run") return pvstack::runRunCommand(argc - 1, argv + 1, console, diagnostics);
  }
  return pvstack::runCommandLine(argc, argv, console, diagnostics);
}
