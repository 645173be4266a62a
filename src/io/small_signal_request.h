// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <string>
#include <vector>

// What the command line asks of the small-signal (C-V, C-f) analysis, and the readers of its
// frequency options. Kept apart from the analysis, so that the argument checks of a sweep or a
// fit know the options without the solvers.

namespace pvstack {

// How the trap states answer: kKinetic with their own response times; kFrozen not at all (their
// charge is held, and their recombination keeps its steady-state linearisation, the same rate
// for both bands, so the total current stays conserved).
enum class TrapResponse { kKinetic, kFrozen };

struct SmallSignalRequest {
  std::optional<double> cvFrequencyHz;  // --cv-freq
  std::vector<double> cfFrequenciesHz;  // --cf or --cf-list, ascending
  TrapResponse traps = TrapResponse::kKinetic;
  // --ac-series, in series with the device (ohm cm^2); nothing: the run's current-voltage
  // series resistance (adoptCircuitResistances), 0 without one.
  std::optional<double> seriesOhmCm2;
  std::optional<double> shuntOhmCm2;  // --ac-shunt, across the device; nothing: none
  bool requested() const { return cvFrequencyHz.has_value() || !cfFrequenciesHz.empty(); }
};

// The resistances the command line left out, taken from the run's current-voltage circuit (the
// bias points are solved through it): seriesOhmCm2 (0 or more) when --ac-series was not given,
// and shuntOhmCm2 when --ac-shunt was not given and the shunt is finite (infinite: none).
void adoptCircuitResistances(SmallSignalRequest& request, double seriesOhmCm2, double shuntOhmCm2);

// The highest frequency analysed (Hz). Above it (optical frequencies) the quasi-static
// drift-diffusion admittance has no meaning, and far above it omega times the stored charge
// overflows: such a frequency is refused with the options, before anything is solved.
inline constexpr double kMaxFrequencyHz = 1e15;
inline constexpr const char* kAboveMaxFrequencyText =
    "above 1e15 Hz (optical frequencies), where the drift-diffusion admittance has no meaning";

// Parses "FMIN:FMAX:PER_DECADE" (Hz, FMIN <= FMAX, both > 0, PER_DECADE a whole number >= 1)
// into frequencies spaced evenly in log f from FMIN, FMAX included; or a comma-separated list of
// frequencies > 0 (sorted here), none above kMaxFrequencyHz. Nothing, with problem set, when the
// text is not valid.
std::optional<std::vector<double>> parseFrequencyRange(const std::string& text,
                                                       std::string& problem);
std::optional<std::vector<double>> parseFrequencyList(const std::string& text,
                                                      std::string& problem);

}  // namespace pvstack
