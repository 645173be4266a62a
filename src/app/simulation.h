// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "device/device.h"
#include "io/ambient.h"
#include "io/console.h"
#include "results/profile_output.h"
#include "results/run_summary.h"
#include "smallsignal/capacitance_table.h"

namespace pvstack {

inline constexpr const char* kStartSolveText = "start solve ";

// One run on the built device: the protocol of the ambient (buildProtocol: starting guess and
// thermal equilibrium, then the sweeps and the scan the ambient asks for) run step by step, and
// the result files in outputFolder. Prints its progress on console.
// Returns true when every stage solved and the result files were written; false when a
// solve failed (what was solved has still been written) or a file could not be written.
bool runSimulation(Device& device, const std::string& outputFolder, int solverMode, Ambient ambient,
                   Console& console);

// The same, also writing the band diagrams that profiles asks for (profiles/ in outputFolder,
// as the sweep solves them) and recording in summary the outcome of every stage, the figures of
// merit with Vmp, Jmp and the incident power, the profile files and the number of bias-point
// solves. Prints on standard error, after the figures of merit, the note of efficiencyNote.
// summary's input, settings and timing fields are the caller's to fill.
bool runSimulation(Device& device, const std::string& outputFolder, int solverMode, Ambient ambient,
                   const ProfileRequest& profiles, RunSummary& summary, Console& console);

// The same, with the small-signal analyses of ac at every sweep point that the coupled solver
// solves (solver mode 0): CV.csv and CF.csv in outputFolder, and summary.small_signal. A point
// the analysis refuses, or an admittance that fails its conservation check, stops the analysis
// (the rows before it are written) and fails the run, with a note on standard error.
bool runSimulation(Device& device, const std::string& outputFolder, int solverMode, Ambient ambient,
                   const ProfileRequest& profiles, RunSummary& summary, SmallSignalRun* ac,
                   Console& console);

}  // namespace pvstack
