// SPDX-License-Identifier: MIT
#pragma once

// A radiative-limit test cell, shared by the end-to-end tests of the external circuit and the
// light intensity: one 1 um p-type absorber (Na 1e16 cm^-3, silicon-like bands) whose only
// recombination is radiative, B = 1e-10 cm^3/s, between selective contacts set by their work
// functions: Ec - EF = 0.1 eV at the front, where electrons leave at 1e7 cm/s and holes not at
// all, and 1.02 eV at the back, where only holes leave. The quasi-Fermi levels stay flat, so
// np = ni^2 exp(qV/kT) everywhere and the recombination current is J0 (exp(qV/kT) - 1) with
// J0 = q B ni^2 W: an ideality factor of exactly 1, Voc = kT/q ln(Jsc/J0 + 1).

namespace pvstack::testing::radiative_cell {

inline constexpr double kTemperatureK = 300.0;
inline constexpr double kBandGapEv = 1.12;
inline constexpr double kNcPerCm3 = 2.8e19;
inline constexpr double kNvPerCm3 = 1.04e19;
inline constexpr double kRadiativeCm3PerS = 1e-10;
inline constexpr double kThicknessUm = 1.0;

inline const char* kCellXml = R"(<?xml version="1.0"?>
<Device layers="1">
  <Material name="absorber" thickness="1">
    <Basic><EpsR>11.7</EpsR><Eg>1.12</Eg><Chi>4.05</Chi><Nc>2.8e19</Nc><Nv>1.04e19</Nv>
      <MuN>1000</MuN><MuP>400</MuP><Nd>0</Nd><Na>1e16</Na></Basic>
    <Defects count="0"><States tails="0"/></Defects>
    <Optics><A/><B/><Table><P wl="300">1e7</P><P wl="1100">1e2</P></Table></Optics>
    <MeshMin>1</MeshMin><MeshMax>10</MeshMax><Radiative>1e-10</Radiative>
  </Material>
</Device>
)";

// The ambient after its first line(s): temperature, no scan, barriers 0.1 and 1.02 eV,
// selective contacts without reflection.
inline const char* kConditions = "300\n0\n1\n0.1 1.02\n1e7 0 0 0 1e7 0\n";

}  // namespace pvstack::testing::radiative_cell
