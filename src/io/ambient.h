// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "io/console.h"
#include "io/contacts.h"
#include "io/diagnostics.h"
#include "io/qe_request.h"

// The operating conditions of one run, read from the ambient file (.amb) and the
// illumination file it names (.spe spectrum or .gen generation profile).

namespace pvstack {

inline constexpr const char* kAmbientFileNotFoundText = "ambient file not found\n";
inline constexpr const char* kSpectrumFileNotFoundText = "spectrum file not found!";

// The shunt resistance of a run without a shunt: an infinite resistance, no current beside the
// device. --set ambient.shuntResistance=none gives it.
inline constexpr double kNoShunt = std::numeric_limits<double>::infinity();

struct Ambient {
  double temperature = 0.0;  // K
  bool illuminated = false;
  bool generationInput = false;  // the table is a generation profile, not a spectrum
  bool computeQuantumEfficiency = false;
  Contacts contacts;
  // Spectrum mode: wavelength (m) and photon flux of each point (cm^-2 s^-1).
  // Generation-input mode: depth (cm) and generation rate (cm^-3 s^-1).
  std::vector<double> spectrumX;
  std::vector<double> spectrumY;
  std::vector<double> voltages;  // V, in file order
  std::string illuminationPath;  // the illumination file as opened (empty for a dark run)
  // Light intensity: a factor on the table's second column (photon flux or generation rate);
  // 1 is the light as the file gives it. Not an item of the file (--set ambient.intensity).
  double intensity = 1.0;
  // The external circuit of every current-voltage point (ohm cm^2): a series resistance between
  // the device and the applied voltage (0: none) and a shunt across the device (kNoShunt: none).
  // Not items of the file (--set ambient.seriesResistance, ambient.shuntResistance).
  double seriesResistance = 0.0;
  double shuntResistance = kNoShunt;
  // The quantum-efficiency scan's bias light, voltage and wavelengths: not items of the file
  // (--qe-bias, --qe-voltage, --qe-range); none given is the scan the flag alone asks for.
  QeRequest qe;
};

// Reads the ambient file at path (and the illumination file it names: relative to the
// working directory, or, when not found there, relative to the ambient file's folder) into
// ambient. Returns false after printing the reason: the two files that cannot be opened keep
// their console texts, on console; every other mistake is reported on diagnostics
// naming the file and the item or line: a required item missing or not a number, an
// over-long first line, a file larger than kMaxInputFileBytes, an illumination file whose
// extension is neither spe nor gen, an illumination line that is not two finite numbers,
// first-column values that do not strictly rise, a negative power, rate or depth, a
// non-positive wavelength, an empty table or a generation table of one point, a temperature
// that is not positive, a negative surface recombination velocity, a reflectance outside
// [0, 1], and, for an illuminated run, voltages that do not strictly rise. A voltage list
// that ends at a text that is not a number is kept up to there, with a warning naming it.
bool readAmbientFile(const std::string& path, Ambient& ambient, Console& console,
                     Diagnostics& diagnostics);

// The checks readAmbientFile makes of the values of a filled record (also applied to values
// set by other means): the first temperature, light intensity, surface recombination velocity,
// reflectance or circuit resistance outside its physical range, as a problem text; nothing when
// all are allowed. The intensity must be finite and positive, and keep the table's largest value
// finite; the series resistance finite and 0 or above; the shunt resistance above 0 (kNoShunt
// for none).
std::optional<std::string> contactValueProblem(const Ambient& ambient);

// The light of a run at its intensity: every value of spectrumY (photon flux or generation
// rate) multiplied by intensity, which is then 1, so that the record describes the same light
// and a second call changes nothing. The run calls it once, before the generation and the
// incident power are computed from the table; intensity 1 leaves every value as it was.
void applyLightIntensity(Ambient& ambient);

// An illuminated run reads Voc, the fill factor and the maximum power point along the
// voltage list, so its voltages must rise from one to the next.
struct VoltageOrderProblem {
  std::size_t index;  // of the first voltage that does not rise above the one before
  std::string text;   // the problem, without its place
};
std::optional<VoltageOrderProblem> voltageOrderProblem(const Ambient& ambient);

}  // namespace pvstack
