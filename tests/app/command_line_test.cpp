// SPDX-License-Identifier: MIT
#include "app/command_line.h"

#include <gtest/gtest.h>

#include <utility>

#include "run_pvstack.h"
#include "test_devices.h"

namespace pvstack {
namespace {

using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

struct FolderCase {
  const char* ambient;
  const char* device;
  const char* folder;
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.ambient << " + " << c.device; }

class OutputFolderName : public ::testing::TestWithParam<FolderCase> {};

TEST_P(OutputFolderName, ErasesFirstExtensionAndReplacesSeparators) {
  const FolderCase& c = GetParam();
  EXPECT_EQ(outputFolderName(c.ambient, c.device), c.folder);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputFolderName,
    ::testing::Values(FolderCase{"sun.amb", "cells\\cell1.dev", "output/sun_cells_cell1"},
                      // only the first ".amb" goes; the second one's full stop becomes "_"
                      FolderCase{"runs.amb/sun.amb", "c.dev", "output/runs/sun_amb_c"},
                      FolderCase{"SUN.AMB", "C.DEV", "output/SUN_AMB_C_DEV"},
                      FolderCase{"c:\\x.amb", "d.dev.dev", "output/c__x_d_dev"},
                      // parent-folder steps lose their full stops: the folder stays below output
                      FolderCase{"../a.amb", "./b.dev", "output/__/a__/b"}));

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

std::string device(const std::string& layers, const std::string& count = "1") {
  return testing::deviceXml(layers, count);
}

const BadInput kBadInputs[] = {
    {"noambient", {{"c.dev", kDevice}}, {"none.amb", "c.dev"}, "ambient file not found\n",
     "none.amb: the ambient file cannot be opened"},
    {"notemperature", {{"a.amb", "0\n"}, {"c.dev", kDevice}}, {"a.amb", "c.dev"}, "",
     "a.amb: missing temperature"},
    {"badtemperature", {{"a.amb", "0\nwarm\n"}, {"c.dev", kDevice}}, {"a.amb", "c.dev"}, "",
     "a.amb: not a number: temperature"},
    {"zerotemperature", {{"a.amb", "0\n0\n0\n0\n1 1 0 1 1 0\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"}, "", "temperature must be positive"},
    {"badflag", {{"a.amb", "2\n300\n"}, {"c.dev", kDevice}}, {"a.amb", "c.dev"}, "",
     "illumination flag"},
    {"longfirstline", {{"a.amb", "0 dark run of today\n300\n0\n0\n1 1 0 1 1 0\n"},
                       {"c.dev", kDevice}},
     {"a.amb", "c.dev"}, "", "at most 9 characters"},
    {"noqeflag", {{"a.amb", "0\n300\n"}, {"c.dev", kDevice}}, {"a.amb", "c.dev"}, "",
     "missing quantum-efficiency flag"},
    {"onebarrier", {{"a.amb", "0\n300\n0\n1\n0.1\n"}, {"c.dev", kDevice}}, {"a.amb", "c.dev"},
     "", "missing back contact barrier"},
    {"fewcontacts", {{"a.amb", "0\n300\n0\n0\n1e7 1e7\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"}, "", "missing front reflectance"},
    {"nospectrum", {{"a.amb", "1\nsun.spe\n300\n0\n0\n1 1 0 1 1 0\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"}, "spectrum file not found!\n", "\"sun.spe\" cannot be opened"},
    {"badextension", {{"a.amb", "1\nsun.txt\n300\n0\n0\n1 1 0 1 1 0\n"},
                      {"sun.txt", "500 1\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"}, "", "sun.txt: an illumination file must end in .spe"},
    {"emptytable", {{"a.amb", "1\nsun.spe\n300\n0\n0\n1 1 0 1 1 0\n"},
                    {"sun.spe", "wavelength power\n500 1\n"}, {"c.dev", kDevice}},
     {"a.amb", "c.dev"}, "", "sun.spe: the illumination table is empty"},
    {"nodevice", {{"a.amb", kAmbient}}, {"a.amb", "none.dev"},
     " Error when reading device file\n", "none.dev"},
    {"malformedxml", {{"a.amb", kAmbient}, {"c.dev", "<Device layers=\"1\"><Material>"}},
     {"a.amb", "c.dev"}, " Error when reading device file\n", "c.dev"},
    {"nolayercount", {{"a.amb", kAmbient}, {"c.dev", "<Device/>"}}, {"a.amb", "c.dev"}, "",
     "root element: element <Device> has no attribute 1"},
    {"zerolayers", {{"a.amb", kAmbient}, {"c.dev", device("", "0")}}, {"a.amb", "c.dev"}, "",
     "must be at least 1"},
    {"fewerlayers", {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("1", "1e16", "0"), "2")}},
     {"a.amb", "c.dev"}, "", "announces 2 layers but holds only 1"},
    {"zerothickness", {{"a.amb", kAmbient}, {"c.dev", device(testing::layerXml("0", "1e16", "0"))}},
     {"a.amb", "c.dev"}, "", "layer 1: the thickness \"0\" is not a positive number"},
    {"wrongtag", {{"a.amb", kAmbient},
                  {"c.dev", device(testing::layerXml("1", "1e16", "0", "10", "10", 0, "", "Layer"))}},
     {"a.amb", "c.dev"}, "file format error!\n", "layer elements must be <Material>"},
    {"emptyvalue", {{"a.amb", kAmbient},
                    {"c.dev", device(testing::layerXml("1", "", "0"))}},
     {"a.amb", "c.dev"}, "", "layer 1, basic values: element <Nd> (donorDensity) holds no value text"},
    {"nomesh", {{"a.amb", kAmbient},
                {"c.dev", device(testing::layerXml("1", "1e16", "0", "10", "0"))}},
     {"a.amb", "c.dev"}, "", "layer 1: the mesh sizes"},
    {"thingraded", {{"a.amb", kAmbient},
                    {"c.dev", device(testing::layerXml("0.01", "1e16", "0", "1", "10"))}},
     {"a.amb", "c.dev"}, "", "give no mesh interval"},
    {"deadsigma", {{"a.amb", kAmbient},
                   {"c.dev", device(testing::layerXml(
                                 "1", "1e16", "0", "10", "10", 1,
                                 "<D><T>0</T><K>0</K><N>1e12</N><E>0.5</E><W>0</W><S>0</S>"
                                 "<S>0</S></D>"))}},
     {"a.amb", "c.dev"}, "", "layer 1, defect block, defect 1: both capture cross-sections"},
    {"nosettings", {{"a.amb", kAmbient}, {"c.dev", kDevice}}, {"a.amb", "c.dev", "none.txt"}, "",
     "none.txt: the settings file cannot be opened"},
    {"badsettings", {{"a.amb", kAmbient}, {"c.dev", kDevice}, {"s.txt", "0 many\n"}},
     {"a.amb", "c.dev", "s.txt"}, "", "s.txt: the settings value maxIterations is not a number"},
};

INSTANTIATE_TEST_SUITE_P(Cases, BadInputs, ::testing::ValuesIn(kBadInputs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pvstack
