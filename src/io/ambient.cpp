// SPDX-License-Identifier: MIT
#include "io/ambient.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>

#include "io/c_number.h"
#include "io/diagnostics.h"
#include "io/text_file.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

// The first line holds the illumination flag and at most this many further characters.
constexpr std::size_t kFirstLineRestLimit = 9;

// Reads a whole file (bounded, see text_file.h) into a stream with the classic locale, so
// that numbers always use the full stop whatever the user's locale.
TextFileStatus openClassic(const std::string& path, std::istringstream& in) {
  std::string content;
  const TextFileStatus status = readTextFile(path, content);
  in.imbue(std::locale::classic());
  in.str(std::move(content));
  return status;
}

void dropCarriageReturn(std::string& line) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
}

bool isCommentLine(const std::string& line) {
  return !line.empty() && (line[0] == '#' || line[0] == '>' || line[0] == '/');
}

std::vector<std::string> whitespaceTokens(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> tokens;
  std::string token;
  while (in >> token) tokens.push_back(token);
  return tokens;
}

// The two columns of a table kind, for the messages.
struct TableColumns {
  const char* x;      // "wavelength" or "depth"
  const char* xUnit;  // "nm" or "µm"
  const char* y;      // "power" or "generation rate"
  const char* yUnit;  // "W/m²" or "cm⁻³ s⁻¹"
};

constexpr TableColumns kSpectrumColumns{"wavelength", "nm", "power", "W/m²"};
constexpr TableColumns kGenerationColumns{"depth", "µm", "generation rate", "cm⁻³ s⁻¹"};

// A text in quotes for a message, cut after kQuotedLimit characters (a binary file named as a
// table would otherwise print itself).
constexpr std::size_t kQuotedLimit = 80;
std::string inQuotes(const std::string& text) {
  if (text.size() <= kQuotedLimit) return "\"" + text + "\"";
  return "\"" + text.substr(0, kQuotedLimit) + "...\"";
}

// One data line of an illumination table, read as exactly two finite numbers; the problem
// (without the line number) when it is not.
std::optional<std::string> readTableLine(const std::string& line, const TableColumns& columns,
                                         double& c1, double& c2) {
  const std::vector<std::string> tokens = whitespaceTokens(line);
  std::optional<double> values[2];
  for (std::size_t k = 0; k < 2 && k < tokens.size(); ++k) values[k] = parseWholeCDouble(tokens[k]);
  const bool twoNumbers = tokens.size() >= 2 && values[0] && values[1];
  if (!twoNumbers || tokens.size() > 2) {
    return inQuotes(line) + (twoNumbers ? " has more than two columns" : " is not two numbers") +
           " (a data line holds two numbers, the " + columns.x + " in " + columns.xUnit +
           " and the " + columns.y + " in " + columns.yUnit +
           "; comment lines begin with #, > or /)";
  }
  for (std::size_t k = 0; k < 2; ++k) {
    if (!std::isfinite(*values[k])) return inQuotes(tokens[k]) + " is not a finite number";
  }
  c1 = *values[0];
  c2 = *values[1];
  return std::nullopt;
}

// The physical checks of one point against the previous one (previous = NaN for the first);
// previousLine is the line of the previous point.
std::optional<std::string> tablePointProblem(double c1, double c2, double previous,
                                             int previousLine, bool generationInput,
                                             const TableColumns& columns) {
  const std::string x =
      std::string("the ") + columns.x + " " + numberText(c1) + " " + columns.xUnit;
  if (generationInput && c1 < 0.0) return x + " is negative";
  if (!generationInput && !(c1 > 0.0)) return x + " is not positive";
  if (!(c1 > previous) && !std::isnan(previous)) {
    return x + " does not rise above the " + numberText(previous) + " " + columns.xUnit +
           " of line " + std::to_string(previousLine) + "; the " + columns.x +
           "s must be strictly ascending";
  }
  if (c2 < 0.0) {
    return std::string("the ") + columns.y + " " + numberText(c2) + " " + columns.yUnit +
           " is negative";
  }
  return std::nullopt;
}

// Opens the illumination file: name as given (relative to the working directory), or, when
// it is not found there and is a relative name, next to the ambient file.
TextFileStatus openIllumination(const std::string& ambientPath, const std::string& name,
                                std::string& opened, std::istringstream& in) {
  opened = name;
  TextFileStatus status = openClassic(name, in);
  const std::filesystem::path folder = std::filesystem::path(ambientPath).parent_path();
  if (status == TextFileStatus::kCannotOpen && std::filesystem::path(name).is_relative() &&
      !folder.empty() && !name.empty()) {
    const std::string besideAmbient = (folder / name).string();
    status = openClassic(besideAmbient, in);
    if (status != TextFileStatus::kCannotOpen) opened = besideAmbient;
  }
  return status;
}

// Checks one data line against the previous point and appends it: a spectrum point (nm,
// W/m^2) as a wavelength in m and a photon flux in cm^-2 s^-1, a generation point (µm,
// cm^-3 s^-1) as a depth in cm and a rate. The problem, without the line number, when the
// line is refused. The first column as written goes to c1.
std::optional<std::string> addTablePoint(const std::string& line, double previous, int previousLine,
                                         Ambient& ambient, double& c1) {
  const TableColumns& columns = ambient.generationInput ? kGenerationColumns : kSpectrumColumns;
  double c2 = 0.0;
  if (auto problem = readTableLine(line, columns, c1, c2)) return problem;
  if (auto problem =
          tablePointProblem(c1, c2, previous, previousLine, ambient.generationInput, columns)) {
    return problem;
  }
  const double x = ambient.generationInput ? c1 * kCmPerMicron : c1 * kMetresPerNanometre;
  const double y = ambient.generationInput
                       ? c2
                       : c2 * x * kSquareCmPerSquareMetre / kPlanckJs / kLightSpeedMPerS;
  if (!std::isfinite(y)) {
    return std::string("the ") + columns.y + " " + numberText(c2) + " " + columns.yUnit +
           " is too large";
  }
  ambient.spectrumX.push_back(x);
  ambient.spectrumY.push_back(y);
  return std::nullopt;
}

// Reads the table lines of the illumination file at path. Comment and blank lines are
// skipped; every other line must hold two finite numbers, strictly ascending in the first
// column, non-negative in the second.
bool readTable(std::istringstream& in, const std::string& path, Ambient& ambient,
               Diagnostics& diagnostics) {
  std::string line;
  double previous = std::nan("");
  int previousLine = 0;
  for (int lineNumber = 1; std::getline(in, line); ++lineNumber) {
    dropCarriageReturn(line);
    if (isCommentLine(line) || whitespaceTokens(line).empty()) continue;
    double first = 0.0;
    if (const auto problem = addTablePoint(line, previous, previousLine, ambient, first)) {
      diagnostics.inputError(path, "line " + std::to_string(lineNumber) + ": " + *problem);
      return false;
    }
    previous = first;
    previousLine = lineNumber;
  }
  if (ambient.spectrumX.empty()) {
    diagnostics.inputError(path,
                           "the illumination table is empty: no line holds two numbers "
                           "(comment lines must begin with #, > or /)");
    return false;
  }
  if (ambient.generationInput && ambient.spectrumX.size() < 2) {
    diagnostics.inputError(path,
                           "line " + std::to_string(previousLine) +
                               ": a generation profile needs at least two depths, since it is "
                               "stretched to the device thickness; this is its only point");
    return false;
  }
  return true;
}

// Opens the illumination file named in the ambient file at ambientPath, tells its kind by the
// extension and reads its table.
bool readIlluminationFile(const std::string& ambientPath, const std::string& name, Ambient& ambient,
                          Console& console, Diagnostics& diagnostics) {
  std::istringstream in;
  std::string path;
  const TextFileStatus status = openIllumination(ambientPath, name, path, in);
  if (status == TextFileStatus::kCannotOpen) {
    console << kSpectrumFileNotFoundText << '\n';
    const std::string folder = std::filesystem::path(ambientPath).parent_path().string();
    std::string problem = "the illumination file \"" + name + "\" cannot be opened";
    if (!folder.empty() && std::filesystem::path(name).is_relative()) {
      problem += " (looked for in the working directory and in \"" + folder + "\")";
    }
    diagnostics.inputError(ambientPath, problem);
    return false;
  }
  if (status == TextFileStatus::kTooLarge) {
    diagnostics.inputError(path, tooLargeProblem());
    return false;
  }
  const std::size_t dot = name.rfind('.');
  const std::string mode = dot == std::string::npos ? name : name.substr(dot + 1);
  if (mode == "spe") {
    ambient.generationInput = false;
  } else if (mode == "gen") {
    ambient.generationInput = true;
  } else {
    diagnostics.inputError(path,
                           "an illumination file must end in .spe (spectrum) or .gen "
                           "(generation profile)");
    return false;
  }
  ambient.illuminationPath = path;
  return readTable(in, path, ambient, diagnostics);
}

// Extracts one required number; reports the item when it is missing or not a number.
template <typename T>
bool readItem(std::istream& in, T& value, const std::string& path, const char* item,
              Diagnostics& diagnostics) {
  if (in >> value) return true;
  diagnostics.inputError(path, std::string(in.eof() ? "missing " : "not a number: ") + item);
  return false;
}

std::size_t lineAt(const std::string& content, std::streampos position) {
  const auto end = content.begin() + static_cast<std::ptrdiff_t>(position);
  return 1 + static_cast<std::size_t>(std::count(content.begin(), end, '\n'));
}

// Reads the voltages up to the end of the file. The list ends at the first text that is
// not a number, with a warning naming it, since a typing mistake there would otherwise
// shorten the sweep without a word. The position of each voltage goes to positions.
void readVoltages(std::istringstream& in, const std::string& path, Ambient& ambient,
                  std::vector<std::streampos>& positions, Diagnostics& diagnostics) {
  while (true) {
    in >> std::ws;
    if (in.eof()) return;
    const std::streampos start = in.tellg();
    double v = 0.0;
    if (!(in >> v)) {
      in.clear();
      in.seekg(start);
      std::string token;
      in >> token;
      const bool outOfRange = parseWholeCDouble(token).has_value();
      diagnostics.inputWarning(path, "the voltage list ends at " + inQuotes(token) +
                                         ", which is not a " +
                                         (outOfRange ? "finite number" : "number"));
      return;
    }
    ambient.voltages.push_back(v);
    positions.push_back(start);
  }
}

// The line of the voltage at index k, counted in the file's text only when needed.
std::string voltageLine(const std::istringstream& in, const std::vector<std::streampos>& positions,
                        std::size_t k) {
  return "line " + std::to_string(lineAt(in.str(), positions[k]));
}

// The light intensity: finite, positive, and small enough that the illumination table times it
// stays finite.
std::optional<std::string> intensityProblem(const Ambient& a) {
  const std::string intensity = "the light intensity " + numberText(a.intensity);
  if (!std::isfinite(a.intensity)) return intensity + " is not a finite number";
  if (!(a.intensity > 0.0)) {
    return intensity +
           " is not positive (it multiplies the photon flux or the generation rates of the "
           "illumination file; 1 keeps them as the file gives)";
  }
  double largest = 0.0;
  for (double y : a.spectrumY) largest = std::max(largest, y);
  if (!std::isfinite(largest * a.intensity)) {
    return intensity + " takes the illumination table's largest value, " + numberText(largest) +
           ", beyond the range of numbers";
  }
  return std::nullopt;
}

// The external circuit: a finite series resistance of 0 or more, a shunt above 0 (infinite: none).
std::optional<std::string> circuitProblem(const Ambient& a) {
  if (!std::isfinite(a.seriesResistance) || a.seriesResistance < 0.0) {
    return "the series resistance " + numberText(a.seriesResistance) +
           " ohm cm2 is not a finite number of 0 or more (0: no series resistance)";
  }
  if (std::isnan(a.shuntResistance) || !(a.shuntResistance > 0.0)) {
    return "the shunt resistance " + numberText(a.shuntResistance) +
           " ohm cm2 is not above 0 (none: no shunt)";
  }
  return std::nullopt;
}

}  // namespace

void applyLightIntensity(Ambient& a) {
  for (double& y : a.spectrumY) y *= a.intensity;
  a.intensity = 1.0;
}

std::optional<std::string> contactValueProblem(const Ambient& a) {
  if (!(a.temperature > 0.0)) return "the temperature must be positive (K)";
  if (auto problem = intensityProblem(a)) return problem;
  if (auto problem = circuitProblem(a)) return problem;
  const ContactVelocities& s = a.contacts.velocities;
  const std::pair<double, const char*> velocities[] = {{s.snLeft, "front electron"},
                                                       {s.spLeft, "front hole"},
                                                       {s.snRight, "back electron"},
                                                       {s.spRight, "back hole"}};
  for (const auto& [velocity, which] : velocities) {
    if (velocity < 0.0) {
      return std::string("the ") + which + " surface recombination velocity " +
             numberText(velocity) + " cm/s is negative";
    }
  }
  const std::pair<double, const char*> reflectances[] = {{a.contacts.frontReflectance, "front"},
                                                         {a.contacts.backReflectance, "back"}};
  for (const auto& [reflectance, which] : reflectances) {
    if (!(reflectance >= 0.0 && reflectance <= 1.0)) {
      return std::string("the ") + which + " reflectance " + numberText(reflectance) +
             " lies outside 0 to 1";
    }
  }
  return std::nullopt;
}

std::optional<VoltageOrderProblem> voltageOrderProblem(const Ambient& a) {
  if (!a.illuminated) return std::nullopt;
  for (std::size_t k = 1; k < a.voltages.size(); ++k) {
    if (!(a.voltages[k] > a.voltages[k - 1])) {
      return VoltageOrderProblem{
          k, "the voltage " + numberText(a.voltages[k]) + " V does not rise above the " +
                 numberText(a.voltages[k - 1]) + " V before it; the voltages of an illuminated " +
                 "run must be strictly ascending, since Voc, FF and the maximum power point are " +
                 "read along the list"};
    }
  }
  return std::nullopt;
}

bool readAmbientFile(const std::string& path, Ambient& ambient, Console& console,
                     Diagnostics& diagnostics) {
  std::istringstream in;
  const TextFileStatus status = openClassic(path, in);
  if (status == TextFileStatus::kCannotOpen) {
    console << kAmbientFileNotFoundText;
    diagnostics.inputError(path, "the ambient file cannot be opened");
    return false;
  }
  if (status == TextFileStatus::kTooLarge) {
    diagnostics.inputError(path, tooLargeProblem());
    return false;
  }
  int flag = 0;
  if (!(in >> flag) || (flag != 0 && flag != 1)) {
    diagnostics.inputError(path, "the first item must be the illumination flag, 0 or 1");
    return false;
  }
  ambient.illuminated = flag == 1;
  std::string rest;
  std::getline(in, rest);
  dropCarriageReturn(rest);
  if (rest.size() > kFirstLineRestLimit) {
    diagnostics.inputError(path,
                           "the first line may hold at most 9 characters after the "
                           "illumination flag");
    return false;
  }
  if (ambient.illuminated) {
    std::string name;
    std::getline(in, name);
    dropCarriageReturn(name);
    if (!readIlluminationFile(path, name, ambient, console, diagnostics)) return false;
  }
  int qeFlag = 0, barrierFlag = 0;
  if (!readItem(in, ambient.temperature, path, "temperature (K)", diagnostics)) return false;
  if (!readItem(in, qeFlag, path, "quantum-efficiency flag", diagnostics)) return false;
  ambient.computeQuantumEfficiency = qeFlag == 1;
  if (ambient.computeQuantumEfficiency) {
    std::string ignoredWord;
    in >> ignoredWord;
  }
  if (!readItem(in, barrierFlag, path, "contact-barrier flag", diagnostics)) return false;
  Contacts& c = ambient.contacts;
  c.hasBarriers = barrierFlag == 1;
  if (c.hasBarriers &&
      !(readItem(in, c.barrierLeft, path, "front contact barrier Ec-EF (eV)", diagnostics) &&
        readItem(in, c.barrierRight, path, "back contact barrier Ec-EF (eV)", diagnostics))) {
    return false;
  }
  const std::pair<double*, const char*> contacts[] = {
      {&c.velocities.snLeft, "front electron surface recombination velocity (cm/s)"},
      {&c.velocities.spLeft, "front hole surface recombination velocity (cm/s)"},
      {&c.frontReflectance, "front reflectance"},
      {&c.velocities.snRight, "back electron surface recombination velocity (cm/s)"},
      {&c.velocities.spRight, "back hole surface recombination velocity (cm/s)"},
      {&c.backReflectance, "back reflectance"}};
  for (const auto& [target, item] : contacts) {
    if (!readItem(in, *target, path, item, diagnostics)) return false;
  }
  if (const auto problem = contactValueProblem(ambient)) {
    diagnostics.inputError(path, *problem);
    return false;
  }
  std::vector<std::streampos> positions;
  readVoltages(in, path, ambient, positions, diagnostics);
  if (const auto problem = voltageOrderProblem(ambient)) {
    diagnostics.inputError(path, voltageLine(in, positions, problem->index) + ": " + problem->text);
    return false;
  }
  return true;
}

}  // namespace pvstack
