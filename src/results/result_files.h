// SPDX-License-Identifier: MIT
#pragma once

#include <string>
#include <vector>

#include "device/profile.h"
#include "io/console.h"
#include "results/cell_result.h"
#include "results/names.h"

namespace pvstack {

inline constexpr const char* kOutputFolderText = "output folder is ";
inline constexpr const char* kThermalEquiHeader =
    "x,Ec,Ev,Efn,Efp,n,p,acceptor-like charges,donor-like charges,nt,pt,"
    "Jn,Jp,J total,Recombination,Generation";

// The rows of thermalEqui.csv for one Profile: the header line, then one line per node of 16
// values, each followed by a comma. The band diagrams of --profiles use the same layout.
std::string profileCsvText(const Profile& profile);

// Writes text to path whole: under temporaryResultPath(path, this process), then renamed.
// Returns false after reporting on standard error, with the system's reason, when the file
// cannot be written (the temporary file is removed).
bool writeResultFile(const std::string& path, const std::string& text);

// The name a result file is written under before it is renamed to path: path + "." + the
// writing process's id + ".tmp", in the same folder, so that the rename is atomic.
std::string temporaryResultPath(const std::string& path, long processId);

// Removes from outputFolder the result files (kResultFileNames) and the temporary files
// that a process no longer running left there while writing one of them (interrupted
// before its rename). A run calls it before it solves anything, so that a run that fails
// or is interrupted never leaves an earlier run's results looking like its own. A missing
// folder or file is not an error. Returns false after reporting on standard error a result
// file that exists but cannot be removed.
bool removeResultFiles(const std::string& outputFolder);

// Creates the result folder (every missing level), prints "output folder is <folder>",
// removes the folder's result files as removeResultFiles does and writes thermalEqui.csv
// (the first Profile of results; the header alone when there is none), IV.csv (figures of
// merit, the light flag, the index of largest power and the points) and, when
// computeQuantumEfficiency, QE.csv; without the scan no QE.csv is left in the folder.
// Each file is written whole under its temporary name and then renamed, so that an
// interrupted run leaves each file whole or absent. Numbers are written as by an output
// stream with default settings (six significant digits).
// Returns false after reporting on standard error when a file cannot be written (its
// temporary file is removed; the other files are still written).
bool writeResultFiles(const std::string& outputFolder, const std::vector<Profile>& results,
                      const CellResult& cell, const std::vector<double>& currentList,
                      const std::vector<double>& voltageList, bool illuminated,
                      bool computeQuantumEfficiency, Console& console);

}  // namespace pvstack
