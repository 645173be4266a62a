// SPDX-License-Identifier: MIT
#pragma once

#include <filesystem>

namespace pvstack {

// `pvstack fit FIT.toml [-j N] [-o DIR] [--plot]`; argv[0] is "fit". Fits the free parameters
// of the fit file to its measured data, each evaluation being pvstack runs in worker
// processes, and writes the fit folder (fit_output.h). A progress line per iteration goes to
// standard error. Returns the exit status: 0 when the fit converged, 1 for a mistake in the
// command line, the fit file or the data files, 2 when the fit did not converge (iteration
// limit, or the start could not be evaluated) or a file could not be written. Every
// evaluation is a run of the program runExecutable.
int runFitCommand(int argc, const char* const* argv, const std::filesystem::path& runExecutable);

}  // namespace pvstack
