// SPDX-License-Identifier: MIT
// The two bias-point solvers against each other, run as the executable. On a homojunction the
// quasi-Fermi-level solver (mode 1, split-interface mesh) and the coupled Newton solver (mode 0,
// shared-node mesh) discretise the same equations, so their curves must agree whether the
// junction is written as one layer or as several of the same material.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::layerXml;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// Agreement asked of the two modes: currents relative (where |J| is above the floor, below
// which both are round-off of a vanishing current), Voc absolute, QE relative.
constexpr double kCurrentRel = 1e-3;
constexpr double kCurrentFloorMaPerCm2 = 1e-3;
constexpr double kVocV = 1e-3;
constexpr double kQeRel = 1e-3;
// Agreement of a default-tolerance curve with the same mode converged to 1e-11 eV (the written
// currents have six significant digits).
constexpr double kConvergedRel = 1e-5;

// Both modes converged far below the mesh error, so that what is compared is the two
// discretisations and not where each iteration happened to stop.
const char* kSettings[] = {"0 300 1e-9\n", "1 300 1e-9\n"};

// An SRH level in every layer: the currents are set by recombination, not only by contacts.
const std::string kDefect =
    "<D><T>0</T><K>0</K><N>1e13</N><E>0.56</E><W>0</W><S>1e-15</S><S>1e-15</S></D>";

struct Homojunction {
  const char* name;
  std::string device;
};

// Silicon throughout; the layers differ only in doping, so every layer boundary is a
// homo-interface that the split mesh must not turn into a barrier. The shared-node mesh gives a
// boundary node the doping of the layer behind it over its whole box, which moves the
// metallurgical junction by half a step: a difference between the modes of order meshMin over
// the depletion width (4e-3 at 4 nm, 1e-3 at 1 nm), hence the fine steps at the boundaries.
// The light of these tests is absorbed within about 10 nm of the front.
const Homojunction kHomojunctions[] = {
    {"NPlusP", testing::deviceXml(layerXml("0.2", "1e18", "0", "0.5", "10", 1, kDefect) +
                                      layerXml("2", "0", "1e16", "0.5", "40", 1, kDefect),
                                  "2")},
    {"PIN", testing::deviceXml(layerXml("0.1", "0", "1e18", "0.5", "5", 1, kDefect) +
                                   layerXml("0.6", "1e13", "0", "0.5", "20", 1, kDefect) +
                                   layerXml("0.1", "1e18", "0", "0.5", "5", 1, kDefect),
                               "3")},
};

const char* kSpectrum = "400 50\n550 150\n700 150\n850 100\n";
const char* kContacts = "1e7 1e7 0.1 1e7 1e7 0.8\n";

std::string voltages(double first, double step, double last) {
  std::ostringstream out;
  for (double v = first; v <= last + 1e-9; v += step) out << v << "\n";
  return out.str();
}

struct Sweep {
  double voc = 0;
  std::vector<double> v, j, qe;
};

Sweep runMode(const std::filesystem::path& dir, const std::string& ambient, int mode,
              const std::string& settings = "") {
  writeText(dir / ("mode" + std::to_string(mode) + ".txt"),
            settings.empty() ? std::string(kSettings[mode]) : settings);
  const testing::RunResult r =
      runPvstack(dir, {ambient + ".amb", "cell.dev", "mode" + std::to_string(mode) + ".txt"});
  EXPECT_EQ(r.status, 0) << "mode " << mode << "\n" << r.out << r.err;
  EXPECT_EQ(r.out.find("too many iterations"), std::string::npos) << r.out;
  Sweep run;
  const std::filesystem::path folder = dir / "output" / (ambient + "_cell");
  const std::string iv = readText(folder / "IV.csv");
  run.voc = std::stod(iv.substr(iv.find('\n') + 1));  // first figure of the second line
  for (const auto& row : csvRows(readText(folder / "IV.csv"), 5)) {
    run.v.push_back(row.at(0));
    run.j.push_back(row.at(1));
  }
  if (std::filesystem::exists(folder / "QE.csv")) {
    for (const auto& row : csvRows(readText(folder / "QE.csv"), 1)) run.qe.push_back(row.at(1));
  }
  std::filesystem::remove_all(folder);
  return run;
}

void expectSameCurve(const Sweep& a, const Sweep& b, const std::string& what) {
  ASSERT_EQ(a.v.size(), b.v.size()) << what;
  ASSERT_FALSE(a.v.empty()) << what;
  for (std::size_t k = 0; k < a.v.size(); ++k) {
    if (std::fabs(a.j[k]) < kCurrentFloorMaPerCm2) continue;
    EXPECT_NEAR(b.j[k], a.j[k], kCurrentRel * std::fabs(a.j[k]))
        << what << " at " << a.v[k] << " V";
  }
}

class HomojunctionModes : public ::testing::TestWithParam<Homojunction> {};

TEST_P(HomojunctionModes, BothSolversGiveTheSameDarkAndLightCurvesAndQuantumEfficiency) {
  ScratchDir dir(std::string("modes-") + GetParam().name);
  writeText(dir.path() / "cell.dev", GetParam().device);
  writeText(dir.path() / "sun.spe", kSpectrum);
  // The dark sweep starts in forward bias: its first point is reached in one step from
  // equilibrium, through the seed solve of mode 1.
  writeText(dir.path() / "dark.amb",
            std::string("0\n300\n0\n0\n") + kContacts + voltages(0.3, 0.05, 0.7));
  writeText(dir.path() / "light.amb",
            std::string("1\nsun.spe\n300\n1 qe\n0\n") + kContacts + voltages(0.0, 0.05, 0.8));

  const Sweep dark0 = runMode(dir.path(), "dark", 0), dark1 = runMode(dir.path(), "dark", 1);
  expectSameCurve(dark0, dark1, "dark");
  // Forward bias: the dark current grows with the voltage, as a diode's must.
  for (std::size_t k = 1; k < dark1.j.size(); ++k) {
    EXPECT_GT(std::fabs(dark1.j[k]), std::fabs(dark1.j[k - 1]));
  }

  const Sweep light0 = runMode(dir.path(), "light", 0), light1 = runMode(dir.path(), "light", 1);
  expectSameCurve(light0, light1, "light");
  EXPECT_GT(light0.voc, 0.3);
  EXPECT_NEAR(light1.voc, light0.voc, kVocV);
  ASSERT_EQ(light0.qe.size(), 56u);
  ASSERT_EQ(light1.qe.size(), light0.qe.size());
  for (std::size_t k = 0; k < light0.qe.size(); ++k) {
    EXPECT_NEAR(light1.qe[k], light0.qe[k], kQeRel * std::max(light0.qe[k], 1e-2))
        << "wavelength " << 300 + 20 * k << " nm";
  }
}

INSTANTIATE_TEST_SUITE_P(SolverModes, HomojunctionModes, ::testing::ValuesIn(kHomojunctions),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Random homojunctions at the default tolerance: what mode 1 writes must be the solution, not a
// state where its iteration happened to move little. A written state that is not one shows as
// a current far from mode 0's, often near Voc, where the current is small against the
// photocurrent and against the majority currents in the doped layers.

// One p-n or n-p homojunction of a random material, doping, thickness and SRH level, lit by a
// Beer-Lambert generation table (alpha 1e4 cm^-1, so that the light reaches the junction; the
// 0.25 nm step is fine for the half-step shift of the junction on the shared-node mesh, above).
struct RandomHomojunction {
  std::string device;
  std::string generation;
  double lastVoltage;  // V: the sweep ends 0.45 V below the gap, past Voc
};

RandomHomojunction randomHomojunction(std::mt19937& rng) {
  auto uniform = [&](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(rng);
  };
  auto logUniform = [&](double low, double high) {
    return std::exp(uniform(std::log(low), std::log(high)));
  };
  auto number = [](double v) {
    std::ostringstream out;
    out.precision(6);
    out << v;
    return out.str();
  };
  const bool nOnP = uniform(0, 1) < 0.5;
  const std::string front = number(logUniform(1e17, 3e18));
  const std::string back = number(logUniform(3e15, 3e17));
  const std::string defect = "<D><T>" + std::to_string(nOnP ? 1 : 0) + "</T><K>0</K><N>" +
                             number(logUniform(1e12, 1e15)) + "</N><E>" +
                             number(uniform(0.3, 0.8)) + "</E><W>0</W><S>1e-15</S><S>1e-15</S></D>";
  const std::string gap = number(uniform(1.1, 1.7));
  auto material = [&](std::string xml) {
    const std::string from = "<Eg>1.12</Eg>";
    xml.replace(xml.find(from), from.size(), "<Eg>" + gap + "</Eg>");
    return xml;
  };
  const std::string frontThickness = number(uniform(0.05, 0.3));
  const std::string backThickness = number(uniform(1.0, 3.0));
  RandomHomojunction r;
  r.device = testing::deviceXml(material(layerXml(frontThickness, nOnP ? front : "0",
                                                  nOnP ? "0" : front, "0.25", "10", 1, defect)) +
                                    material(layerXml(backThickness, nOnP ? "0" : back,
                                                      nOnP ? back : "0", "0.25", "40", 1, defect)),
                                "2");
  std::ostringstream gen;
  for (int k = 0; k <= 200; ++k) {
    const double depthUm = 4.0 * k / 200;
    gen << depthUm << " " << 2.5e21 * std::exp(-1e4 * depthUm * 1e-4) << "\n";
  }
  r.generation = gen.str();
  r.lastVoltage = std::stod(gap) - 0.45;
  return r;
}

TEST(SolverModes, RandomHomojunctionsGiveTheSameCurvesInBothModesAtTheDefaultTolerance) {
  std::mt19937 rng(20240611);
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE("device " + std::to_string(k));
    const RandomHomojunction h = randomHomojunction(rng);
    ScratchDir dir("random-homojunction-" + std::to_string(k));
    writeText(dir.path() / "cell.dev", h.device);
    writeText(dir.path() / "light.gen", h.generation);
    writeText(dir.path() / "light.amb", std::string("1\nlight.gen\n300\n0\n0\n") + kContacts +
                                            voltages(0.0, 0.05, h.lastVoltage));
    // The solver mode alone: every other setting at its default.
    const Sweep light0 = runMode(dir.path(), "light", 0, "0\n");
    const Sweep light1 = runMode(dir.path(), "light", 1, "1\n");
    expectSameCurve(light0, light1, "light");
    EXPECT_NEAR(light1.voc, light0.voc, kVocV);
    // And mode 1 at the default tolerance is its own converged solution.
    const Sweep converged1 = runMode(dir.path(), "light", 1, "1 300 1e-11\n");
    ASSERT_EQ(converged1.j.size(), light1.j.size());
    for (std::size_t p = 0; p < light1.j.size(); ++p) {
      if (std::fabs(converged1.j[p]) < kCurrentFloorMaPerCm2) continue;
      EXPECT_NEAR(light1.j[p], converged1.j[p], kConvergedRel * std::fabs(converged1.j[p]))
          << "at " << light1.v[p] << " V";
    }
  }
}

}  // namespace
}  // namespace pvstack
