// SPDX-License-Identifier: MIT
#pragma once

// Physical constants as the simulator uses them throughout (CODATA-style values rounded to
// the digits below; results depend on these exact numbers).

namespace pvstack {

inline constexpr double kElementaryChargeC = 1.60218e-19;
inline constexpr double kVacuumPermittivityFPerCm = 8.85418e-14;
inline constexpr double kBoltzmannEvPerK = 8.617343e-05;
inline constexpr double kPlanckJs = 6.626068e-34;
inline constexpr double kLightSpeedMPerS = 299792458.0;
// 2 q^2 / h, the conductance quantum, A/V.
inline constexpr double kTwoQSquaredOverHAPerV = 7.74813e-05;
// vth = sqrt(kThermalVelocitySquaredCm2PerS2PerEv * kT) with kT in eV gives cm/s.
inline constexpr double kThermalVelocitySquaredCm2PerS2PerEv = 3.8682e15;

// Unit conversions at the edges of the program.
inline constexpr double kCmPerMicron = 1e-4;
inline constexpr double kMicronPerCm = 1e4;
inline constexpr double kMicronPerNanometre = 1e-3;
inline constexpr double kMetresPerNanometre = 1e-9;
inline constexpr double kSquareCmPerSquareMetre = 1e-4;
inline constexpr double kMilliampPerAmp = 1e3;

}  // namespace pvstack
