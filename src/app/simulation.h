// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "device/device.h"
#include "io/ambient.h"

namespace pvstack {

inline constexpr const char* kStartSolveText = "start solve ";

// One run on the built device: starting guess and thermal equilibrium, then the sweeps the
// ambient asks for, and the result files in outputFolder. Prints its progress.
// Returns true when every stage solved and the result files were written; false when a
// solve failed (what was solved has still been written) or a file could not be written.
bool runSimulation(Device& device, const std::string& outputFolder, int solverMode,
                   Ambient ambient, double kT);

// The starting guess of the equilibrium vacuum level: at each contact the level that puts
// the Fermi level where the local doping alone would (charge neutrality), and a straight
// line between the two.
void writeEquilibriumStartGuess(Device& device, double kT);

}  // namespace pvstack
