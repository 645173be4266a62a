// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <utility>

#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

TEST(CommandLine, HelpAndVersionExitWithZero) {
  ScratchDir dir("help");
  for (const char* flag : {"--help", "-h"}) {
    const auto r = runPvstack(dir.path(), {flag});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("Usage: pvstack AMBIENT_FILE DEVICE_FILE"), std::string::npos);
  }
  const auto r = runPvstack(dir.path(), {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("pvstack ", 0), 0u);
}

TEST(CommandLine, OneFileNameIsNotEnough) {
  ScratchDir dir("args");
  const auto r = runPvstack(dir.path(), {"only.amb"});
  EXPECT_EQ(r.out, "Arguments are not enough. Please input two file names\n");
  EXPECT_EQ(r.status, kExitInputError);
}

// A bad input: the files to write, the arguments, what standard output must hold exactly
// (the program's own console texts) and a phrase that the error line must contain.
struct BadInput {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::string> args;
  std::string stdoutText;
  std::string errorPhrase;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.name; }

class BadInputs : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputs, EndWithAClearMessageAndStatusOne) {
  const BadInput& c = GetParam();
  ScratchDir dir(std::string("bad-") + c.name);
  for (const auto& [file, text] : c.files) writeText(dir.path() / file, text);
  const auto r = runPvstack(dir.path(), c.args);
  EXPECT_EQ(r.status, kExitInputError) << r.err;
  EXPECT_EQ(r.out, c.stdoutText);
  EXPECT_NE(r.err.find("pvstack: error: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(c.errorPhrase), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output")) << "nothing may be prepared";
}

const std::string kDevice = testing::uniformDevice();
const std::string kAmbient = testing::kDarkAmbient;
const std::string kSpectrumAmbient = "1\nsun.spe\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n";
const std::string kProfileAmbient = "1\nlight.gen\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n";

// text with its first "from" replaced by "to" ("from" must occur).
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) throw std::logic_error("no \"" + from + "\" to replace");
  return text.replace(at, from.size(), to);
}

// The test layer with one text of its XML replaced.
std::string deviceWith(const std::string& from, const std::string& to) {
  return replaced(kDevice, from, to);
}

// A spectrum run whose table is refused.
BadInput badSpectrum(const char* name, const std::string& table, const std::string& phrase) {
  return {name,
          {{"a.amb", kSpectrumAmbient}, {"sun.spe", table}, {"c.dev", kDevice}},
          {"a.amb", "c.dev"},
          "",
          "sun.spe: " + phrase};
}

// A generation-profile run whose table is refused.
BadInput badProfile(const char* name, const std::string& table, const std::string& phrase) {
  return {name,
          {{"a.amb", kProfileAmbient}, {"light.gen", table}, {"c.dev", kDevice}},
          {"a.amb", "c.dev"},
          "",
          "light.gen: " + phrase};
}

// A dark run whose device file is refused.
BadInput badDevice(const char* name, const std::string& xml, const std::string& phrase) {
  return {name, {{"a.amb", kAmbient}, {"c.dev", xml}}, {"a.amb", "c.dev"}, "", "c.dev: " + phrase};
}

// A dark run whose settings file is refused.
BadInput badSettings(const char* name, const std::string& settings, const std::string& phrase) {
  return {name,
          {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.set", settings}},
          {"a.amb", "c.dev", "s.set"},
          "",
          "s.set: the settings value " + phrase};
}

// A run with the given command line (input files present) that is refused.
BadInput badCommandLine(const char* name, std::vector<std::string> args,
                        const std::string& phrase) {
  return {name,
          {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.set", "0\n"}},
          std::move(args),
          "",
          phrase};
}

// A dark run of the test layer with a temperature element (inner XML given) after its mesh
// sizes and the extra --set values, refused.
BadInput badTemperature(const char* name, const std::string& parameters,
                        std::vector<std::string> sets, const std::string& phrase) {
  std::vector<std::string> args = std::move(sets);
  args.insert(args.end(), {"a.amb", "c.dev"});
  return {name,
          {{"a.amb", kAmbient},
           {"c.dev", deviceWith("</MeshMax>\n",
                                "</MeshMax><Temperature>" + parameters + "</Temperature>\n")}},
          std::move(args),
          "",
          phrase};
}

const std::string kSiliconVarshni =
    "<VarshniAlpha>4.73e-4</VarshniAlpha><VarshniBeta>636</VarshniBeta>";
const std::vector<std::string> kModelsOn{"--set", "settings.temperatureModels=1"};

std::string device(const std::string& layers, const std::string& count = "1") {
  return testing::deviceXml(layers, count);
}

const BadInput kBadInputs[] = {
    {"noambient",
     {{"c.dev", kDevice}},
     {"none.amb", "c.dev"},
     "ambient file not found\n",
     "none.amb: the ambient file cannot be opened"},
    {"notemperature",
     {{"a.amb", "0\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "a.amb: missing temperature"},
    {"badtemperature",
     {{"a.amb", "0\nwarm\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "a.amb: not a number: temperature"},
    {"zerotemperature",
     {{"a.amb", "0\n0\n0\n0\n1 1 0 1 1 0\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "temperature must be positive"},
    {"badflag",
     {{"a.amb", "2\n300\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "illumination flag"},
    {"longfirstline",
     {{"a.amb", "0 dark run of today\n300\n0\n0\n1 1 0 1 1 0\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "at most 9 characters"},
    {"noqeflag",
     {{"a.amb", "0\n300\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "missing quantum-efficiency flag"},
    {"onebarrier",
     {{"a.amb", "0\n300\n0\n1\n0.1\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "missing back contact barrier"},
    {"fewcontacts",
     {{"a.amb", "0\n300\n0\n0\n1e7 1e7\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "missing front reflectance"},
    {"nospectrum",
     {{"a.amb", "1\nsun.spe\n300\n0\n0\n1 1 0 1 1 0\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "spectrum file not found!\n",
     "\"sun.spe\" cannot be opened"},
    {"badextension",
     {{"a.amb", "1\nsun.txt\n300\n0\n0\n1 1 0 1 1 0\n"},
      {"sun.txt", "500 1\n"},
      {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "sun.txt: an illumination file must end in .spe"},
    {"emptytable",
     {{"a.amb", "1\nsun.spe\n300\n0\n0\n1 1 0 1 1 0\n"},
      {"sun.spe", "# wavelength power\n"},
      {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "sun.spe: the illumination table is empty"},
    {"headerline",
     {{"a.amb", "1\nsun.spe\n300\n0\n0\n1 1 0 1 1 0\n"},
      {"sun.spe", "wavelength power\n500 1\n"},
      {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "sun.spe: line 1: \"wavelength power\" is not two numbers"},
    {"nodevice",
     {{"a.amb", kAmbient}},
     {"a.amb", "none.dev"},
     " Error when reading device file\n",
     "none.dev"},
    {"malformedxml",
     {{"a.amb", kAmbient}, {"c.dev", "<Device layers=\"1\"><Material>"}},
     {"a.amb", "c.dev"},
     " Error when reading device file\n",
     "c.dev"},
    {"nolayercount",
     {{"a.amb", kAmbient}, {"c.dev", "<Device/>"}},
     {"a.amb", "c.dev"},
     "",
     "root element: element <Device> has no attribute 1"},
    {"zerolayers",
     {{"a.amb", kAmbient}, {"c.dev", device("", "0")}},
     {"a.amb", "c.dev"},
     "",
     "must be at least 1"},
    {"fewerlayers",
     {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("1", "1e16", "0"), "2")}},
     {"a.amb", "c.dev"},
     "",
     "announces 2 layers but holds only 1"},
    {"zerothickness",
     {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("0", "1e16", "0"))}},
     {"a.amb", "c.dev"},
     "",
     "layer 1: the thickness \"0\" is not a positive number"},
    {"wrongtag",
     {{"a.amb", kAmbient},
      {"c.dev", device(testing::layerXml("1", "1e16", "0", "10", "10", 0, "", "Layer"))}},
     {"a.amb", "c.dev"},
     "file format error!\n",
     "layer elements must be <Material>"},
    {"emptyvalue",
     {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("1", "", "0"))}},
     {"a.amb", "c.dev"},
     "",
     "layer 1, basic values: element 8 <Nd> (donorDensity) holds no value text"},
    {"nomesh",
     {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("1", "1e16", "0", "10", "0"))}},
     {"a.amb", "c.dev"},
     "",
     "layer 1: the mesh sizes"},
    {"thingraded",
     {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("0.01", "1e16", "0", "1", "10"))}},
     {"a.amb", "c.dev"},
     "",
     "give no mesh interval"},
    {"deadsigma",
     {{"a.amb", kAmbient},
      {"c.dev", device(testing::layerXml("1", "1e16", "0", "10", "10", 1,
                                         "<D><T>0</T><K>0</K><N>1e12</N><E>0.5</E><W>0</W><S>0</S>"
                                         "<S>0</S></D>"))}},
     {"a.amb", "c.dev"},
     "",
     "layer 1, defect block, defect 1: both capture cross-sections"},
    // The largest int as the defect count: the missing defects end the reading before the
    // position after them (count + 1) is ever formed.
    {"hugedefectcount",
     {{"a.amb", kAmbient},
      {"c.dev", device(testing::layerXml("1", "1e16", "0", "10", "10", 2147483647))}},
     {"a.amb", "c.dev"},
     "",
     "layer 1, defect block, defect 1: missing element 1"},
    // A comment inside a value splits its text, of which only the first part would be read.
    {"splitvalue",
     {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("1", "1e16<!-- cm-3 -->5", "0"))}},
     {"a.amb", "c.dev"},
     "",
     "layer 1, basic values: element 8 <Nd> (donorDensity) holds its value text in parts"},
    {"nosettings",
     {{"a.amb", kAmbient}, {"c.dev", kDevice}},
     {"a.amb", "c.dev", "none.txt"},
     "",
     "none.txt: the settings file cannot be opened"},
    {"badsettings",
     {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.txt", "0 many\n"}},
     {"a.amb", "c.dev", "s.txt"},
     "",
     "s.txt: the settings value maxIterations is not a number"},
    // The last item fails to read at the end of the file, which is no reason to keep the
    // default silently; and a sixth value has no meaning.
    {"rangesettingslast",
     {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.txt", "0 1e400"}},
     {"a.amb", "c.dev", "s.txt"},
     "",
     "s.txt: the settings value maxIterations is not a number"},
    {"overflowsolvermode",
     {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.txt", "9999999999999999999\n"}},
     {"a.amb", "c.dev", "s.txt"},
     "",
     "s.txt: the settings value solverMode is not a number"},
    {"eightsettings",
     {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.txt", "0 300 1e-6 0.1 2e5 5e5 0 7\n"}},
     {"a.amb", "c.dev", "s.txt"},
     "",
     "s.txt: the file holds more than seven values (solverMode, maxIterations, tolerance, "
     "stepLimit, fieldScale, fieldEnhancementThreshold, temperatureModels): \"7\" follows "
     "temperatureModels"},
    // Illumination tables: each line two finite numbers, rising in the first column.
    badSpectrum("spetypo", "# AM1.5G\n500 1.5\n549 O.5\n600 1.6\n",
                "line 3: \"549 O.5\" is not two numbers"),
    badSpectrum("spereversed", "700 1.4\n600 1.6\n500 1.5\n",
                "line 2: the wavelength 600 nm does not rise above the 700 nm of line 1"),
    badSpectrum("spenegativepower", "500 1.5\n600 -1.6\n700 1.4\n",
                "line 2: the power -1.6 W/m² is negative"),
    badSpectrum("spenonfinite", "500 1.5\n600 1e400\n", "line 2: \"1e400\" is not a finite number"),
    badProfile("genthirdcolumn", "0.0000 2.5e21 1\n0.0200 2.45e21 1\n",
               "line 1: \"0.0000 2.5e21 1\" has more than two columns"),
    badProfile("gennegativedepth", "-0 7.5e21\n-0.5 1.67e21\n-1 3.73e20\n",
               "line 2: the depth -0.5 µm is negative"),
    badProfile("genextremedepth", "0.5 1e21\n-1e308 7.5e21\n0.0022 7.45e21\n",
               "line 2: the depth -1e+308 µm is negative"),
    badProfile("genonepoint", "0.5 1e21\n",
               "line 1: a generation profile needs at least two depths"),
    // Device values: finite, and physically possible.
    badDevice("bandgapnegative", deviceWith("<Eg>1.12</Eg>", "<Eg>-1.12</Eg>"),
              "layer 1, basic values: element 2 <Eg> (bandGap) must be positive"),
    badDevice("permittivityzero", deviceWith("<EpsR>11.7</EpsR>", "<EpsR>0</EpsR>"),
              "layer 1, basic values: element 1 <EpsR> (epsR) must be positive"),
    badDevice("affinitynan", deviceWith("<Chi>4.05</Chi>", "<Chi>nan</Chi>"),
              "layer 1, basic values: element 3 <Chi> (affinity) is not a finite number"),
    badDevice("donors1e400", deviceWith("<Nd>1e16</Nd>", "<Nd>1e400</Nd>"),
              "layer 1, basic values: element 8 <Nd> (donorDensity) is not a finite number"),
    badDevice("mobilityzero", deviceWith("<MuN>1000</MuN>", "<MuN>0</MuN>"),
              "layer 1, basic values: element 6 <MuN> (muN) must be positive"),
    badDevice("opticalwavelength1e400", deviceWith("wl=\"1100\"", "wl=\"1e400\""),
              "layer 1, optics element, table entry 2: element <P>, attribute 1 (wavelength in "
              "nm) is not a finite number"),
    badDevice("absorptionnegative", deviceWith(">1e2</P>", ">-1e308</P>"),
              "layer 1, optics element, table entry 2: element <P> (absorption coefficient in "
              "1/m) must not be negative"),
    // A missing element shifts the ones after it: the refused value is named by its position
    // and the tag that stands there.
    badDevice("permittivitymissing",
              replaced(deviceWith("<EpsR>11.7</EpsR>", ""), "<Nd>1e16</Nd><Na>0</Na>",
                       "<Donors>0</Donors><Acceptors>1e16</Acceptors>"),
              "layer 1, basic values: element 7 <Donors> (muP) must be positive (it reads \"0\")"),
    badDevice("sigmanegative",
              device(testing::layerXml("1", "1e16", "0", "10", "10", 1,
                                       "<D><T>0</T><K>0</K><N>1e12</N><E>0.5</E><W>0</W>"
                                       "<S>-1e-15</S><S>1e-15</S></D>")),
              "layer 1, defect block, defect 1: element 6 <S> (sigmaN) must not be negative"),
    badDevice("tailcapturesnothing",
              deviceWith("<States tails=\"0\"/>",
                         "<States tails=\"1\"><C><E>0.03</E><N>1e20</N><S>0</S><S>0</S></C>"
                         "<V><E>0.05</E><N>1e20</N><S>1e-15</S><S>1e-15</S></V>"
                         "<M on=\"0\"/></States>"),
              "layer 1, states element, conduction-band tail: both capture cross-sections are "
              "zero"),
    // Contact values.
    {"reflectancenegative",
     {{"a.amb", "0\n300\n0\n0\n1e7 1e7 -0.1 1e7 1e7 0.9\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "a.amb: the front reflectance -0.1 lies outside 0 to 1"},
    {"reflectanceaboveone",
     {{"a.amb", "0\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 1.5\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "a.amb: the back reflectance 1.5 lies outside 0 to 1"},
    {"velocitynegative",
     {{"a.amb", "0\n300\n0\n0\n-1e7 1e7 0.1 1e7 1e7 0.9\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "a.amb: the front electron surface recombination velocity -1e+07 cm/s is negative"},
    // Voltages of a light run are read along the list for Voc, FF and Pmax.
    {"voltageorder",
     {{"a.amb", kSpectrumAmbient + "0\n0.5\n0.65\n0.55\n0.6\n"},
      {"sun.spe", "500 1.5\n"},
      {"c.dev", kDevice}},
     {"a.amb", "c.dev"},
     "",
     "a.amb: line 10: the voltage 0.55 V does not rise above the 0.65 V"},
    // Solver settings outside their ranges.
    badSettings("steplimitzero", "0 300 1e-6 0\n", "stepLimit 0 is outside the allowed range"),
    badSettings("steplimitnegative", "0 300 1e-6 -0.1\n",
                "stepLimit -0.1 is outside the allowed range"),
    badSettings("tolerancezero", "0 300 0\n", "tolerance 0 is outside the allowed range"),
    badSettings("maxiterations1e308", "0 1e308\n",
                "maxIterations 1e+308 is outside the allowed range 1 to 100000"),
    badSettings("maxiterations300000", "0 300000\n",
                "maxIterations 300000 is outside the allowed range 1 to 100000"),
    // Temperature parameters: in the file, by --set, and the values they give at the run's
    // temperature.
    badTemperature("temperatureshare", "<ConductionBandShare>1.5</ConductionBandShare>", {},
                   "c.dev: layer 1, temperature element: element <ConductionBandShare> "
                   "(conductionBandShare) must lie between 0 and 1 (it reads \"1.5\")"),
    badTemperature("temperatureinfinite", "<VarshniAlpha>inf</VarshniAlpha>", {},
                   "element <VarshniAlpha> (varshniAlpha in eV/K) is not a finite number (it "
                   "reads \"inf\")"),
    badTemperature("temperaturebetazero", "<VarshniBeta>0</VarshniBeta>", {},
                   "element <VarshniBeta> (varshniBeta in K) must be positive"),
    badTemperature("temperatureunknowntag", "<Alpha>4e-4</Alpha>", {},
                   "element <Alpha> is not a temperature parameter; the parameters are "
                   "<VarshniAlpha>, <VarshniBeta>, <ConductionBandShare>, <GammaN>, <GammaP>"),
    badTemperature("temperaturetwice", "<GammaN>2</GammaN><gamman>2.4</gamman>", {},
                   "element <gamman> is given twice"),
    {"temperaturebeforemesh",
     {{"a.amb", kAmbient},
      {"c.dev", deviceWith("<MeshMin>", "<Temperature><GammaN>2</GammaN></Temperature><MeshMin>")}},
     {"a.amb", "c.dev"},
     "",
     "c.dev: layer 1: the temperature element <Temperature> is element 4; it must follow the "
     "mesh sizes"},
    badTemperature("temperaturenegativegap",
                   "<VarshniAlpha>0.05</VarshniAlpha><VarshniBeta>100</VarshniBeta>",
                   {"--set", "settings.temperatureModels=1", "--set", "ambient.temperature=350"},
                   "c.dev (with the --set values): layer 1 (layer): the band gap at 350 K is "
                   "-1.24111 eV, not positive (1.12 eV at 300 K, Varshni alpha 0.05 eV/K, beta "
                   "100 K)"),
    badTemperature("temperaturealphaalone", "<VarshniAlpha>4.73e-4</VarshniAlpha>", kModelsOn,
                   "layer 1 (layer): the Varshni alpha is given without its beta"),
    badTemperature("temperaturemobilityoverflow", kSiliconVarshni + "<GammaN>1e4</GammaN>",
                   {"--set", "settings.temperatureModels=1", "--set", "ambient.temperature=250"},
                   "layer 1 (layer): the electron mobility at 250 K is inf cm^2/(V s), not a "
                   "finite positive number (gammaN 1e4)"),
    badTemperature("setshareoutside", kSiliconVarshni, {"--set", "layer1.conductionBandShare=-0.2"},
                   "--set layer1.conductionBandShare=-0.2: layer 1 (layer): conductionBandShare "
                   "must lie between 0 and 1 (it reads \"-0.2\")"),
    badTemperature("setbetanotanumber", kSiliconVarshni, {"--set", "layer.varshniBeta=warm"},
                   "--set layer.varshniBeta=warm: \"warm\" is not a number"),
    badTemperature("setmodelstwo", "", {"--set", "settings.temperatureModels=2"},
                   "settings value temperatureModels 2 is not allowed: give 0 (the temperature "
                   "models off) or 1 (on)"),
    badTemperature("setmodelshalf", "", {"--set", "settings.temperatureModels=0.5"},
                   "\"0.5\" is not a whole number"),
    // The command line.
    badCommandLine("unknownoption", {"--verbose", "a.amb", "c.dev"},
                   "pvstack: error: unknown option \"--verbose\"\nUsage: pvstack AMBIENT_FILE"),
    badCommandLine("unknownshortoption", {"a.amb", "c.dev", "-x"}, "unknown option \"-x\""),
    badCommandLine("fourfiles", {"a.amb", "c.dev", "s.set", "more.set"}, "too many file names (4)"),
    badCommandLine("outputwithoutfolder", {"a.amb", "c.dev", "-o"},
                   "the option -o needs a folder name"),
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// An input that is read as the file format says but probably not as meant: the run goes on
// and ends with status 0, and standard error holds the warning.
struct WarnedInput {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;
  std::string warning;  // the whole warning line without its newline
};

void PrintTo(const WarnedInput& c, std::ostream* os) { *os << c.name; }

class WarnedInputs : public ::testing::TestWithParam<WarnedInput> {};

TEST_P(WarnedInputs, RunToTheEndWithAWarningNamingFileAndText) {
  const WarnedInput& c = GetParam();
  ScratchDir dir(std::string("warned-") + c.name);
  for (const auto& [file, text] : c.files) writeText(dir.path() / file, text);
  const auto r = runPvstack(dir.path(), {"a.amb", "c.dev"});
  EXPECT_EQ(r.status, kExitSuccess) << r.err;
  EXPECT_NE(r.err.find(c.warning + "\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("pvstack: error"), std::string::npos) << r.err;
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "output" / "a_c" / "IV.csv"));
}

const WarnedInput kWarnedInputs[] = {
    {"decimalcomma",
     {{"a.amb", kAmbient}, {"c.dev", deviceWith("<Nd>1e16</Nd>", "<Nd>1,5e16</Nd>")}},
     "pvstack: warning: c.dev: layer 1, basic values: element 8 <Nd> (donorDensity): the text "
     "\"1,5e16\" is read as 1; \",5e16\" is ignored"},
    {"letterinexponent",
     {{"a.amb", kAmbient}, {"c.dev", deviceWith("<Nc>2.8e19</Nc>", "<Nc>1e1G</Nc>")}},
     "pvstack: warning: c.dev: layer 1, basic values: element 4 <Nc> (nc): the text \"1e1G\" is "
     "read as 10; \"G\" is ignored"},
    {"morelayersthancount",
     {{"a.amb", kAmbient},
      {"c.dev", device(testing::layerXml("1", "1e16", "0") + testing::layerXml("1", "0", "1e16"))}},
     "pvstack: warning: c.dev: the root element announces 1 layers, but 1 further <Material> "
     "element(s) follow; they are not read"},
    {"voltagebeyondrange",
     {{"a.amb", kAmbient + "0\n0.1\n1e400\n0.3\n"}, {"c.dev", kDevice}},
     "pvstack: warning: a.amb: the voltage list ends at \"1e400\", which is not a finite number"},
    // Elements are read by position: a documented tag at another element's place is named.
    {"donorsacceptorsswapped",
     {{"a.amb", kAmbient},
      {"c.dev",
       deviceWith("<Nd>1e16</Nd><Na>0</Na>", "<Acceptors>1e16</Acceptors><Donors>0</Donors>")}},
     "pvstack: warning: c.dev: layer 1, basic values: element 8 is <Acceptors>, the tag of "
     "element 9 (acceptorDensity); elements are read by position, so it is read as element 8 "
     "(donorDensity)"},
    {"donorslowercaseatacceptors",
     {{"a.amb", kAmbient}, {"c.dev", deviceWith("<Na>0</Na>", "<donors>0</donors>")}},
     "pvstack: warning: c.dev: layer 1, basic values: element 9 is <donors>, the tag of element 8 "
     "(donorDensity); elements are read by position, so it is read as element 9 "
     "(acceptorDensity)"},
    {"defectcrosssectionsswapped",
     {{"a.amb", kAmbient},
      {"c.dev", device(testing::layerXml(
                    "1", "1e16", "0", "10", "10", 1,
                    "<Defect><ChargeType>0</ChargeType><Distribution>0</Distribution>"
                    "<Density>1e12</Density><EnergyLevel>0.5</EnergyLevel><Width>0</Width>"
                    "<SigmaP>1e-17</SigmaP><SigmaN>1e-15</SigmaN></Defect>"))}},
     "pvstack: warning: c.dev: layer 1, defect block, defect 1: element 6 is <SigmaP>, the tag of "
     "element 7 (sigmaP); elements are read by position, so it is read as element 6 (sigmaN)"},
    {"meshsizesswapped",
     {{"a.amb", kAmbient},
      {"c.dev", deviceWith("<MeshMin>10</MeshMin><MeshMax>10</MeshMax>",
                           "<MeshMax>10</MeshMax><MeshMin>10</MeshMin>")}},
     "pvstack: warning: c.dev: layer 1: element 4 is <MeshMax>, the tag of element 5 (meshMax in "
     "nm); elements are read by position, so it is read as element 4 (meshMin in nm)"},
    // A generation profile is stretched over the device: one made for another thickness is
    // named with both lengths (the test layer is 1 µm thick).
    {"generationoverhalfthedevice",
     {{"a.amb", kProfileAmbient + "0\n0.1\n"},
      {"light.gen", "0 1e21\n0.25 1e21\n0.5 1e21\n"},
      {"c.dev", kDevice}},
     "pvstack: warning: light.gen: the generation profile ends at a depth of 0.5 µm, but the "
     "device is 1 µm thick; the profile is stretched to the device thickness"},
    {"generationtwopercentdeeper",
     {{"a.amb", kProfileAmbient + "0\n0.1\n"},
      {"light.gen", "0 1e21\n1.02 1e21\n"},
      {"c.dev", kDevice}},
     "pvstack: warning: light.gen: the generation profile ends at a depth of 1.02 µm, but the "
     "device is 1 µm thick; the profile is stretched to the device thickness"},
};

INSTANTIATE_TEST_SUITE_P(Cases, WarnedInputs, ::testing::ValuesIn(kWarnedInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// The shift a missing element causes is warned about element by element, before the value that
// no longer fits is refused.
TEST(CommandLine, MissingElementWarnsOfTheShiftedTagsBeforeTheRefusal) {
  ScratchDir dir("missing-element");
  writeText(dir.path() / "a.amb", kAmbient);
  writeText(dir.path() / "c.dev",
            replaced(deviceWith("<EpsR>11.7</EpsR>", ""), "<Nd>1e16</Nd><Na>0</Na>",
                     "<Donors>0</Donors><Acceptors>1e16</Acceptors>"));
  const auto r = runPvstack(dir.path(), {"a.amb", "c.dev"});
  EXPECT_EQ(r.status, kExitInputError);
  const std::string shifted =
      "pvstack: warning: c.dev: layer 1, basic values: element 7 is <Donors>, the tag of element "
      "8 (donorDensity); elements are read by position, so it is read as element 7 (muP)\n";
  const std::size_t warning = r.err.find(shifted);
  ASSERT_NE(warning, std::string::npos) << r.err;
  EXPECT_GT(r.err.find("pvstack: error: c.dev: layer 1, basic values: element 7 <Donors> (muP)"),
            warning);
}

// Tags in their documented places (every example device) and tags the documentation does not
// give (the test layers' <Nd>, <Na>) are read without a word.
TEST(CommandLine, DocumentedTagsInPlaceAndFreeTagsGiveNoWarning) {
  const std::filesystem::path examples = std::filesystem::path(PVSTACK_SOURCE_DIR) / "examples";
  ScratchDir dir("free-tags");
  for (const char* device : {"silicon/cell.dev", "cdte/cell.dev", "cigs/cell.dev", "asi/cell.dev",
                             "schottky/diode.dev"}) {
    // Run from the scratch folder: the run's captured output must not land in the sources.
    const auto r = runPvstack(dir.path(), {"--list-keys", (examples / device).string()});
    EXPECT_EQ(r.status, kExitSuccess) << device << ": " << r.err;
    EXPECT_EQ(r.err, "") << device;
  }
  writeText(dir.path() / "a.amb", kAmbient + "0\n");
  writeText(dir.path() / "c.dev", kDevice);
  const auto r = runPvstack(dir.path(), {"a.amb", "c.dev"});
  EXPECT_EQ(r.status, kExitSuccess) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// Within 1 % of the device thickness (rounding of a profile exported elsewhere) no warning.
TEST(CommandLine, GenerationProfileEndingWithinOnePercentOfTheThicknessIsNotWarned) {
  for (const char* lastDepth : {"1", "1.009", "0.991"}) {
    ScratchDir dir(std::string("gen-depth-") + lastDepth);
    writeText(dir.path() / "a.amb", kProfileAmbient + "0\n0.1\n");
    writeText(dir.path() / "light.gen", std::string("0 1e21\n") + lastDepth + " 1e21\n");
    writeText(dir.path() / "c.dev", kDevice);
    const auto r = runPvstack(dir.path(), {"a.amb", "c.dev"});
    EXPECT_EQ(r.status, kExitSuccess) << lastDepth << ": " << r.err;
    EXPECT_EQ(r.err.find("generation profile"), std::string::npos) << lastDepth << ": " << r.err;
  }
}

// The thickness the profile is compared with is the one in force after --set.
TEST(CommandLine, GenerationProfileIsComparedWithTheThicknessAfterTheSetValues) {
  ScratchDir dir("gen-depth-set");
  writeText(dir.path() / "a.amb", kProfileAmbient + "0\n0.1\n");
  writeText(dir.path() / "light.gen", "0 1e21\n2 1e21\n");
  writeText(dir.path() / "c.dev", kDevice);
  const auto fits = runPvstack(dir.path(), {"--set", "layer1.thickness=2", "a.amb", "c.dev"});
  EXPECT_EQ(fits.status, kExitSuccess) << fits.err;
  EXPECT_EQ(fits.err.find("generation profile"), std::string::npos) << fits.err;
  const auto shorter = runPvstack(dir.path(), {"a.amb", "c.dev"});
  EXPECT_NE(shorter.err.find("light.gen: the generation profile ends at a depth of 2 µm, but the "
                             "device is 1 µm thick"),
            std::string::npos)
      << shorter.err;
}

TEST(CommandLine, OutputOptionSetsTheResultFolder) {
  ScratchDir dir("output-option");
  writeText(dir.path() / "a.amb", kAmbient + "0\n0.1\n");
  writeText(dir.path() / "c.dev", kDevice);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-o", "runs/first", "a.amb", "c.dev"},
        std::vector<std::string>{"a.amb", "--output", "second", "c.dev"},
        std::vector<std::string>{"a.amb", "c.dev", "--output=third"}}) {
    const auto r = runPvstack(dir.path(), args);
    EXPECT_EQ(r.status, kExitSuccess) << r.err;
  }
  for (const char* folder : {"runs/first", "second", "third"}) {
    const std::filesystem::path iv = dir.path() / folder / "IV.csv";
    ASSERT_TRUE(std::filesystem::exists(iv)) << folder;
    EXPECT_EQ(testing::csvRows(testing::readText(iv), 5).size(), 2u) << folder;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / folder / "thermalEqui.csv")) << folder;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output"));
}

TEST(CommandLine, QuietKeepsStandardOutputToTheFiguresOfMerit) {
  ScratchDir dir("quiet");
  writeText(dir.path() / "sun.spe", "500 300\n600 300\n700 300\n");
  writeText(dir.path() / "light.amb",
            "1\nsun.spe\n300\n0\n0\n1e7 10 0 10 1e7 0\n0\n0.2\n0.4\n0.5\n0.6\n0.7\n0.8\n");
  writeText(dir.path() / "dark.amb", kAmbient + "0\n0.1\n");
  writeText(dir.path() / "cell.dev", testing::junctionDevice());
  const auto loud = runPvstack(dir.path(), {"light.amb", "cell.dev"});
  const auto quiet = runPvstack(dir.path(), {"-q", "light.amb", "cell.dev"});
  ASSERT_EQ(loud.status, kExitSuccess) << loud.err;
  EXPECT_EQ(quiet.status, kExitSuccess) << quiet.err;
  // The figures-of-merit line of the full output, and nothing else.
  const std::size_t at = loud.out.find("\nVoc:");
  ASSERT_NE(at, std::string::npos) << loud.out;
  EXPECT_EQ(quiet.out, loud.out.substr(at + 1, loud.out.find('\n', at + 1) - at));
  EXPECT_EQ(quiet.err, loud.err);
  // A dark run has no figures of merit: nothing on standard output, the results written.
  const auto dark = runPvstack(dir.path(), {"dark.amb", "--quiet", "cell.dev"});
  EXPECT_EQ(dark.status, kExitSuccess) << dark.err;
  EXPECT_EQ(dark.out, "");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "output" / "dark_cell" / "IV.csv"));
}

TEST(CommandLine, IlluminationFileIsFoundBesideTheAmbientFileOfACopiedExample) {
  // The example's ambient file names its spectrum relative to its own folder; the run starts
  // from the folder above.
  ScratchDir dir("beside");
  writeText(dir.path() / "example" / "light.amb",
            "1\nsun.spe\n300\n0\n0\n1e7 10 0 10 1e7 0\n0\n0.2\n0.4\n0.6\n0.8\n");
  writeText(dir.path() / "example" / "sun.spe", "500 300\n600 300\n700 300\n");
  writeText(dir.path() / "example" / "cell.dev", testing::junctionDevice());
  const auto r = runPvstack(dir.path(), {"example/light.amb", "example/cell.dev"});
  EXPECT_EQ(r.status, kExitSuccess) << r.err;
  EXPECT_EQ(r.err.find("pvstack: error"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Voc:"), std::string::npos) << r.out;
}

// Runs pvstack in dir with its address space limited to limitKb (ulimit -v), so that a run
// that would try to fill the memory fails quickly instead of straining the machine.
testing::RunResult runWithMemoryLimit(const std::filesystem::path& dir,
                                      const std::vector<std::string>& args, long limitKb) {
  std::string command = "cd ";
  command += testing::shellQuote(dir.string());
  command += " && ulimit -v " + std::to_string(limitKb) + " && ";
  command += testing::shellQuote(PVSTACK_EXECUTABLE);
  for (const std::string& a : args) {
    command += ' ';
    command += testing::shellQuote(a);
  }
  command += " >.stdout 2>.stderr";
  testing::RunResult r;
  const int raw = std::system(command.c_str());
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = testing::readText(dir / ".stdout");
  r.err = testing::readText(dir / ".stderr");
  return r;
}

TEST(CommandLine, InputsBeyondTheMemoryAreRefusedBeforeTheyFillIt) {
#if defined(PVSTACK_SANITIZED)
  GTEST_SKIP() << "AddressSanitizer reserves more address space than the limit allows";
#endif
  constexpr long kLimitKb = 2'000'000;
  ScratchDir dir("memory");
  writeText(dir.path() / "a.amb", kAmbient);
  writeText(dir.path() / "c.dev", kDevice);
  // 180 µm in steps of 0.004 nm: 4.5e7 nodes, below the mesh cap, about 75 GB.
  writeText(dir.path() / "fine.dev",
            device(testing::layerXml("180", "1e16", "0", "0.004", "0.004")));
  const auto endless = runWithMemoryLimit(dir.path(), {"/dev/zero", "c.dev"}, kLimitKb);
  EXPECT_EQ(endless.status, kExitInputError) << endless.err;
  EXPECT_NE(endless.err.find("pvstack: error: /dev/zero: the file is larger than 64 MiB"),
            std::string::npos)
      << endless.err;
  const auto fine = runWithMemoryLimit(dir.path(), {"a.amb", "fine.dev"}, kLimitKb);
  EXPECT_EQ(fine.status, kExitInputError) << fine.err;
  EXPECT_NE(fine.err.find("pvstack: error: fine.dev: the mesh of 45000001 nodes needs about"),
            std::string::npos)
      << fine.err;
  EXPECT_EQ(endless.out + fine.out, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "output"));
}

}  // namespace
}  // namespace pvstack
