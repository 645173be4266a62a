// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "app/cell_result.h"
#include "device/profile.h"

namespace pvstack {

inline constexpr const char* kOutputFolderText = "output folder is ";
inline constexpr const char* kThermalEquiHeader =
    "x,Ec,Ev,Efn,Efp,n,p,acceptor-like charges,donor-like charges,nt,pt,"
    "Jn,Jp,J total,Recombination,Generation";
// The quantum-efficiency scan runs from this wavelength in steps of kQeStepNm.
inline constexpr int kQeFirstWavelengthNm = 300;
inline constexpr int kQeStepNm = 20;

// Creates the result folder (every missing level), prints "output folder is <folder>" and
// writes, overwriting, thermalEqui.csv (the first Profile of results; the header alone
// when there is none), IV.csv (figures of merit, the light flag, the index of largest
// power and the points) and, when computeQuantumEfficiency, QE.csv. Numbers are written
// as by an output stream with default settings (six significant digits).
// Returns false after reporting on standard error when a file cannot be written.
bool writeResultFiles(const std::string& outputFolder, const std::vector<Profile>& results,
                      const CellResult& cell, const std::vector<double>& currentList,
                      const std::vector<double>& voltageList, bool illuminated,
                      bool computeQuantumEfficiency);

}  // namespace pvstack
