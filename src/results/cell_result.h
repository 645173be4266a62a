// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

namespace pvstack {

// Figures of merit of the current-voltage part and the quantum efficiencies of the scan;
// all zero or empty at the start of a run.
struct CellResult {
  double voc = 0.0;         // V, open-circuit voltage
  double jsc = 0.0;         // mA/cm^2, short-circuit current density, sign-corrected
  double fillFactor = 0.0;  // %
  double efficiency = 0.0;  // largest power density in mW/cm^2 = % at 100 mW/cm^2
  int maxPowerIndex = 0;    // index of the point of largest power in the sweep lists
  std::vector<double> qe;   // fractions, one per scanned wavelength
  // nm, one per value of qe; empty: the default wavelengths (kQeFirstWavelengthNm on)
  std::vector<double> qeWavelengthsNm;
};

}  // namespace pvstack
