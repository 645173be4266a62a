// SPDX-License-Identifier: MIT
// pvstack --set and --list-keys, through the real executable.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../app/run_pvstack.h"
#include "../app/test_devices.h"

namespace pvstack {
namespace {

using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;
using testing::writeText;

constexpr const char* kDarkSweepAmbient = "0\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0 0.1 0.2 0.3\n";

// The n+/p junction of the app tests with its layers named emitter and base (the shared
// fixture names both "layer").
std::string namedJunction(const std::string& baseAcceptors = "1e16") {
  std::string xml = testing::deviceXml(testing::layerXml("0.2", "1e18", "0", "1", "10") +
                                           testing::layerXml("1", "0", baseAcceptors, "1", "20"),
                                       "2");
  xml.replace(xml.find("name=\"layer\""), 12, "name=\"emitter\"");
  xml.replace(xml.find("name=\"layer\""), 12, "name=\"base\"");
  return xml;
}

// A run with an override must be the run of the edited file: same doubles into the same
// solvers, so the same bytes out. This compares two runs of this build with each other, not
// with stored output.
TEST(SetOption, OverriddenDopingGivesTheResultsOfAnEditedDeviceFile) {
  ScratchDir dir("set-doping");
  writeText(dir.path() / "dark.amb", kDarkSweepAmbient);
  writeText(dir.path() / "cell.dev", namedJunction());
  writeText(dir.path() / "edited.dev", namedJunction("3e16"));
  const std::vector<std::vector<std::string>> runs = {
      {"dark.amb", "edited.dev", "-o", "edited"},
      {"dark.amb", "cell.dev", "--set", "layer2.acceptors=3e16", "-o", "index"},
      {"dark.amb", "cell.dev", "--set=base.acceptors=3e16", "-o", "name"},
      {"dark.amb", "cell.dev", "-o", "plain"}};
  for (const auto& args : runs) {
    const auto r = runPvstack(dir.path(), args);
    ASSERT_EQ(r.status, 0) << args.back() << ": " << r.err;
  }
  for (const char* file : {"IV.csv", "thermalEqui.csv"}) {
    const std::string edited = readText(dir.path() / "edited" / file);
    ASSERT_FALSE(edited.empty()) << file;
    EXPECT_EQ(readText(dir.path() / "index" / file), edited) << file;
    EXPECT_EQ(readText(dir.path() / "name" / file), edited) << file;
    EXPECT_NE(readText(dir.path() / "plain" / file), edited) << file;  // the value mattered
  }
}

TEST(SetOption, VoltageRangeGivesTheResultsOfTheWrittenOutList) {
  ScratchDir dir("set-voltages");
  writeText(dir.path() / "listed.amb", kDarkSweepAmbient);
  writeText(dir.path() / "short.amb", "0\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n0.5\n");
  writeText(dir.path() / "cell.dev", namedJunction());
  ASSERT_EQ(runPvstack(dir.path(), {"listed.amb", "cell.dev", "-o", "listed"}).status, 0);
  const auto r = runPvstack(
      dir.path(), {"short.amb", "cell.dev", "--set", "ambient.voltages=0:0.1:0.3", "-o", "range"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readText(dir.path() / "range" / "IV.csv"), readText(dir.path() / "listed" / "IV.csv"));
}

struct RefusedCase {
  const char* name;
  std::vector<std::string> args;
  const char* message;  // part of standard error
};

class SetOptionRefuses : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(SetOptionRefuses, WithExitStatusOneAndNothingSolved) {
  const RefusedCase& c = GetParam();
  ScratchDir dir(std::string("set-refused-") + c.name);
  writeText(dir.path() / "dark.amb", kDarkSweepAmbient);
  writeText(dir.path() / "named.dev", namedJunction());
  writeText(dir.path() / "twins.dev", testing::junctionDevice());  // both layers named "layer"
  std::vector<std::string> args = {"dark.amb"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.insert(args.end(), {"-o", "out"});
  const auto r = runPvstack(dir.path(), args);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "out"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SetOptionRefuses,
    ::testing::Values(
        RefusedCase{"UnknownKey",
                    {"named.dev", "--set", "layer2.acceptor=1e16"},
                    "pvstack: error: --set layer2.acceptor=1e16: unknown key \"layer2.acceptor\""},
        RefusedCase{"IndexOutOfRange",
                    {"named.dev", "--set", "layer3.thickness=1"},
                    "pvstack: error: --set layer3.thickness=1: the layer index 3 is out of range"},
        RefusedCase{"AmbiguousName",
                    {"twins.dev", "--set", "layer.acceptors=1e16"},
                    "the layer name \"layer\" is ambiguous"},
        RefusedCase{"NotANumber",
                    {"named.dev", "--set", "base.acceptors=lots"},
                    "pvstack: error: --set base.acceptors=lots: \"lots\" is not a number"},
        RefusedCase{"NegativeThickness",
                    {"named.dev", "--set", "layer2.thickness=-2"},
                    "layer 2 (base): thickness in µm must be positive (it reads \"-2\")"},
        // The mesh is checked with the overridden sizes, once all overrides are in.
        RefusedCase{"MeshWithoutInterval",
                    {"named.dev", "--set", "emitter.meshMax=0"},
                    "pvstack: error: named.dev (with the --set values): layer 1: the mesh sizes"},
        RefusedCase{"LaterOverrideIsCheckedToo",
                    {"named.dev", "--set", "layer1.donors=1e17", "--set", "ambient.backSn=-1"},
                    "--set ambient.backSn=-1: the back electron surface recombination velocity"},
        RefusedCase{"NoEqualsSign", {"named.dev", "--set", "layer2.thickness"}, "give KEY=VALUE"},
        RefusedCase{"SpaceBeforeKey",
                    {"named.dev", "--set", " emitter.thickness=1"},
                    "pvstack: error: --set \" emitter.thickness=1\": give KEY=VALUE with no space "
                    "around the key"},
        RefusedCase{"SpaceAfterKey",
                    {"named.dev", "--set", "emitter.thickness =1"},
                    "give KEY=VALUE with no space around the key"},
        RefusedCase{"OptionAfterSet", {"named.dev", "--set"}, "--set \"-o\": give KEY=VALUE"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

TEST(SetOption, ListKeysPrintsTheKeysOfTheDeviceWithTheirValues) {
  ScratchDir dir("list-keys");
  writeText(dir.path() / "cell.dev", namedJunction());
  const auto r = runPvstack(dir.path(), {"--list-keys", "cell.dev"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* part :
       {"layer 2, named \"base\" (base.<field> works as well):", "layer2.acceptors", "1e16",
        "layer1.meshMax", "ambient.voltages", "ambient.frontReflectance", "settings.tolerance"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part;
  }
  EXPECT_EQ(r.out.find("layer2.defect1"), std::string::npos);  // the fixture has no defects
  EXPECT_EQ(runPvstack(dir.path(), {"--list-keys"}).status, 1);
  EXPECT_EQ(runPvstack(dir.path(), {"--list-keys", "missing.dev"}).status, 1);
}

TEST(SetOption, HelpNamesBothOptions) {
  ScratchDir dir("set-help");
  const auto r = runPvstack(dir.path(), {"--help"});
  EXPECT_NE(r.out.find("--set KEY=VALUE"), std::string::npos);
  EXPECT_NE(r.out.find("--list-keys DEVICE_FILE"), std::string::npos);
}

}  // namespace
}  // namespace pvstack
