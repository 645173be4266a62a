// SPDX-License-Identifier: MIT
#pragma once

namespace pvstack {

// `pvstack sweep SWEEP.toml [-j N] [-o DIR] [--jobs FILE] [--slurm FILE]`; argv[0] is "sweep".
// Without --jobs and --slurm, runs the points that are not finished on this machine and writes
// sweep.csv and sweep.json; with them, prepares the point folders and writes the command
// lines (and the Slurm script) instead. Returns the exit status: 0 when every point solved
// (or the files were written), 1 for a mistake in the command line or the sweep file, 2 when
// a point failed or a file could not be written.
int runSweepCommand(int argc, const char* const* argv);

// `pvstack collect SWEEP_FOLDER` or `pvstack collect SWEEP.toml [-o DIR]`; argv[0] is
// "collect". Builds sweep.csv and sweep.json from the point folders. Exit status as above.
int runCollectCommand(int argc, const char* const* argv);

}  // namespace pvstack
