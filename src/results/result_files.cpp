// SPDX-License-Identifier: MIT
#include "results/result_files.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <string_view>
#include <system_error>

#include "io/c_number.h"
#include "io/whole_file.h"
#include "results/run_summary.h"

namespace pvstack {
namespace {

std::string thermalEquiText(const std::vector<Profile>& results) {
  if (results.empty()) return std::string(kThermalEquiHeader) + "\n";
  return profileCsvText(results.front());
}

std::string ivText(const CellResult& cell, const std::vector<double>& currentList,
                   const std::vector<double>& voltageList, bool illuminated) {
  std::ostringstream out = cNumberStream(kDefaultStreamDigits);
  out << "Voc,Jsc,FF,Efficiency\n";
  out << cell.voc << ',' << cell.jsc << ',' << cell.fillFactor << ',' << cell.efficiency << '\n';
  out << "light," << (illuminated ? 1 : 0) << '\n';
  out << "max_point," << cell.maxPowerIndex << '\n';
  out << "V(v),I(mA/cm2)\n";
  for (std::size_t k = 0; k < voltageList.size() && k < currentList.size(); ++k) {
    out << voltageList[k] << ',' << currentList[k] << '\n';
  }
  return out.str();
}

std::string qeText(const CellResult& cell) {
  std::ostringstream out = cNumberStream(kDefaultStreamDigits);
  out << "WaveLength(nm),QE\n";
  for (std::size_t k = 0; k < cell.qe.size(); ++k) {
    if (k < cell.qeWavelengthsNm.size()) {
      // In full: the whole numbers of the default scan as before, a fine range's without rounding.
      out << shortestNumberText(cell.qeWavelengthsNm[k]);
    } else {
      out << kQeFirstWavelengthNm + kQeStepNm * static_cast<int>(k);
    }
    out << ',' << cell.qe[k] << '\n';
  }
  return out.str();
}

constexpr std::string_view kTemporarySuffix = ".tmp";

// True when name is temporaryResultPath(<a result file name>, pid) of a process that is no
// longer running. A process that exists but belongs to another user still counts as running.
bool isLeftoverTemporary(std::string_view name) {
  if (!name.ends_with(kTemporarySuffix)) return false;
  name.remove_suffix(kTemporarySuffix.size());
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  const std::string_view result = name.substr(0, dot);
  if (std::find(std::begin(kResultFileNames), std::end(kResultFileNames), result) ==
          std::end(kResultFileNames) &&
      result != kSummaryFileName) {
    return false;
  }
  const std::string_view digits = name.substr(dot + 1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc{} || end != digits.data() + digits.size() || pid <= 0) return false;
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Removes the file at path; a missing file is not an error, a folder is never removed.
bool removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return true;
  std::cerr << "pvstack: error: " << path << ": the earlier result file cannot be removed\n";
  return false;
}

}  // namespace

std::string profileCsvText(const Profile& s) {
  std::string out(kThermalEquiHeader);
  out += '\n';
  // About 13 characters per number at most for typical values: one allocation up front.
  out.reserve(out.size() + s.x.size() * 16 * 14);
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    for (double v : {s.x[i], s.ec[i], s.ev[i], s.efn[i], s.efp[i], s.n[i], s.p[i],
                     s.acceptorLikeCharge[i], s.donorLikeCharge[i], s.nt[i], s.pt[i], s.jn[i],
                     s.jp[i], s.jn[i] + s.jp[i], s.recombination[i], s.generation[i]}) {
      appendNumber6g(out, v);
      out += ',';
    }
    out += '\n';
  }
  return out;
}

bool writeResultFile(const std::string& path, const std::string& text) {
  const std::string problem = writeWholeFile(path, text);
  if (problem.empty()) return true;
  std::cerr << "pvstack: error: " << path << ": the result file cannot be written (" << problem
            << ")\n";
  return false;
}

std::string temporaryResultPath(const std::string& path, long processId) {
  return path + "." + std::to_string(processId) + std::string(kTemporarySuffix);
}

bool removeResultFiles(const std::string& outputFolder) {
  bool ok = true;
  for (const char* name : kResultFileNames) ok = removeIfPresent(outputFolder + "/" + name) && ok;
  // A leftover that cannot be removed is no result file: it does not fail the run.
  std::error_code error;
  for (std::filesystem::directory_iterator entry(outputFolder, error), end; !error && entry != end;
       entry.increment(error)) {
    std::error_code ignored;
    if (isLeftoverTemporary(entry->path().filename().string())) {
      std::filesystem::remove(entry->path(), ignored);
    }
  }
  return ok;
}

bool writeResultFiles(const std::string& outputFolder, const std::vector<Profile>& results,
                      const CellResult& cell, const std::vector<double>& currentList,
                      const std::vector<double>& voltageList, bool illuminated,
                      bool computeQuantumEfficiency, Console& console) {
  // Every level is created: a folder name with forward slashes nests below "output".
  std::error_code ignored;
  std::filesystem::create_directories(outputFolder, ignored);
  console << kOutputFolderText << outputFolder << '\n';
  bool ok = removeResultFiles(outputFolder);
  const std::string prefix = outputFolder + "/";
  ok = writeResultFile(prefix + kThermalEquiFileName, thermalEquiText(results)) && ok;
  ok = writeResultFile(prefix + kIvFileName, ivText(cell, currentList, voltageList, illuminated)) &&
       ok;
  if (computeQuantumEfficiency) ok = writeResultFile(prefix + kQeFileName, qeText(cell)) && ok;
  return ok;
}

}  // namespace pvstack
