// SPDX-License-Identifier: MIT
// Runs of the executable with the temperature models of the material values, checked against
// the equilibrium and diode closed forms at the run's temperature.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "numerics/physical_constants.h"
#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::csvRows;
using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

// Silicon's temperature parameters: Varshni alpha and beta (Y. P. Varshni, Physica 34, 149
// (1967), as tabulated by Sze) and lattice-scattering mobility exponents.
constexpr double kSiAlphaEvPerK = 4.73e-4;
constexpr double kSiBetaK = 636.0;
constexpr double kSiGammaN = 2.42;
constexpr double kSiGammaP = 2.2;
// The test layers' values (test_devices.h), which with the models on hold at 300 K.
constexpr double kGap300Ev = 1.12;
constexpr double kNc300PerCm3 = 2.8e19;
constexpr double kNv300PerCm3 = 1.04e19;
constexpr double kReferenceK = 300.0;

double varshniGap(double temperatureK) {
  const auto shrink = [](double t) { return kSiAlphaEvPerK * t * t / (t + kSiBetaK); };
  return kGap300Ev + shrink(kReferenceK) - shrink(temperatureK);
}

const std::string kSiliconTemperatureElement =
    "<Temperature><GammaP>2.2</GammaP><VarshniBeta>636</VarshniBeta>"
    "<VarshniAlpha>4.73e-4</VarshniAlpha><GammaN>2.42</GammaN></Temperature>";

// Every layer of a test device with silicon's temperature element after its mesh sizes.
std::string withSiliconTemperature(std::string xml) {
  const std::string end = "</MeshMax>";
  for (std::size_t at = xml.find(end); at != std::string::npos; at = xml.find(end, at)) {
    at += end.size();
    xml.insert(at, kSiliconTemperatureElement);
  }
  return xml;
}

// The contacts of the equilibrium are ohmic (charge neutral): at the p-type back contact
// EF - Ev = kT ln(Nv/NA), at the n+ front contact Ec - EF = kT ln(Nc/ND), and Ec - Ev the gap,
// each with the densities of states and the gap at the run's temperature when the models are
// on, and the file's values when they are off.
struct ContactCase {
  const char* name;
  double temperatureK;
  bool models;
};

void PrintTo(const ContactCase& c, std::ostream* os) { *os << c.name; }

class OhmicContacts : public ::testing::TestWithParam<ContactCase> {};

TEST_P(OhmicContacts, BandEdgesSitWhereTheDensitiesOfStatesAtTheTemperaturePutThem) {
  // Six significant digits of Ec and Ev near 0.2 to 1 eV resolve 1e-6 eV.
  constexpr double kContactToleranceEv = 1e-6;
  constexpr double kDonorsPerCm3 = 1e18, kAcceptorsPerCm3 = 1e16;
  const ContactCase& c = GetParam();
  ScratchDir dir(std::string("temperature-contacts-") + c.name);
  writeText(dir.path() / "pn.dev", withSiliconTemperature(testing::junctionDevice()));
  writeText(dir.path() / "dark.amb", testing::kDarkAmbient);
  const auto r = runPvstack(
      dir.path(),
      {"-o", "out", "--set", "ambient.temperature=" + std::to_string(c.temperatureK), "--set",
       std::string("settings.temperatureModels=") + (c.models ? "1" : "0"), "dark.amb", "pn.dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto rows = csvRows(readText(dir.path() / "out" / "thermalEqui.csv"), 1);
  ASSERT_GE(rows.size(), 3u);
  constexpr int kEc = 1, kEv = 2;
  const double kT = kBoltzmannEvPerK * c.temperatureK;
  const double ratio = c.models ? std::pow(c.temperatureK / kReferenceK, 1.5) : 1.0;
  const double gap = c.models ? varshniGap(c.temperatureK) : kGap300Ev;
  const std::vector<double>& front = rows.front();
  const std::vector<double>& back = rows.back();
  EXPECT_NEAR(-back[kEv], kT * std::log(kNv300PerCm3 * ratio / kAcceptorsPerCm3),
              kContactToleranceEv);
  EXPECT_NEAR(front[kEc], kT * std::log(kNc300PerCm3 * ratio / kDonorsPerCm3), kContactToleranceEv);
  EXPECT_NEAR(back[kEc] - back[kEv], gap, kContactToleranceEv);
}

INSTANTIATE_TEST_SUITE_P(Cases, OhmicContacts,
                         ::testing::Values(ContactCase{"on350K", 350.0, true},
                                           ContactCase{"on250K", 250.0, true},
                                           ContactCase{"off350K", 350.0, false}));

// A copy of the silicon example in a scratch folder, run with silicon's temperature
// parameters on both layers.
struct SiliconExample {
  ScratchDir dir{"temperature-silicon"};
  SiliconExample() {
    const std::filesystem::path examples = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
    std::filesystem::create_directories(dir.path() / "silicon");
    for (const char* f : {"cell.dev", "light.amb"}) {
      std::filesystem::copy_file(examples / "silicon" / f, dir.path() / "silicon" / f);
    }
    std::filesystem::copy_file(examples / "am15g.spe", dir.path() / "am15g.spe");
  }
  testing::RunResult run(const std::string& folder, double temperatureK, bool models) {
    std::vector<std::string> args{"-q", "-o", folder, "--set",
                                  "ambient.temperature=" + std::to_string(temperatureK)};
    if (models) {
      args.insert(args.end(), {"--set", "settings.temperatureModels=1"});
      for (const char* layer : {"emitter", "base"}) {
        const std::string l(layer);
        args.insert(args.end(),
                    {"--set", l + ".varshniAlpha=4.73e-4", "--set", l + ".varshniBeta=636", "--set",
                     l + ".gammaN=2.42", "--set", l + ".gammaP=2.2"});
      }
    }
    args.insert(args.end(), {"light.amb", "cell.dev"});
    return runPvstack(dir.path() / "silicon", args);
  }
  std::filesystem::path folder(const std::string& name) const {
    return dir.path() / "silicon" / name;
  }
};

// Voc(T) = Eg(T)/q - (kT/q) ln(C T^g / Jsc) for a diode whose saturation current is
// C T^g exp(-Eg/kT). Its straight line through 250-350 K meets T = 0 not at the Varshni gap at
// 0 K but at the tangent of Eg(T) there, Eg(Tm) - Tm dEg/dT (1.196 eV for silicon, against
// Eg(0) = 1.165 eV), plus g kTm (Green's dVoc/dT). The example's base is shorter than its
// diffusion length (1200 cm^2/Vs and 100 us: 0.56 mm against 180 um), so J0 = q ni^2 Dn/(NA W)
// with ni^2 ~ T^3 and Dn = (kT/q) mu_n ~ T^(1 - gammaN): g = 4 - gammaN.
TEST(TemperatureModels, SiliconVocExtrapolatesToTheGapTangentPlusTheSaturationCurrentPower) {
  constexpr double kInterceptToleranceV = 0.01;
  SiliconExample silicon;
  const std::vector<double> temperatures{250.0, 275.0, 300.0, 325.0, 350.0};
  std::vector<double> voc;
  for (double t : temperatures) {
    const std::string folder = "T" + std::to_string(static_cast<int>(t));
    const auto r = silicon.run(folder, t, true);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto summary = nlohmann::json::parse(readText(silicon.folder(folder) / "summary.json"));
    voc.push_back(summary["figures_of_merit"]["Voc_V"].get<double>());
  }
  double meanT = 0.0, meanV = 0.0;
  for (std::size_t k = 0; k < voc.size(); ++k) {
    meanT += temperatures[k] / voc.size();
    meanV += voc[k] / voc.size();
  }
  double sxy = 0.0, sxx = 0.0;
  for (std::size_t k = 0; k < voc.size(); ++k) {
    sxy += (temperatures[k] - meanT) * (voc[k] - meanV);
    sxx += (temperatures[k] - meanT) * (temperatures[k] - meanT);
  }
  const double intercept = meanV - sxy / sxx * meanT;
  const double slopeOfGap = -kSiAlphaEvPerK * meanT * (meanT + 2.0 * kSiBetaK) /
                            ((meanT + kSiBetaK) * (meanT + kSiBetaK));
  const double gapTangentAtZero = varshniGap(meanT) - meanT * slopeOfGap;
  const double power = 4.0 - kSiGammaN;
  EXPECT_NEAR(intercept, gapTangentAtZero + power * kBoltzmannEvPerK * meanT, kInterceptToleranceV);
}

// At 300 K every model leaves the file's value exactly, so the results are those of a run
// with the models off; only summary.json tells them apart, by the values it records.
TEST(TemperatureModels, AtTheReferenceTemperatureTheResultsAreThoseWithTheModelsOff) {
  SiliconExample silicon;
  ASSERT_EQ(silicon.run("off", kReferenceK, false).status, 0);
  ASSERT_EQ(silicon.run("on", kReferenceK, true).status, 0);
  for (const char* file : {"IV.csv", "thermalEqui.csv"}) {
    EXPECT_EQ(readText(silicon.folder("on") / file), readText(silicon.folder("off") / file))
        << file;
  }
  const auto off = nlohmann::json::parse(readText(silicon.folder("off") / "summary.json"));
  const auto on = nlohmann::json::parse(readText(silicon.folder("on") / "summary.json"));
  EXPECT_FALSE(off.contains("temperature_models"));
  const auto& base = on["temperature_models"]["layers"][1];
  EXPECT_EQ(base["name"], "base");
  EXPECT_EQ(base["band_gap_eV"].get<double>(), kGap300Ev);
  EXPECT_EQ(base["gamma_n"].get<double>(), kSiGammaN);
  EXPECT_EQ(base["gamma_p"].get<double>(), kSiGammaP);
  EXPECT_EQ(base["conduction_band_share"].get<double>(), 0.5);
}

}  // namespace
}  // namespace pvstack
