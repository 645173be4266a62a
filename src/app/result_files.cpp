// SPDX-License-Identifier: MIT
#include "app/result_files.h"

#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>
#include <system_error>

namespace pvstack {
namespace {

std::ostringstream classicStream() {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  return out;
}

std::string thermalEquiText(const std::vector<Profile>& results) {
  std::ostringstream out = classicStream();
  out << kThermalEquiHeader << '\n';
  if (results.empty()) return out.str();
  const Profile& s = results.front();
  for (std::size_t i = 0; i < s.x.size(); ++i) {
    for (double v : {s.x[i], s.ec[i], s.ev[i], s.efn[i], s.efp[i], s.n[i], s.p[i],
                     s.acceptorLikeCharge[i], s.donorLikeCharge[i], s.nt[i], s.pt[i], s.jn[i],
                     s.jp[i], s.jn[i] + s.jp[i], s.recombination[i], s.generation[i]}) {
      out << v << ',';
    }
    out << '\n';
  }
  return out.str();
}

std::string ivText(const CellResult& cell, const std::vector<double>& currentList,
                   const std::vector<double>& voltageList, bool illuminated) {
  std::ostringstream out = classicStream();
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
  std::ostringstream out = classicStream();
  out << "WaveLength(nm),QE\n";
  for (std::size_t k = 0; k < cell.qe.size(); ++k) {
    out << kQeFirstWavelengthNm + kQeStepNm * static_cast<int>(k) << ',' << cell.qe[k] << '\n';
  }
  return out.str();
}

bool writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::out | std::ios::trunc);
  file << text;
  file.close();
  if (!file) {
    std::cerr << "pvstack: error: " << path << ": the result file cannot be written\n";
    return false;
  }
  return true;
}

}  // namespace

bool writeResultFiles(const std::string& outputFolder, const std::vector<Profile>& results,
                      const CellResult& cell, const std::vector<double>& currentList,
                      const std::vector<double>& voltageList, bool illuminated,
                      bool computeQuantumEfficiency) {
  // Every level is created: a folder name with forward slashes nests below "output".
  std::error_code ignored;
  std::filesystem::create_directories(outputFolder, ignored);
  std::cout << kOutputFolderText << outputFolder << '\n';
  bool ok = writeFile(outputFolder + "/thermalEqui.csv", thermalEquiText(results));
  ok = writeFile(outputFolder + "/IV.csv", ivText(cell, currentList, voltageList, illuminated)) &&
       ok;
  if (computeQuantumEfficiency) ok = writeFile(outputFolder + "/QE.csv", qeText(cell)) && ok;
  return ok;
}

}  // namespace pvstack
