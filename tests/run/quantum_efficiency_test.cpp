// SPDX-License-Identifier: MIT
#include "run/quantum_efficiency.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "device/mesh.h"
#include "io/ambient.h"
#include "io/device_file.h"
#include "numerics/physical_constants.h"
#include "optics/generation.h"
#include "run/steps.h"
#include "solvers/equilibrium/equilibrium.h"

namespace pvstack {
namespace {

constexpr double kTightRel = 1e-12;

TEST(CollectedCurrent, ClosedFormsOfAFlatAndALinearQuantumEfficiency) {
  // Three spectrum points at 400, 500 and 600 nm (in m as the ambient reader forms them); 1e17
  // photons each.
  const std::vector<double> lambda{400 * kMetresPerNanometre, 500 * kMetresPerNanometre,
                                   600 * kMetresPerNanometre};
  const std::vector<double> flux{1e17, 1e17, 1e17};
  const double q = kElementaryChargeC * kMilliampPerAmp;
  struct Case {
    const char* what;
    std::vector<double> wavelengths, qe;
    double expected;  // mA/cm2
  };
  const Case cases[] = {
      {"QE 1 over the spectrum: q times its photons", {300, 700}, {1, 1}, 3e17 * q},
      {"QE rising 0 to 1 from 400 to 600 nm: 0, 1/2, 1", {400, 600}, {0, 1}, 1.5e17 * q},
      {"a scan from 450 nm misses the first point", {450, 700}, {1, 1}, 2e17 * q},
      {"points on scanned wavelengths take their values",
       {400, 500, 600},
       {0.2, 0.4, 0.8},
       1.4e17 * q},
      {"no scan: no current", {}, {}, 0.0},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(collectedCurrentMaCm2(c.wavelengths, c.qe, lambda, flux), c.expected,
                kTightRel * 3e17 * q)
        << c.what;
  }
}

TEST(QeJscNote, NotedOnlyWhereTheScanShouldGiveTheJscAndDoesNot) {
  // A spectrum of one point at 500 nm whose photons give 10 mA/cm2 at QE 1.
  Ambient light;
  light.illuminated = true;
  light.spectrumX = {500 * kMetresPerNanometre};
  light.spectrumY = {10.0 / (kElementaryChargeC * kMilliampPerAmp)};
  CellResult cell;
  cell.qe.assign(56, 0.9);  // the default scan: 9 mA/cm2 collected
  struct Case {
    const char* what;
    double jsc;  // mA/cm2
    QeRequest request;
    bool illuminated, generationTable;
    const char* says;  // nullptr: no note
  };
  QeRequest bias;
  bias.bias = QeBiasLight::kRunLight;
  QeRequest atVoltage;
  atVoltage.voltageV = 0.5;
  QeRequest narrow;
  narrow.range = QeRange{400, 800, 20};
  QeRequest wide;
  wide.range = QeRange{280, 1500, 20};
  const Case cases[] = {
      {"within 5 %", 9.4, {}, true, false, nullptr},
      {"10 % apart in the dark", 10.0, {}, true, false, "bias light may be needed"},
      {"10 % apart under bias light", 10.0, bias, true, false, "not linear in the light"},
      {"another voltage has no Jsc to match", 10.0, atVoltage, true, false, nullptr},
      {"a narrow scan misses light by design", 10.0, narrow, true, false, nullptr},
      {"a scan wider than the default is compared", 10.0, wide, true, false, "bias light"},
      {"a dark run has no Jsc", 10.0, {}, false, false, nullptr},
      {"a generation table has no spectrum", 10.0, {}, true, true, nullptr},
  };
  for (const Case& c : cases) {
    Ambient a = light;
    a.qe = c.request;
    a.illuminated = c.illuminated;
    a.generationInput = c.generationTable;
    cell.jsc = c.jsc;
    // The wide scan's values sit on its own wavelengths; 500 nm is among them.
    cell.qeWavelengthsNm =
        c.request.range ? qeRangeWavelengthsNm(*c.request.range) : std::vector<double>{};
    cell.qe.assign(c.request.range ? cell.qeWavelengthsNm.size() : 56, 0.9);
    const auto note = qeJscMismatchNote(a, cell);
    if (c.says == nullptr) {
      EXPECT_FALSE(note) << c.what << ": " << note.value_or("");
    } else {
      ASSERT_TRUE(note) << c.what;
      EXPECT_NE(note->find(c.says), std::string::npos) << *note;
      EXPECT_NE(note->find("gives 9 mA/cm2"), std::string::npos) << *note;
    }
  }
}

// The CIGS example under its own light at short circuit, as the run leaves it for the scan:
// equilibrium solved, the light's generation on the device.
class CigsUnderLight : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::filesystem::path cigs = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples/cigs";
    std::ostringstream dropped;
    Console console(dropped);
    Diagnostics diagnostics(dropped);
    ASSERT_TRUE(readDeviceFile((cigs / "cell.dev").string(), layers_, console, diagnostics));
    ASSERT_TRUE(readAmbientFile((cigs / "light.amb").string(), ambient_, console, diagnostics));
    device_ = buildDevice(layers_, ambient_.temperature * kBoltzmannEvPerK);
    writeEquilibriumStartGuess(device_);
    ASSERT_TRUE(solveEquilibrium(device_, ambient_.contacts, HalfBoxSampling::kCentre, console));
    ASSERT_TRUE(computeGeneration(device_, ambient_.contacts.frontReflectance,
                                  ambient_.contacts.backReflectance, ambient_.spectrumY,
                                  ambient_.spectrumX));
  }

  // The differential scan at 0 V under the bias light with the probe flux given.
  std::vector<double> scan(double probe, const std::vector<double>& wavelengths) {
    Device d = device_;
    SweepSolver solver = makeSweepSolver(0, d.nodeCount);
    std::ostringstream dropped;
    Console console(dropped);
    QeBias bias;
    bias.light = true;
    bias.probeFluxPerCm2S = probe;
    CellResult cell;
    EXPECT_EQ(scanQuantumEfficiencyAtBias(d, storage(solver).coupledWork(), d, solver, ambient_,
                                          bias, wavelengths, cell, console),
              QeScanEnd::kDone);
    return cell.qe;
  }

  std::vector<Layer> layers_;  // the device reads its optical tables from them
  Ambient ambient_;
  Device device_;
};

TEST_F(CigsUnderLight, HalvingTheProbeMovesTheQuantumEfficiencyByLessThan1e4) {
  // The ultraviolet, absorbed in the window, is where the response bends most.
  const std::vector<double> wavelengths{300, 400, 500, 700, 900, 1040};
  const std::vector<double> full = scan(kQeDifferentialProbeFluxPerCm2S, wavelengths);
  const std::vector<double> half = scan(kQeDifferentialProbeFluxPerCm2S / 2, wavelengths);
  ASSERT_EQ(full.size(), wavelengths.size());
  ASSERT_EQ(half.size(), wavelengths.size());
  for (std::size_t k = 0; k < wavelengths.size(); ++k) {
    EXPECT_GT(full[k], 0.3) << wavelengths[k] << " nm";
    EXPECT_LT(full[k], 1.0) << wavelengths[k] << " nm";
    EXPECT_NEAR(half[k], full[k], 1e-4) << wavelengths[k] << " nm";
  }
}

}  // namespace
}  // namespace pvstack
