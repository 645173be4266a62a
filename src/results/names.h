// SPDX-License-Identifier: MIT
#pragma once

// The names of what a run leaves in its result folder, for the run that writes them and for
// the programs that read them back (the report, the sweep table, the fit).

#include <string>
#include <string_view>

namespace pvstack {

// The files a run writes in its result folder.
inline constexpr const char* kThermalEquiFileName = "thermalEqui.csv";
inline constexpr const char* kIvFileName = "IV.csv";
inline constexpr const char* kQeFileName = "QE.csv";
inline constexpr const char* kResultFileNames[] = {kThermalEquiFileName, kIvFileName, kQeFileName};
// The small-signal tables (C-V and C-f analyses).
inline constexpr const char* kCvFileName = "CV.csv";
inline constexpr const char* kCfFileName = "CF.csv";
// The run's record (what was asked, each stage, the figures of merit), also after a failure.
inline constexpr const char* kSummaryFileName = "summary.json";
// The subfolder of the band diagrams of --profiles.
inline constexpr const char* kProfilesFolderName = "profiles";

// The wavelengths of QE.csv: from the first to the last in steps of kQeStepNm.
inline constexpr int kQeFirstWavelengthNm = 300;
inline constexpr int kQeStepNm = 20;
inline constexpr int kQeLastWavelengthNm = 1400;

// The result folder of a run: "output/" + the ambient path without its first ".amb" + "_" +
// the device path without its first ".dev", with every backslash, colon and full stop
// replaced by "_" (forward slashes nest folders below "output").
std::string outputFolderName(const std::string& ambientPath, const std::string& devicePath);

}  // namespace pvstack
