// SPDX-License-Identifier: MIT
#pragma once

#include "io/console.h"
#include "io/diagnostics.h"

namespace pvstack {

// pvstack run: a saved setup run as its command line would run. argv[0] is "run"; then a run
// file (RUN.toml) or --from RESULT_FOLDER|summary.json, and options of a run, which come after
// the file's own (so that a later one wins, as on a command line). With --write-run FILE the
// setup, with those options, is written to FILE as a run file instead of run. A mistake in the
// arguments, the run file or the summary is reported on diagnostics naming the file, the place
// and the problem. Returns the exit status (that of the run when one is made).
int runRunCommand(int argc, const char* const* argv, Console& console, Diagnostics& diagnostics);

}  // namespace pvstack
