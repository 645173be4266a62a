// SPDX-License-Identifier: MIT
#pragma once

// Exit statuses of the program, the same for a run, a sweep, a fit and plot.

namespace pvstack {

inline constexpr int kExitSuccess = 0;        // everything asked for was done and written
inline constexpr int kExitInputError = 1;     // bad command line or input file; nothing solved
inline constexpr int kExitSolverFailure = 2;  // a solve (a run, a sweep point, the fit) failed
                                              // or a result file could not be written; what
                                              // was done has been written

}  // namespace pvstack
