// SPDX-License-Identifier: MIT
#include "io/ambient.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "test_files.h"

namespace pvstack {
namespace {

// Photon energy hc/λ with the values of h and c the simulator uses.
constexpr double kPlanckJs = 6.626068e-34;
constexpr double kLightSpeedMPerS = 299792458.0;
constexpr double kSquareCmPerSquareMetre = 1e-4;
constexpr double kTightRel = 1e-12;

// Photons per cm² and second carried by a spectrum point of the given power density: the
// power divided by the energy of one photon.
double photonFluxPerCm2(double wavelengthNm, double wattsPerM2) {
  const double lambdaM = wavelengthNm * 1e-9;
  const double photonEnergyJ = kPlanckJs * kLightSpeedMPerS / lambdaM;
  return wattsPerM2 / photonEnergyJ * kSquareCmPerSquareMetre;
}

void expectNearRel(double actual, double expected, double rel) {
  EXPECT_NEAR(actual, expected, rel * std::abs(expected));
}

const std::string kContacts = "1e7 1e5 0.1 2e5 3e7 0.9\n";

// Reads an ambient file written into a per-test folder, with its console text and its reports
// held. In ambient texts, "@" stands for that folder (so that the illumination
// file can be named by its full path).
class AmbientFile : public testing::Test {
 protected:
  std::string expand(std::string text) const {
    const std::string folder = dir_.path().string() + "/";
    for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
      text.replace(at, 1, folder);
      at += folder.size();
    }
    return text;
  }

  std::string writeIllumination(const std::string& name, const std::string& content) {
    return dir_.write(name, content);
  }

  bool read(const std::string& ambientText, Ambient& ambient) {
    ambientPath_ = dir_.write("run.amb", expand(ambientText));
    return readPath(ambientPath_, ambient);
  }

  bool readPath(const std::string& path, Ambient& ambient) {
    HeldConsole console;
    HeldDiagnostics diagnostics;
    const bool ok = readAmbientFile(path, ambient, console.console(), diagnostics.diagnostics());
    out_ = console.text();
    err_ = diagnostics.text();
    return ok;
  }

  test::TempDir dir_;
  std::string ambientPath_;
  std::string out_;
  std::string err_;
};

void expectContacts(const Ambient& a) {
  EXPECT_EQ(a.contacts.velocities.snLeft, 1e7);
  EXPECT_EQ(a.contacts.velocities.spLeft, 1e5);
  EXPECT_EQ(a.contacts.frontReflectance, 0.1);
  EXPECT_EQ(a.contacts.velocities.snRight, 2e5);
  EXPECT_EQ(a.contacts.velocities.spRight, 3e7);
  EXPECT_EQ(a.contacts.backReflectance, 0.9);
}

TEST_F(AmbientFile, DarkRunReadsTemperatureFromLineTwoAndEveryItemInOrder) {
  Ambient a;
  ASSERT_TRUE(read("0\n300\n0\n0\n" + kContacts + "0 0.1 0.2\n", a)) << err_;
  EXPECT_FALSE(a.illuminated);
  EXPECT_EQ(a.temperature, 300.0);
  EXPECT_FALSE(a.computeQuantumEfficiency);
  EXPECT_FALSE(a.contacts.hasBarriers);
  expectContacts(a);
  EXPECT_EQ(a.voltages, (std::vector<double>{0.0, 0.1, 0.2}));
  EXPECT_TRUE(a.spectrumX.empty());
  EXPECT_TRUE(a.spectrumY.empty());
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
}

TEST_F(AmbientFile, FirstLineMayCarryUpToNineCharactersAfterTheFlag) {
  for (const std::string first : {"0", "0 dark run", "0 dark run\r", "0\t12345678"}) {
    Ambient a;
    EXPECT_TRUE(read(first + "\n300\n0\n0\n" + kContacts, a)) << '"' << first << "\" " << err_;
    EXPECT_EQ(a.temperature, 300.0) << '"' << first << '"';
  }
}

TEST_F(AmbientFile, SpectrumSkipsCommentAndBlankLinesAndCarriesPhotonFluxPerPoint) {
  writeIllumination("sun.spe",
                    "# AM1.5G, nm and W/m^2 per point\n"
                    "\n"
                    "> measured 2009\n"
                    "/ lamp\n"
                    "\r\n"
                    " \t \n"
                    "500 1.5\n"
                    "# a comment inside the table\n"
                    "  600 2.0e0\n"
                    "1100\t0.25");
  Ambient a;
  ASSERT_TRUE(read("1\n@sun.spe\n300\n0\n0\n" + kContacts, a)) << err_;
  EXPECT_TRUE(a.illuminated);
  EXPECT_FALSE(a.generationInput);
  EXPECT_EQ(a.temperature, 300.0);
  ASSERT_EQ(a.spectrumX.size(), 3u);
  ASSERT_EQ(a.spectrumY.size(), 3u);
  const double nm[] = {500.0, 600.0, 1100.0};
  const double watts[] = {1.5, 2.0, 0.25};
  for (std::size_t i = 0; i < 3; ++i) {
    expectNearRel(a.spectrumX[i], nm[i] * 1e-9, kTightRel);
    expectNearRel(a.spectrumY[i], photonFluxPerCm2(nm[i], watts[i]), kTightRel);
  }
  // 1.5 W/m² at 500 nm: 1.5 · 5e-7 · 1e-4 / (h c) photons per cm² and second.
  EXPECT_NEAR(a.spectrumY[0], 3.7755e14, 1e-4 * 3.7755e14);
  expectContacts(a);
}

TEST_F(AmbientFile, GenerationProfileStoresDepthInCentimetresAndTheRateUnchanged) {
  writeIllumination("profile.gen", "# depth (um) and G (cm^-3 s^-1)\n0.5 1e21\n1.5 2.5e20\n");
  Ambient a;
  ASSERT_TRUE(read("1 G-table\n@profile.gen\n300\n0\n0\n" + kContacts, a)) << err_;
  EXPECT_TRUE(a.illuminated);
  EXPECT_TRUE(a.generationInput);
  ASSERT_EQ(a.spectrumX.size(), 2u);
  expectNearRel(a.spectrumX[0], 0.5e-4, kTightRel);
  expectNearRel(a.spectrumX[1], 1.5e-4, kTightRel);
  EXPECT_EQ(a.spectrumY, (std::vector<double>{1e21, 2.5e20}));
}

// The light intensity multiplies the table's second column, whichever kind the file is, and is
// then folded into it: a second application changes nothing, and intensity 1 changes no bit.
TEST_F(AmbientFile, LightIntensityScalesEveryTableValueOnce) {
  writeIllumination("sun.spe", "500 1.5\n600 2\n1100 0.25\n");
  writeIllumination("profile.gen", "0 1e21\n1.5 2.5e20\n");
  for (const std::string name : {"sun.spe", "profile.gen"}) {
    Ambient a;
    ASSERT_TRUE(read("1\n@" + name + "\n300\n0\n0\n" + kContacts, a)) << err_;
    EXPECT_EQ(a.intensity, 1.0) << "the file holds no intensity";
    const std::vector<double> asRead = a.spectrumY;
    applyLightIntensity(a);
    EXPECT_EQ(a.spectrumY, asRead) << name;
    a.intensity = 0.03;
    applyLightIntensity(a);
    EXPECT_EQ(a.intensity, 1.0) << name;
    applyLightIntensity(a);
    ASSERT_EQ(a.spectrumY.size(), asRead.size()) << name;
    for (std::size_t k = 0; k < asRead.size(); ++k) {
      EXPECT_EQ(a.spectrumY[k], 0.03 * asRead[k]) << name << " point " << k;
    }
  }
}

// The intensity's range: positive and finite, and small enough that the table stays finite.
TEST(LightIntensity, IsCheckedWithTheOtherAmbientValues) {
  Ambient a;
  a.temperature = 300.0;
  a.spectrumY = {1e17, 1e21};
  for (const double allowed : {1e-300, 1e-3, 1.0, 1e280}) {
    a.intensity = allowed;
    EXPECT_EQ(contactValueProblem(a), std::nullopt) << allowed;
  }
  const std::pair<double, std::string> refused[] = {
      {0.0, "the light intensity 0 is not positive"},
      {-2.0, "the light intensity -2 is not positive"},
      {INFINITY, "the light intensity inf is not a finite number"},
      {1e300,
       "the light intensity 1e+300 takes the illumination table's largest value, 1e+21, beyond "
       "the range of numbers"}};
  for (const auto& [intensity, text] : refused) {
    a.intensity = intensity;
    const auto problem = contactValueProblem(a);
    ASSERT_TRUE(problem.has_value()) << intensity;
    EXPECT_EQ(problem->rfind(text, 0), 0u) << *problem;
  }
}

TEST_F(AmbientFile, SpectrumExtensionClearsAGenerationFlagLeftFromBefore) {
  writeIllumination("sun.spe", "500 1.5\n");
  Ambient a;
  a.generationInput = true;
  ASSERT_TRUE(read("1\n@sun.spe\n300\n0\n0\n" + kContacts, a)) << err_;
  EXPECT_FALSE(a.generationInput);
}

TEST_F(AmbientFile, QuantumEfficiencyFlagSkipsOneWordAndBarriersFollowTheirFlag) {
  Ambient a;
  ASSERT_TRUE(read("0\n3.0e2\n1 QE\n1 0.2 -0.05\n" + kContacts + "0 0.5\n", a)) << err_;
  EXPECT_EQ(a.temperature, 300.0);
  EXPECT_TRUE(a.computeQuantumEfficiency);
  EXPECT_TRUE(a.contacts.hasBarriers);
  EXPECT_EQ(a.contacts.barrierLeft, 0.2);
  EXPECT_EQ(a.contacts.barrierRight, -0.05);
  expectContacts(a);
  EXPECT_EQ(a.voltages, (std::vector<double>{0.0, 0.5}));
}

TEST_F(AmbientFile, FlagValuesOtherThanOneClearTheFlagsAndReadNothingExtra) {
  Ambient a;
  ASSERT_TRUE(read("0\n300\n2\n2\n" + kContacts + "0.3\n", a)) << err_;
  EXPECT_FALSE(a.computeQuantumEfficiency);
  EXPECT_FALSE(a.contacts.hasBarriers);
  EXPECT_EQ(a.contacts.barrierLeft, 0.0);
  EXPECT_EQ(a.contacts.barrierRight, 0.0);
  expectContacts(a);
  EXPECT_EQ(a.voltages, (std::vector<double>{0.3}));
}

TEST_F(AmbientFile, QuantumEfficiencyFlagWithoutItsWordShiftsEveryLaterItem) {
  // Meant: QE 1, barrier flag 0, contacts 10 20 0.1 0.3 40 0.2, voltages 0.5 0.6. The
  // barrier flag is taken as the word, so 10 becomes the barrier flag and all shifts by one.
  Ambient a;
  ASSERT_TRUE(read("0\n300\n1\n0\n10 20 0.1 0.3 40 0.2\n0.5 0.6\n", a)) << err_;
  EXPECT_TRUE(a.computeQuantumEfficiency);
  EXPECT_FALSE(a.contacts.hasBarriers);
  EXPECT_EQ(a.contacts.velocities.snLeft, 20.0);
  EXPECT_EQ(a.contacts.velocities.spLeft, 0.1);
  EXPECT_EQ(a.contacts.frontReflectance, 0.3);
  EXPECT_EQ(a.contacts.velocities.snRight, 40.0);
  EXPECT_EQ(a.contacts.velocities.spRight, 0.2);
  EXPECT_EQ(a.contacts.backReflectance, 0.5);
  EXPECT_EQ(a.voltages, (std::vector<double>{0.6}));
}

TEST_F(AmbientFile, CarriageReturnLineEndsCountAsOneLineEnd) {
  writeIllumination("sun.spe", "# header\r\n\r\n500 1.5\r\n600 2\r\n");
  Ambient a;
  ASSERT_TRUE(read("1 AM1.5G\r\n@sun.spe\r\n300\r\n1 QE\r\n0\r\n" + std::string("1e7 1e5 0.1 ") +
                       "2e5 3e7 0.9\r\n0\r\n0.1\r\n",
                   a))
      << err_;
  EXPECT_TRUE(a.computeQuantumEfficiency);
  ASSERT_EQ(a.spectrumX.size(), 2u);
  expectNearRel(a.spectrumX[1], 6e-7, kTightRel);
  expectNearRel(a.spectrumY[1], photonFluxPerCm2(600.0, 2.0), kTightRel);
  expectContacts(a);
  EXPECT_EQ(a.voltages, (std::vector<double>{0.0, 0.1}));
}

TEST_F(AmbientFile, IlluminationFileIsFoundRelativeToTheWorkingDirectory) {
  // The same name next to the ambient file holds another table, which must not be read.
  std::filesystem::create_directories(dir_.path() / "in");
  writeIllumination("sun.spe", "500 1.5\n");
  writeIllumination("in/sun.spe", "700 9\n");
  const std::string path = dir_.write("in/run.amb", "1\nsun.spe\n300\n0\n0\n" + kContacts);
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  Ambient a;
  const bool ok = readPath(path, a);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(ok) << err_;
  ASSERT_EQ(a.spectrumX.size(), 1u);
  expectNearRel(a.spectrumX[0], 5e-7, kTightRel);
}

TEST_F(AmbientFile, IlluminationFileMissingInTheWorkingDirectoryIsFoundBesideTheAmbientFile) {
  // A copied example: the ambient file names its spectrum relative to its own folder.
  std::filesystem::create_directories(dir_.path() / "run");
  std::filesystem::create_directories(dir_.path() / "in");
  writeIllumination("in/sun.spe", "700 9\n");
  writeIllumination("in/profile.gen", "0 1e21\n1 2e21\n");
  const std::filesystem::path previous = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path() / "run");
  Ambient spectrum, profile;
  const bool spectrumRead =
      readPath(dir_.write("in/a.amb", "1\nsun.spe\n300\n0\n0\n" + kContacts), spectrum);
  const bool profileRead =
      readPath(dir_.write("in/b.amb", "1\nprofile.gen\n300\n0\n0\n" + kContacts), profile);
  std::filesystem::current_path(previous);
  ASSERT_TRUE(spectrumRead) << err_;
  ASSERT_TRUE(profileRead) << err_;
  ASSERT_EQ(spectrum.spectrumX.size(), 1u);
  expectNearRel(spectrum.spectrumX[0], 7e-7, kTightRel);
  EXPECT_TRUE(profile.generationInput);
  EXPECT_EQ(profile.spectrumY, (std::vector<double>{1e21, 2e21}));
}

struct VoltageCase {
  std::string tail;  // the text after the six contact values
  std::vector<double> voltages;
};

void PrintTo(const VoltageCase& c, std::ostream* os) { *os << '"' << c.tail << '"'; }

class AmbientVoltages : public AmbientFile, public testing::WithParamInterface<VoltageCase> {};

TEST_P(AmbientVoltages, ListRunsToTheEndOfTheFileOrTheFirstNonNumber) {
  Ambient a;
  ASSERT_TRUE(read("0\n300\n0\n0\n1e7 1e5 0.1 2e5 3e7 0.9" + GetParam().tail, a)) << err_;
  EXPECT_EQ(a.voltages, GetParam().voltages);
  expectContacts(a);
}

INSTANTIATE_TEST_SUITE_P(
    Tails, AmbientVoltages,
    testing::Values(VoltageCase{"\n0 0.1 0.2", {0.0, 0.1, 0.2}},  // no final newline
                    VoltageCase{"\n0\n0.1\n0.2\n", {0.0, 0.1, 0.2}}, VoltageCase{"", {}},
                    VoltageCase{"\n", {}}, VoltageCase{"\n0 -2.5e-2 5E-1\n", {0.0, -0.025, 0.5}},
                    VoltageCase{"\r\n0\r\n0.1\r\n", {0.0, 0.1}},
                    VoltageCase{"\n0 0.1 stop 0.2\n", {0.0, 0.1}},
                    // A dark run may sweep in any order, e.g. outwards into reverse bias.
                    VoltageCase{"\n0 -0.1 -0.2\n0.1 0.1\n", {0.0, -0.1, -0.2, 0.1, 0.1}}));

struct VoltageEndCase {
  std::string tail;
  std::vector<double> voltages;
  std::string warning;  // the message after "pvstack: warning: <file>: "
};

void PrintTo(const VoltageEndCase& c, std::ostream* os) { *os << '"' << c.tail << '"'; }

class AmbientVoltageEnd : public AmbientFile, public testing::WithParamInterface<VoltageEndCase> {};

TEST_P(AmbientVoltageEnd, WarningNamesTheTextThatEndsTheList) {
  Ambient a;
  ASSERT_TRUE(read("0\n300\n0\n0\n" + kContacts + GetParam().tail, a)) << err_;
  EXPECT_EQ(a.voltages, GetParam().voltages);
  EXPECT_EQ(err_, "pvstack: warning: " + ambientPath_ + ": " + GetParam().warning + "\n");
}

INSTANTIATE_TEST_SUITE_P(
    Tails, AmbientVoltageEnd,
    testing::Values(
        VoltageEndCase{"0\n0.1\n1e400\n0.3\n",
                       {0.0, 0.1},
                       "the voltage list ends at \"1e400\", which is not a finite number"},
        VoltageEndCase{"0 0.1 stop 0.2\n",
                       {0.0, 0.1},
                       "the voltage list ends at \"stop\", which is not a number"},
        // A unit glued to a number: the number is read, the unit ends the list.
        VoltageEndCase{
            "0 0.5V 0.6\n", {0.0, 0.5}, "the voltage list ends at \"V\", which is not a number"}));

TEST_F(AmbientFile, ContactValuesAtTheEdgesOfTheirRangesAreAccepted) {
  for (const std::string contacts : {"0 0 0 0 0 1\n", "0 0 1 0 0 0\n"}) {
    Ambient a;
    EXPECT_TRUE(read("0\n300\n0\n0\n" + contacts, a)) << contacts << err_;
  }
}

TEST_F(AmbientFile, NumbersUseTheFullStopUnderADecimalCommaLocale) {
  const test::ScopedCommaLocale comma(dir_.path());
  writeIllumination("sun.spe", "500.5 1.5\n");
  Ambient a;
  ASSERT_TRUE(read("1\n@sun.spe\n300.5\n0\n1 0.25 0.5\n" + kContacts + "0.1 1.5e-1\n", a)) << err_;
  EXPECT_EQ(a.temperature, 300.5);
  EXPECT_EQ(a.contacts.barrierLeft, 0.25);
  expectContacts(a);
  EXPECT_EQ(a.voltages, (std::vector<double>{0.1, 0.15}));
  ASSERT_EQ(a.spectrumX.size(), 1u);
  expectNearRel(a.spectrumX[0], 500.5e-9, kTightRel);
  expectNearRel(a.spectrumY[0], photonFluxPerCm2(500.5, 1.5), kTightRel);
}

// ---- Files the reader rejects ---------------------------------------------------------

enum class Reported { kAmbientFile, kIlluminationFile };

struct AmbientErrorCase {
  std::string label;
  std::string ambient;                          // "@" stands for the test's folder
  std::optional<std::string> illuminationName;  // written into the folder when set
  std::string illumination;
  std::string stdoutText;  // the fixed console text, if the case has one
  Reported reported = Reported::kAmbientFile;
  std::string phrase;  // when set, the message must hold it after the file name
};

void PrintTo(const AmbientErrorCase& c, std::ostream* os) { *os << c.label; }

class AmbientErrors : public AmbientFile, public testing::WithParamInterface<AmbientErrorCase> {};

TEST_P(AmbientErrors, AreRefusedWithOneMessageNamingTheFile) {
  const AmbientErrorCase& c = GetParam();
  std::string illuminationPath;
  if (c.illuminationName) illuminationPath = writeIllumination(*c.illuminationName, c.illumination);
  Ambient a;
  EXPECT_FALSE(read(c.ambient, a));
  EXPECT_EQ(out_, c.stdoutText);
  const std::string file = c.reported == Reported::kAmbientFile ? ambientPath_ : illuminationPath;
  EXPECT_EQ(err_.rfind("pvstack: error: " + file + ": " + c.phrase, 0), 0u) << err_;
  EXPECT_EQ(err_.find('\n'), err_.size() - 1) << err_;
}

const std::string kSpectrum = "500 1.5\n";

// A spectrum table (sun.spe) or a generation table (profile.gen) that is refused, with the
// start of its message.
AmbientErrorCase badSpectrum(std::string label, std::string table, std::string phrase) {
  return {std::move(label),
          "1\n@sun.spe\n300\n0\n0\n" + kContacts,
          "sun.spe",
          std::move(table),
          "",
          Reported::kIlluminationFile,
          std::move(phrase)};
}

AmbientErrorCase badGeneration(std::string label, std::string table, std::string phrase) {
  return {std::move(label),
          "1\n@profile.gen\n300\n0\n0\n" + kContacts,
          "profile.gen",
          std::move(table),
          "",
          Reported::kIlluminationFile,
          std::move(phrase)};
}

// An ambient file whose values are refused, with the start of its message.
AmbientErrorCase badValue(std::string label, std::string ambient, std::string phrase) {
  return {std::move(label),       std::move(ambient), {}, "", "",
          Reported::kAmbientFile, std::move(phrase)};
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AmbientErrors,
    testing::Values(
        AmbientErrorCase{"EmptyFile", "", {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{
            "FlagTwo", "2\n300\n0\n0\n" + kContacts, {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{
            "FlagWord", "dark\n300\n0\n0\n" + kContacts, {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{"TenCharactersAfterFlag",
                         "0 dark runs\n300\n0\n0\n" + kContacts,
                         {},
                         "",
                         "",
                         Reported::kAmbientFile,
                         ""},
        AmbientErrorCase{"ThirteenCharactersAfterFlagOne",
                         "1 AM1.5 global\n@sun.spe\n300\n0\n0\n" + kContacts, "sun.spe", kSpectrum,
                         "", Reported::kAmbientFile, ""},
        AmbientErrorCase{"MissingSpectrumFile",
                         "1\n@absent.spe\n300\n0\n0\n" + kContacts,
                         {},
                         "",
                         "spectrum file not found!\n",
                         Reported::kAmbientFile,
                         ""},
        AmbientErrorCase{"ExtensionAfterSpe", "1\n@sun.spe.txt\n300\n0\n0\n" + kContacts,
                         "sun.spe.txt", kSpectrum, "", Reported::kIlluminationFile, ""},
        AmbientErrorCase{"NoExtension", "1\n@sun\n300\n0\n0\n" + kContacts, "sun", kSpectrum, "",
                         Reported::kIlluminationFile, ""},
        AmbientErrorCase{"CapitalExtension", "1\n@sun.SPE\n300\n0\n0\n" + kContacts, "sun.SPE",
                         kSpectrum, "", Reported::kIlluminationFile, ""},
        AmbientErrorCase{"OnlyCommentsInTable", "1\n@sun.spe\n300\n0\n0\n" + kContacts, "sun.spe",
                         "# nothing\n\n> here\n", "", Reported::kIlluminationFile, ""},
        AmbientErrorCase{"HeaderWithLetters", "1\n@sun.spe\n300\n0\n0\n" + kContacts, "sun.spe",
                         "nm W/m2\n500 1.5\n", "", Reported::kIlluminationFile, ""},
        AmbientErrorCase{"TemperatureMissing", "0\n", {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{"TemperatureNotANumber",
                         "0\nwarm\n0\n0\n" + kContacts,
                         {},
                         "",
                         "",
                         Reported::kAmbientFile,
                         ""},
        AmbientErrorCase{
            "QuantumEfficiencyFlagMissing", "0\n300\n", {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{"QuantumEfficiencyFlagNotANumber",
                         "0\n300\nyes\n0\n" + kContacts,
                         {},
                         "",
                         "",
                         Reported::kAmbientFile,
                         ""},
        AmbientErrorCase{
            "BarrierFlagMissing", "0\n300\n0\n", {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{
            "SecondBarrierMissing", "0\n300\n0\n1 0.2\n", {}, "", "", Reported::kAmbientFile, ""},
        AmbientErrorCase{"BarrierNotANumber",
                         "0\n300\n0\n1 0.2 high\n" + kContacts,
                         {},
                         "",
                         "",
                         Reported::kAmbientFile,
                         ""},
        AmbientErrorCase{"FiveContactValues",
                         "0\n300\n0\n0\n1e7 1e5 0.1 2e5 3e7\n",
                         {},
                         "",
                         "",
                         Reported::kAmbientFile,
                         ""},
        AmbientErrorCase{"ContactValueNotANumber",
                         "0\n300\n0\n0\n1e7 1e5 low 2e5 3e7 0.9\n",
                         {},
                         "",
                         "",
                         Reported::kAmbientFile,
                         ""},
        // Illumination tables: every data line two finite numbers, the first column strictly
        // rising, no negative power, rate or depth.
        badSpectrum("TypoEndsNoLongerTheTable", "# AM1.5G\n500 1.5\n549 O.5\n600 2\n",
                    "line 3: \"549 O.5\" is not two numbers"),
        badSpectrum("OneColumn", "500 1.5\n600\n", "line 2: \"600\" is not two numbers"),
        badSpectrum("CommaSeparated", "500,1.5\n", "line 1: \"500,1.5\" is not two numbers"),
        badSpectrum("IndentedComment", "500 1.5\n  # lamp\n", "line 2: \"  # lamp\" is not two"),
        badSpectrum("TextAfterTheSecondNumber", "500 1.5 # AM1.5\n600 2.0\n",
                    "line 1: \"500 1.5 # AM1.5\" has more than two columns"),
        badSpectrum("InfinitePower", "500 1.5\n600 1e400\n",
                    "line 2: \"1e400\" is not a finite number"),
        badSpectrum("NanWavelength", "nan 1.5\n", "line 1: \"nan\" is not a finite number"),
        badSpectrum("PowerBeyondThePhotonFluxRange", "500 1e308\n",
                    "line 1: the power 1e+308 W/m² is too large"),
        badSpectrum("ReversedWavelengths", "# reversed\n700 1\n600 1\n500 1\n",
                    "line 3: the wavelength 600 nm does not rise above the 700 nm of line 2"),
        badSpectrum("RepeatedWavelength", "500 1\n# lamp\n500 2\n",
                    "line 3: the wavelength 500 nm does not rise above the 500 nm of line 1"),
        badSpectrum("NegativePower", "500 1\n600 -0.5\n700 1\n",
                    "line 2: the power -0.5 W/m² is negative"),
        badSpectrum("ZeroWavelength", "0 1\n", "line 1: the wavelength 0 nm is not positive"),
        badGeneration("ThirdColumn", "0.0000 2.5e21 1\n0.02 2.4e21 1\n",
                      "line 1: \"0.0000 2.5e21 1\" has more than two columns"),
        badGeneration("NegativeDepth", "-0 7.5e21\n-0.5 1.67e21\n-1 3.7e20\n",
                      "line 2: the depth -0.5 µm is negative"),
        badGeneration("FallingDepths", "0 1e21\n1 1e21\n0.5 1e21\n",
                      "line 3: the depth 0.5 µm does not rise above the 1 µm of line 2"),
        badGeneration("FirstDepthNegative", "-1e308 7.5e21\n0.0022 7.45e21\n",
                      "line 1: the depth -1e+308 µm is negative"),
        badGeneration("NegativeRate", "0 1e21\n1 -1\n",
                      "line 2: the generation rate -1 cm⁻³ s⁻¹ is negative"),
        badGeneration("OnePoint", "# depth rate\n0.5 1e21\n",
                      "line 2: a generation profile needs at least two depths"),
        // Temperature and contact values outside their physical ranges.
        badValue("TemperatureZero", "0\n0\n0\n0\n" + kContacts, "the temperature must be positive"),
        badValue("NegativeVelocity", "0\n300\n0\n0\n1e7 1e5 0.1 2e5 -3e7 0.9\n",
                 "the back hole surface recombination velocity -3e+07 cm/s is negative"),
        badValue("FrontReflectanceBelowZero", "0\n300\n0\n0\n1e7 1e5 -0.1 2e5 3e7 0.9\n",
                 "the front reflectance -0.1 lies outside 0 to 1"),
        badValue("BackReflectanceAboveOne", "0\n300\n0\n0\n1e7 1e5 0.1 2e5 3e7 1.5\n",
                 "the back reflectance 1.5 lies outside 0 to 1"),
        // An illuminated run reads its figures of merit along the list.
        AmbientErrorCase{"IlluminatedVoltagesFalling",
                         "1\n@sun.spe\n300\n0\n0\n" + kContacts + "0\n0.65\n0.55 0.6\n", "sun.spe",
                         kSpectrum, "", Reported::kAmbientFile,
                         "line 9: the voltage 0.55 V does not rise above the 0.65 V before it"},
        AmbientErrorCase{"IlluminatedVoltageRepeated",
                         "1\n@sun.spe\n300\n0\n0\n" + kContacts + "0 0.1 0.1\n", "sun.spe",
                         kSpectrum, "", Reported::kAmbientFile,
                         "line 7: the voltage 0.1 V does not rise above the 0.1 V before it"}),
    [](const testing::TestParamInfo<AmbientErrorCase>& info) { return info.param.label; });

TEST_F(AmbientFile, MissingAmbientFileKeepsItsConsoleText) {
  Ambient a;
  const std::string path = (dir_.path() / "absent.amb").string();
  EXPECT_FALSE(readPath(path, a));
  EXPECT_EQ(out_, "ambient file not found\n");
  EXPECT_EQ(err_.rfind("pvstack: error: " + path + ": ", 0), 0u) << err_;
}

}  // namespace
}  // namespace pvstack
