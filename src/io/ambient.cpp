// SPDX-License-Identifier: MIT
#include "io/ambient.h"

#include <fstream>
#include <iostream>
#include <locale>
#include <sstream>

#include "io/diagnostics.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

// The first line holds the illumination flag and at most this many further characters.
constexpr std::size_t kFirstLineRestLimit = 9;

// Reads a whole file into a stream with the classic locale, so that numbers always use
// the full stop whatever the user's locale; false when the file cannot be opened.
bool openClassic(const std::string& path, std::istringstream& in) {
  std::ifstream file(path);
  if (!file) return false;
  std::ostringstream content;
  content << file.rdbuf();
  in.imbue(std::locale::classic());
  in.str(content.str());
  return true;
}

void dropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool isSkippedTableLine(const std::string& line) {
  return line.empty() || line[0] == '#' || line[0] == '>' || line[0] == '/' || line[0] == '\r';
}

// Reads the illumination table. Comment and blank lines are skipped; from any other line
// two numbers are extracted, and the first line that does not give two numbers ends the
// table. A spectrum point (nm, W/m^2) becomes a wavelength in m and a photon flux in
// cm^-2 s^-1; a generation point (µm, cm^-3 s^-1) a depth in cm and a rate.
bool readIlluminationFile(const std::string& ambientPath, const std::string& name,
                          Ambient& ambient) {
  std::istringstream in;
  if (!openClassic(name, in)) {
    std::cout << kSpectrumFileNotFoundText << '\n';
    reportInputError(ambientPath, "the illumination file \"" + name + "\" cannot be opened");
    return false;
  }
  const std::size_t dot = name.rfind('.');
  const std::string mode = dot == std::string::npos ? name : name.substr(dot + 1);
  if (mode == "spe") {
    ambient.generationInput = false;
  } else if (mode == "gen") {
    ambient.generationInput = true;
  } else {
    reportInputError(name, "an illumination file must end in .spe (spectrum) or .gen "
                           "(generation profile)");
    return false;
  }
  std::string line;
  while (true) {
    const std::streampos start = in.tellg();
    if (!std::getline(in, line)) break;
    if (isSkippedTableLine(line)) continue;
    in.seekg(start);
    double c1 = 0.0, c2 = 0.0;
    if (!(in >> c1 >> c2)) break;
    if (ambient.generationInput) {
      ambient.spectrumX.push_back(c1 * kCmPerMicron);
      ambient.spectrumY.push_back(c2);
    } else {
      const double lambda = c1 * kMetresPerNanometre;
      ambient.spectrumX.push_back(lambda);
      ambient.spectrumY.push_back(c2 * lambda * kSquareCmPerSquareMetre / kPlanckJs /
                                  kLightSpeedMPerS);
    }
  }
  if (ambient.spectrumX.empty()) {
    reportInputError(name, "the illumination table is empty: no line holds two numbers "
                           "(comment lines must begin with #, > or /)");
    return false;
  }
  return true;
}

// Extracts one required number; reports the item when it is missing or not a number.
template <typename T>
bool readItem(std::istream& in, T& value, const std::string& path, const char* item) {
  if (in >> value) return true;
  reportInputError(path, std::string(in.eof() ? "missing " : "not a number: ") + item);
  return false;
}

}  // namespace

bool readAmbientFile(const std::string& path, Ambient& ambient) {
  std::istringstream in;
  if (!openClassic(path, in)) {
    std::cout << kAmbientFileNotFoundText;
    reportInputError(path, "the ambient file cannot be opened");
    return false;
  }
  int flag = 0;
  if (!(in >> flag) || (flag != 0 && flag != 1)) {
    reportInputError(path, "the first item must be the illumination flag, 0 or 1");
    return false;
  }
  ambient.illuminated = flag == 1;
  std::string rest;
  std::getline(in, rest);
  dropCarriageReturn(rest);
  if (rest.size() > kFirstLineRestLimit) {
    reportInputError(path, "the first line may hold at most 9 characters after the "
                           "illumination flag");
    return false;
  }
  if (ambient.illuminated) {
    std::string name;
    std::getline(in, name);
    dropCarriageReturn(name);
    if (!readIlluminationFile(path, name, ambient)) return false;
  }
  int qeFlag = 0, barrierFlag = 0;
  if (!readItem(in, ambient.temperature, path, "temperature (K)")) return false;
  if (!readItem(in, qeFlag, path, "quantum-efficiency flag")) return false;
  ambient.computeQuantumEfficiency = qeFlag == 1;
  if (ambient.computeQuantumEfficiency) {
    std::string ignoredWord;
    in >> ignoredWord;
  }
  if (!readItem(in, barrierFlag, path, "contact-barrier flag")) return false;
  ambient.hasContactBarriers = barrierFlag == 1;
  if (ambient.hasContactBarriers &&
      !(readItem(in, ambient.barrierLeft, path, "front contact barrier Ec-EF (eV)") &&
        readItem(in, ambient.barrierRight, path, "back contact barrier Ec-EF (eV)"))) {
    return false;
  }
  const std::pair<double*, const char*> contacts[] = {
      {&ambient.snLeft, "front electron surface recombination velocity (cm/s)"},
      {&ambient.spLeft, "front hole surface recombination velocity (cm/s)"},
      {&ambient.frontReflectance, "front reflectance"},
      {&ambient.snRight, "back electron surface recombination velocity (cm/s)"},
      {&ambient.spRight, "back hole surface recombination velocity (cm/s)"},
      {&ambient.backReflectance, "back reflectance"}};
  for (const auto& [target, item] : contacts) {
    if (!readItem(in, *target, path, item)) return false;
  }
  double v = 0.0;
  while (in >> v) {
    ambient.voltages.push_back(v);
    if (in.eof()) break;
  }
  if (!in.eof()) {
    // The list ends at the first text that is not a number; say so, since a typing
    // mistake there would otherwise shorten the sweep without a word.
    in.clear();
    std::string token;
    in >> token;
    std::cerr << "pvstack: warning: " << path << ": the voltage list ends at \"" << token
              << "\", which is not a number\n";
  }
  return true;
}

}  // namespace pvstack
