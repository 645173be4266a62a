// SPDX-License-Identifier: MIT
#include "app/simulation.h"

#include <cmath>
#include <iostream>
#include <optional>
#include <vector>

#include "app/cell_result.h"
#include "app/result_files.h"
#include "device/profile.h"
#include "solvers/equilibrium/equilibrium.h"

namespace pvstack {
namespace {

// Vacuum level at node i that puts EF = 0 where the doping of the node puts it.
double neutralVacuumLevel(const Device& d, int i, double kT) {
  double level = d.affinity[i];
  if (d.donorDensity[i] != 0.0) level += kT * std::log(d.nc[i] / d.donorDensity[i]);
  if (d.acceptorDensity[i] != 0.0) {
    level += kT * std::log(d.acceptorDensity[i] / d.nv[i]) + d.bandGap[i];
  }
  return level;
}

}  // namespace

void writeEquilibriumStartGuess(Device& d, double kT) {
  const int last = d.nodeCount - 1;
  d.eqVacuumLevel[0] = neutralVacuumLevel(d, 0, kT);
  d.eqVacuumLevel[last] = neutralVacuumLevel(d, last, kT);
  for (int i = 1; i < last; ++i) {
    d.eqVacuumLevel[i] =
        d.eqVacuumLevel[0] + (d.eqVacuumLevel[last] - d.eqVacuumLevel[0]) * d.x[i] / d.x[last];
  }
}

bool runSimulation(Device& device, const std::string& outputFolder, int solverMode,
                   Ambient ambient, double kT) {
  (void)solverMode;
  std::cout << kStartSolveText << outputFolder << '\n';
  writeEquilibriumStartGuess(device, kT);
  std::vector<Profile> results;
  bool complete = true;
  if (std::optional<Profile> equilibrium = solveEquilibrium(
          device, ambient.hasContactBarriers, ambient.barrierLeft, ambient.barrierRight)) {
    results.push_back(std::move(*equilibrium));
  } else {
    complete = false;
  }

  CellResult cell;
  std::vector<double> currentList;
  std::vector<double> voltageList;
  if (ambient.illuminated || !ambient.voltages.empty()) {
    std::cerr << "pvstack: error: current-voltage sweeps are not available in this build; "
                 "only thermal equilibrium was solved\n";
    complete = false;
  }
  const bool written = writeResultFiles(outputFolder, results, cell, currentList, voltageList,
                                        ambient.illuminated, ambient.computeQuantumEfficiency);
  return complete && written;
}

}  // namespace pvstack
