// SPDX-License-Identifier: MIT
#include <string_view>

#include "app/command_line.h"
#include "fit/fit_command.h"
#include "sweep/sweep_command.h"

// "sweep", "collect" and "fit" as the first argument select those commands; anything else is a run.
int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string_view command = argv[1];
    if (command == "sweep") return pvstack::runSweepCommand(argc - 1, argv + 1);
    if (command == "collect") return pvstack::runCollectCommand(argc - 1, argv + 1);
    if (command == "fit") return pvstack::runFitCommand(argc - 1, argv + 1);
  }
  return pvstack::runCommandLine(argc, argv);
}
