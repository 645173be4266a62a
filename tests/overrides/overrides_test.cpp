// SPDX-License-Identifier: MIT
#include "overrides/overrides.h"

#include <gtest/gtest.h>

#include <charconv>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "../io/test_files.h"
#include "device/mesh.h"
#include "io/console.h"
#include "io/device_file.h"
#include "io/layer_fields.h"

namespace {
// The solvers' and readers' console texts go to standard output, their reports to standard
// error, as in a run.
pvstack::Console console(std::cout);
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

namespace pvstack {
namespace {

// A window on an absorber. The absorber has one defect, band tails with midgap states and a
// radiative coefficient; the window has none of these.
const char* const kStack = R"(<Device layers="2">
  <Material name="window" thickness="0.05">
    <Basic><e>9</e><g>2.4</g><x>4.2</x><c>2.2e18</c><v>1.8e19</v><n>100</n><p>25</p>
      <d>1e18</d><a>0</a></Basic>
    <Defects count="0"><States tails="0"/></Defects>
    <Optics><A/><B/><T><P nm="400">1e7</P><P nm="800">1e5</P></T></Optics>
    <MeshMin>1</MeshMin><MeshMax>5</MeshMax>
  </Material>
  <Material name="absorber" thickness="2">
    <Basic><e>10</e><g>1.5</g><x>4.3</x><c>8e17</c><v>1.8e19</v><n>320</n><p>40</p>
      <d>0</d><a>2e14</a></Basic>
    <Defects count="1">
      <D><q>1</q><dist>2</dist><N>1e14</N><E>0.7</E><w>0.1</w><sn>1e-15</sn><sp>2e-15</sp></D>
      <States tails="1">
        <CB><E>0.03</E><N>1e20</N><sn>1e-15</sn><sp>1e-17</sp></CB>
        <VB><E>0.05</E><N>2e20</N><sn>1e-17</sn><sp>1e-15</sp></VB>
        <Mid on="1"><s>0.5</s><a>1e13</a><b>2e-16</b><c>3e-13</c><d>4e13</d><e>5e-13</e><f>6e-16</f></Mid>
      </States>
    </Defects>
    <Optics><A/><B/><T><P nm="400">1e8</P><P nm="800">1e6</P></T></Optics>
    <MeshMin>2</MeshMin><MeshMax>20</MeshMax><Brad>2e-10</Brad>
  </Material>
</Device>
)";

std::vector<Layer> readLayers(const std::string& xml) {
  test::TempDir dir;
  std::vector<Layer> layers;
  EXPECT_TRUE(readDeviceFile(dir.write("cell.dev", xml), layers, console, diagnostics));
  return layers;
}

InputRecords records() {
  InputRecords r;
  r.layers = readLayers(kStack);
  r.ambient.temperature = 300.0;
  r.ambient.contacts.hasBarriers = true;
  r.ambient.contacts.barrierLeft = 0.1;
  r.ambient.contacts.barrierRight = 1.0;
  r.ambient.contacts.velocities = {1e7, 1e7, 1e7, 1e7};
  r.ambient.contacts.frontReflectance = 0.1;
  r.ambient.contacts.backReflectance = 0.8;
  r.ambient.voltages = {0.0, 0.1, 0.2};
  return r;
}

std::string shortest(double v) {
  char buffer[32];
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
  return std::string(buffer, end);
}

std::string entry(const TextValue& v) { return v.text + "|" + shortest(v.value); }

// Every value of the records under a name of this test's own, written out field by field,
// so that a key that writes into the wrong field, or into two, shows as a difference.
std::map<std::string, std::string> snapshot(const InputRecords& r) {
  std::map<std::string, std::string> s;
  for (std::size_t i = 0; i < r.layers.size(); ++i) {
    const Layer& l = r.layers[i];
    std::string L = "L";  // appended piece by piece: GCC 12 warns falsely on "L" + std::string&&
    L += std::to_string(i + 1) + ".";
    s[L + "name"] = l.name;
    const std::pair<const char*, const TextValue*> texts[] = {
        {"thickness", &l.thickness},
        {"epsR", &l.epsR},
        {"bandGap", &l.bandGap},
        {"affinity", &l.affinity},
        {"nc", &l.nc},
        {"nv", &l.nv},
        {"muN", &l.muN},
        {"muP", &l.muP},
        {"donorDensity", &l.donorDensity},
        {"acceptorDensity", &l.acceptorDensity},
        {"cbTailEnergy", &l.cbTailEnergy},
        {"cbTailDensity", &l.cbTailDensity},
        {"cbTailSigmaN", &l.cbTailSigmaN},
        {"cbTailSigmaP", &l.cbTailSigmaP},
        {"vbTailEnergy", &l.vbTailEnergy},
        {"vbTailDensity", &l.vbTailDensity},
        {"vbTailSigmaN", &l.vbTailSigmaN},
        {"vbTailSigmaP", &l.vbTailSigmaP},
        {"midgapSplit", &l.midgapSplit},
        {"midgapAcceptorDensity", &l.midgapAcceptorDensity},
        {"midgapAcceptorSigmaN", &l.midgapAcceptorSigmaN},
        {"midgapAcceptorSigmaP", &l.midgapAcceptorSigmaP},
        {"midgapDonorDensity", &l.midgapDonorDensity},
        {"midgapDonorSigmaN", &l.midgapDonorSigmaN},
        {"midgapDonorSigmaP", &l.midgapDonorSigmaP},
        {"meshMin", &l.meshMin},
        {"meshMax", &l.meshMax},
        {"radiativeCoefficient", &l.radiativeCoefficient}};
    for (const auto& [name, v] : texts) s[L + name] = entry(*v);
    s[L + "flags"] = std::to_string(l.hasTailStates) + std::to_string(l.hasMidgapStates);
    std::string optics;
    for (std::size_t k = 0; k < l.opticalWavelength.size(); ++k) {
      optics += shortest(l.opticalWavelength[k]) + ":" + shortest(l.opticalValue[k]) + " ";
    }
    s[L + "optics"] = optics;
    for (std::size_t k = 0; k < l.defects.size(); ++k) {
      const DefectSpec& d = l.defects[k];
      const std::string D = L + "D" + std::to_string(k + 1) + ".";
      s[D + "chargeType"] = std::to_string(d.chargeType);
      s[D + "distribution"] = std::to_string(d.distribution);
      s[D + "density"] = entry(d.density);
      s[D + "energyLevel"] = entry(d.energyLevel);
      s[D + "width"] = entry(d.width);
      s[D + "sigmaN"] = entry(d.sigmaN);
      s[D + "sigmaP"] = entry(d.sigmaP);
    }
  }
  const Ambient& a = r.ambient;
  const std::pair<const char*, double> numbers[] = {
      {"A.temperature", a.temperature},
      {"A.intensity", a.intensity},
      {"A.barrierLeft", a.contacts.barrierLeft},
      {"A.barrierRight", a.contacts.barrierRight},
      {"A.snLeft", a.contacts.velocities.snLeft},
      {"A.spLeft", a.contacts.velocities.spLeft},
      {"A.frontReflectance", a.contacts.frontReflectance},
      {"A.snRight", a.contacts.velocities.snRight},
      {"A.spRight", a.contacts.velocities.spRight},
      {"A.backReflectance", a.contacts.backReflectance},
      {"A.seriesResistance", a.seriesResistance},
      {"A.shuntResistance", a.shuntResistance},
      {"S.maxIterations", r.settings.limits.maxIterations},
      {"S.tolerance", r.settings.limits.tolerance},
      {"S.stepLimit", r.settings.limits.stepLimit},
      {"S.fieldScale", r.settings.limits.fieldScale},
      {"S.fieldEnhancementThreshold", r.settings.fieldEnhancementThreshold}};
  for (const auto& [name, v] : numbers) s[name] = shortest(v);
  s["A.flags"] = std::to_string(a.illuminated) + std::to_string(a.generationInput) +
                 std::to_string(a.computeQuantumEfficiency) +
                 std::to_string(a.contacts.hasBarriers);
  std::string voltages;
  for (double v : a.voltages) voltages += shortest(v) + " ";
  s["A.voltages"] = voltages;
  s["S.solverMode"] = std::to_string(r.settings.solverMode);
  return s;
}

// The names whose values differ between two snapshots.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> names;
  for (const auto& [name, value] : after) {
    if (before.at(name) != value) names.push_back(name);
  }
  return names;
}

struct KeyCase {
  const char* key;
  const char* value;
  const char* field;     // the snapshot name that must change, and only it
  std::string expected;  // its snapshot value afterwards
};

std::string text(const char* t, double v) { return std::string(t) + "|" + shortest(v); }

class EachKey : public ::testing::TestWithParam<KeyCase> {};

TEST_P(EachKey, ChangesExactlyItsValue) {
  const KeyCase& c = GetParam();
  InputRecords r = records();
  const auto before = snapshot(r);
  ASSERT_EQ(applyOverride(r, {c.key, c.value}), std::nullopt);
  const auto after = snapshot(r);
  EXPECT_EQ(changed(before, after), std::vector<std::string>{c.field});
  EXPECT_EQ(after.at(c.field), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layer, EachKey,
    ::testing::Values(KeyCase{"layer1.thickness", "0.08", "L1.thickness", text("0.08", 0.08)},
                      KeyCase{"layer2.epsR", "11", "L2.epsR", text("11", 11)},
                      KeyCase{"layer2.bandGap", "1.45", "L2.bandGap", text("1.45", 1.45)},
                      KeyCase{"layer1.affinity", "-0.1", "L1.affinity", text("-0.1", -0.1)},
                      KeyCase{"layer2.nc", "1e18", "L2.nc", text("1e18", 1e18)},
                      KeyCase{"layer2.nv", "2e19", "L2.nv", text("2e19", 2e19)},
                      KeyCase{"layer2.muN", "500", "L2.muN", text("500", 500)},
                      KeyCase{"layer2.muP", "60", "L2.muP", text("60", 60)},
                      KeyCase{"layer1.donors", "5e17", "L1.donorDensity", text("5e17", 5e17)},
                      KeyCase{"layer2.acceptors", "1e15", "L2.acceptorDensity", text("1e15", 1e15)},
                      KeyCase{"layer2.acceptorDensity", "0", "L2.acceptorDensity", text("0", 0)},
                      KeyCase{"layer2.meshMin", "3", "L2.meshMin", text("3", 3)},
                      KeyCase{"layer1.meshMax", "4", "L1.meshMax", text("4", 4)},
                      KeyCase{"layer2.radiative", "1e-10", "L2.radiativeCoefficient",
                              text("1e-10", 1e-10)},
                      KeyCase{"layer1.radiativeCoefficient", "3e-11", "L1.radiativeCoefficient",
                              text("3e-11", 3e-11)}));

INSTANTIATE_TEST_SUITE_P(
    DefectsTailsMidgap, EachKey,
    ::testing::Values(
        KeyCase{"layer2.defect1.density", "1e16", "L2.D1.density", text("1e16", 1e16)},
        KeyCase{"layer2.defect1.energy", "0.4", "L2.D1.energyLevel", text("0.4", 0.4)},
        KeyCase{"layer2.defect1.energyLevel", "0.3", "L2.D1.energyLevel", text("0.3", 0.3)},
        KeyCase{"layer2.defect1.width", "0", "L2.D1.width", text("0", 0)},
        KeyCase{"layer2.defect1.sigmaN", "0", "L2.D1.sigmaN", text("0", 0)},
        KeyCase{"layer2.defect1.sigmaP", "1e-13", "L2.D1.sigmaP", text("1e-13", 1e-13)},
        KeyCase{"layer2.defect1.chargeType", "0", "L2.D1.chargeType", "0"},
        KeyCase{"layer2.defect1.distribution", "1", "L2.D1.distribution", "1"},
        KeyCase{"layer2.cbTail.energy", "0.04", "L2.cbTailEnergy", text("0.04", 0.04)},
        KeyCase{"layer2.cbTail.density", "5e19", "L2.cbTailDensity", text("5e19", 5e19)},
        KeyCase{"layer2.cbTail.sigmaN", "2e-15", "L2.cbTailSigmaN", text("2e-15", 2e-15)},
        KeyCase{"layer2.cbTail.sigmaP", "0", "L2.cbTailSigmaP", text("0", 0)},
        KeyCase{"layer2.vbTail.energy", "0.06", "L2.vbTailEnergy", text("0.06", 0.06)},
        KeyCase{"layer2.vbTail.density", "1e20", "L2.vbTailDensity", text("1e20", 1e20)},
        KeyCase{"layer2.vbTail.sigmaN", "1e-16", "L2.vbTailSigmaN", text("1e-16", 1e-16)},
        KeyCase{"layer2.vbTailSigmaP", "1e-14", "L2.vbTailSigmaP", text("1e-14", 1e-14)},
        KeyCase{"layer2.midgap.split", "0.6", "L2.midgapSplit", text("0.6", 0.6)},
        KeyCase{"layer2.midgap.acceptorDensity", "1e14", "L2.midgapAcceptorDensity",
                text("1e14", 1e14)},
        KeyCase{"layer2.midgap.acceptorSigmaN", "1e-16", "L2.midgapAcceptorSigmaN",
                text("1e-16", 1e-16)},
        KeyCase{"layer2.midgap.acceptorSigmaP", "1e-14", "L2.midgapAcceptorSigmaP",
                text("1e-14", 1e-14)},
        KeyCase{"layer2.midgap.donorDensity", "3e14", "L2.midgapDonorDensity", text("3e14", 3e14)},
        KeyCase{"layer2.midgap.donorSigmaN", "1e-14", "L2.midgapDonorSigmaN", text("1e-14", 1e-14)},
        KeyCase{"layer2.midgapDonorSigmaP", "1e-18", "L2.midgapDonorSigmaP",
                text("1e-18", 1e-18)}));

INSTANTIATE_TEST_SUITE_P(
    AmbientSettings, EachKey,
    ::testing::Values(
        KeyCase{"ambient.temperature", "320", "A.temperature", "320"},
        KeyCase{"ambient.intensity", "0.001", "A.intensity", "0.001"},
        KeyCase{"Ambient.Intensity", "12.5", "A.intensity", "12.5"},
        KeyCase{"ambient.frontSn", "1e3", "A.snLeft", "1000"},
        KeyCase{"ambient.snLeft", "2e3", "A.snLeft", "2000"},
        KeyCase{"ambient.frontSp", "10", "A.spLeft", "10"},
        KeyCase{"ambient.frontReflectance", "0.05", "A.frontReflectance", "0.05"},
        KeyCase{"ambient.backSn", "0", "A.snRight", "0"},
        KeyCase{"ambient.backSp", "1e5", "A.spRight", "1e+05"},
        KeyCase{"ambient.backReflectance", "1", "A.backReflectance", "1"},
        KeyCase{"ambient.frontBarrier", "0.2", "A.barrierLeft", "0.2"},
        KeyCase{"ambient.backBarrier", "1.2", "A.barrierRight", "1.2"},
        KeyCase{"ambient.seriesResistance", "2.5", "A.seriesResistance", "2.5"},
        KeyCase{"ambient.shuntResistance", "1e3", "A.shuntResistance", "1000"},
        KeyCase{"ambient.voltages", "0:0.02:0.06", "A.voltages", "0 0.02 0.04 0.06 "},
        KeyCase{"ambient.voltages", "0,-0.5", "A.voltages", "0 -0.5 "},
        KeyCase{"settings.solverMode", "1", "S.solverMode", "1"},
        KeyCase{"settings.maxIterations", "50", "S.maxIterations", "50"},
        KeyCase{"settings.tolerance", "1e-8", "S.tolerance", "1e-08"},
        KeyCase{"settings.stepLimit", "0.05", "S.stepLimit", "0.05"},
        KeyCase{"settings.fieldScale", "-1e5", "S.fieldScale", "-1e+05"},
        KeyCase{"settings.fieldEnhancementThreshold", "0", "S.fieldEnhancementThreshold", "0"},
        // Field names and the reserved words in any letter case; white space around the value.
        KeyCase{"LAYER2.Acceptors", " 3e15 ", "L2.acceptorDensity", text("3e15", 3e15)},
        KeyCase{"Settings.TOLERANCE", "1e-7", "S.tolerance", "1e-07"}));

TEST(Overrides, KeysByNameAndByIndexChangeTheSameValue) {
  const std::pair<const char*, const char*> pairs[] = {
      {"absorber.acceptors", "layer2.acceptors"},
      {"window.thickness", "layer1.thickness"},
      {"absorber.defect1.density", "layer2.defect1.density"},
      {"absorber.midgap.split", "layer2.midgap.split"}};
  for (const auto& [byName, byIndex] : pairs) {
    InputRecords a = records(), b = records();
    const auto before = snapshot(a);
    ASSERT_EQ(applyOverride(a, {byName, "0.125"}), std::nullopt) << byName;
    ASSERT_EQ(applyOverride(b, {byIndex, "0.125"}), std::nullopt) << byIndex;
    EXPECT_EQ(snapshot(a), snapshot(b)) << byName;
    EXPECT_EQ(changed(before, snapshot(a)).size(), 1u) << byName;
  }
}

TEST(Overrides, AreAppliedInOrderSoTheLastOfOneKeyWins) {
  InputRecords r = records();
  ASSERT_TRUE(applyOverrides(r, {{"layer2.acceptors", "1e15"}, {"absorber.acceptors", "7e16"}},
                             diagnostics));
  EXPECT_EQ(r.layers[1].acceptorDensity.text, "7e16");
  EXPECT_EQ(r.layers[1].acceptorDensity.value, 7e16);
}

// The word none (any letter case) takes a shunt given earlier away again: an infinite resistance.
TEST(Overrides, NoneRemovesTheShunt) {
  InputRecords r = records();
  ASSERT_TRUE(applyOverrides(r, {{"ambient.shuntResistance", "500"}}, diagnostics));
  EXPECT_EQ(r.ambient.shuntResistance, 500.0);
  ASSERT_TRUE(applyOverrides(r, {{"ambient.shuntResistance", "None"}}, diagnostics));
  EXPECT_EQ(r.ambient.shuntResistance, kNoShunt);
}

// The device built from overridden records carries the new values, node by node, and the
// old ones elsewhere: the solvers cannot tell an override from an edited file.
TEST(Overrides, TheDeviceIsBuiltFromTheOverriddenValues) {
  InputRecords r = records();
  ASSERT_TRUE(applyOverrides(
      r, {{"absorber.acceptors", "3e16"}, {"layer1.thickness", "0.1"}, {"layer2.epsR", "12"}},
      diagnostics));
  const Device d = buildDevice(r.layers, 0.025852);
  const int windowEnd = d.layerEnd[0];  // last node of the window before the boundary node
  EXPECT_NEAR(d.x[windowEnd + 1], 0.1e-4, 1e-12);  // the boundary, in cm
  EXPECT_NEAR(d.x.back(), 2.1e-4, 1e-12);
  for (int i = 0; i < d.nodeCount; ++i) {
    const bool absorber = i > windowEnd;
    EXPECT_EQ(d.acceptorDensity[i], absorber ? 3e16 : 0.0) << i;
    EXPECT_EQ(d.epsR[i], absorber ? 12.0 : 9.0) << i;
    EXPECT_EQ(d.donorDensity[i], absorber ? 0.0 : 1e18) << i;
  }
}

struct ErrorCase {
  const char* name;
  const char* key;
  const char* value;
  const char* problem;  // part of the expected problem text
};

class RefusedOverride : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(RefusedOverride, IsAProblemNamingWhyAndChangesNothing) {
  const ErrorCase& c = GetParam();
  InputRecords r = records();
  r.ambient.contacts.hasBarriers = c.name != std::string("BarrierWithoutBarrierFlag");
  r.ambient.illuminated = c.name == std::string("FallingVoltagesOfALightRun");
  const auto before = snapshot(r);
  const auto problem = applyOverride(r, {c.key, c.value});
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find(c.problem), std::string::npos) << *problem;
  EXPECT_EQ(snapshot(r), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedOverride,
    ::testing::Values(
        ErrorCase{"UnknownLayerField", "layer2.acceptor", "1", "unknown key \"layer2.acceptor\""},
        ErrorCase{"UnknownFirstWord", "absorbr.thickness", "1",
                  "\"absorbr\" is neither ambient, settings, layer<N> nor the name of a layer"},
        ErrorCase{"NoField", "thickness", "1", "unknown key \"thickness\""},
        ErrorCase{"UnknownAmbientItem", "ambient.temp", "300", "unknown key \"ambient.temp\""},
        ErrorCase{"UnknownSetting", "settings.iterations", "5", "unknown key"},
        ErrorCase{"UnknownDefectField", "layer2.defect1.level", "0.1", "unknown key"},
        ErrorCase{"LayerIndexTooLarge", "layer3.thickness", "1",
                  "the layer index 3 is out of range; the device has 2 layer(s)"},
        ErrorCase{"LayerIndexZero", "layer0.thickness", "1", "the layer index 0 is out of range"},
        ErrorCase{"HugeLayerIndex", "layer99999999999999999999999.thickness", "1",
                  "is out of range"},
        ErrorCase{"DefectIndexTooLarge", "layer2.defect2.density", "1",
                  "the defect index 2 is out of range; layer 2 (absorber) has 1 defect(s)"},
        ErrorCase{"DefectOfALayerWithout", "window.defect1.density", "1",
                  "layer 1 (window) has 0 defect(s)"},
        ErrorCase{"TailOfALayerWithout", "layer1.cbTail.energy", "0.03",
                  "layer 1 (window) has no band-tail and midgap states"},
        ErrorCase{"BarrierWithoutBarrierFlag", "ambient.frontBarrier", "0.1",
                  "gives no contact barriers"},
        ErrorCase{"Word", "layer2.thickness", "thick", "\"thick\" is not a number"},
        ErrorCase{"UnitAfterNumber", "layer2.acceptors", "1e15cm-3",
                  "\"1e15cm-3\" is not a number"},
        ErrorCase{"WordForAmbient", "ambient.temperature", "warm", "\"warm\" is not a number"},
        ErrorCase{"NegativeThickness", "layer2.thickness", "-1",
                  "layer 2 (absorber): thickness in µm must be positive (it reads \"-1\")"},
        ErrorCase{"NegativeDoping", "layer2.acceptors", "-1e15",
                  "acceptorDensity must not be negative (it reads \"-1e15\")"},
        ErrorCase{"ZeroMobility", "layer1.muN", "0", "muN must be positive"},
        ErrorCase{"InfiniteAffinity", "layer1.affinity", "inf", "affinity is not a finite number"},
        ErrorCase{"NegativeDefectWidth", "layer2.defect1.width", "-0.1",
                  "layer 2 (absorber), defect 1: width must not be negative"},
        ErrorCase{"NegativeTailDensity", "layer2.vbTail.density", "-1",
                  "vbTailDensity must not be negative"},
        ErrorCase{"FractionalChargeType", "layer2.defect1.chargeType", "0.5",
                  "\"0.5\" is not a whole number"},
        ErrorCase{"NotANumberTemperature", "ambient.temperature", "nan",
                  "\"nan\" is not a finite number"},
        ErrorCase{"ZeroTemperature", "ambient.temperature", "0",
                  "the temperature must be positive"},
        ErrorCase{"ZeroIntensity", "ambient.intensity", "0",
                  "the light intensity 0 is not positive (it multiplies the photon flux or the "
                  "generation rates of the illumination file; 1 keeps them as the file gives)"},
        ErrorCase{"NegativeIntensity", "ambient.intensity", "-0.5",
                  "the light intensity -0.5 is not positive"},
        ErrorCase{"InfiniteIntensity", "ambient.intensity", "inf",
                  "\"inf\" is not a finite number"},
        ErrorCase{"NotANumberIntensity", "ambient.intensity", "nan",
                  "\"nan\" is not a finite number"},
        ErrorCase{"WordForIntensity", "ambient.intensity", "bright", "\"bright\" is not a number"},
        ErrorCase{"NegativeSeriesResistance", "ambient.seriesResistance", "-0.1",
                  "the series resistance -0.1 ohm cm2 is not a finite number of 0 or more"},
        ErrorCase{"NoneForSeriesResistance", "ambient.seriesResistance", "none",
                  "\"none\" is not a number"},
        ErrorCase{"ZeroShuntResistance", "ambient.shuntResistance", "0",
                  "the shunt resistance 0 ohm cm2 is not above 0 (none: no shunt)"},
        ErrorCase{"InfiniteShuntResistance", "ambient.shuntResistance", "inf",
                  "\"inf\" is not a finite number"},
        ErrorCase{"NegativeVelocity", "ambient.backSp", "-1",
                  "the back hole surface recombination velocity -1 cm/s is negative"},
        ErrorCase{"ReflectanceAboveOne", "ambient.frontReflectance", "1.5",
                  "the front reflectance 1.5 lies outside 0 to 1"},
        ErrorCase{"ZeroStepRange", "ambient.voltages", "0:0:1", "must not be 0"},
        ErrorCase{"FallingVoltagesOfALightRun", "ambient.voltages", "0.2,0.1",
                  "the voltage 0.1 V does not rise above the 0.2 V before it"},
        ErrorCase{"ZeroIterations", "settings.maxIterations", "0",
                  "the settings value maxIterations 0 is outside the allowed range"},
        ErrorCase{"ZeroTolerance", "settings.tolerance", "0", "tolerance 0 is outside"},
        ErrorCase{"ZeroFieldScale", "settings.fieldScale", "0", "fieldScale 0 is not allowed"},
        ErrorCase{"NegativeFieldEnhancementThreshold", "settings.fieldEnhancementThreshold", "-5e5",
                  "fieldEnhancementThreshold -500000 is outside the allowed range"},
        ErrorCase{"FractionalSolverMode", "settings.solverMode", "1.5", "not a whole number"}),
    [](const ::testing::TestParamInfo<ErrorCase>& info) { return std::string(info.param.name); });

TEST(Overrides, ALayerNameCarriedByTwoLayersIsAmbiguous) {
  std::string xml = kStack;
  xml.replace(xml.find("\"window\""), 8, "\"absorber\"");
  InputRecords r = records();
  r.layers = readLayers(xml);
  const auto problem = applyOverride(r, {"absorber.thickness", "1"});
  ASSERT_TRUE(problem.has_value());
  EXPECT_NE(problem->find("the layer name \"absorber\" is ambiguous: 2 layers carry it; use layer1 "
                          "or layer2"),
            std::string::npos)
      << *problem;
  EXPECT_EQ(applyOverride(r, {"layer2.thickness", "1"}), std::nullopt);
}

// A name that reads as another kind of key cannot name a layer; its index still can.
TEST(Overrides, ALayerNamedLikeAnotherKeyIsReachedByItsIndexOnly) {
  std::string xml = kStack;
  xml.replace(xml.find("\"window\""), 8, "\"layer2\"");
  InputRecords r = records();
  r.layers = readLayers(xml);
  ASSERT_EQ(applyOverride(r, {"layer2.thickness", "3"}), std::nullopt);
  EXPECT_EQ(r.layers[1].thickness.text, "3");
  EXPECT_EQ(r.layers[0].thickness.text, "0.05");
}

// Both cross-sections of a group may pass through zero one at a time; only the final records
// must give every group a capture cross-section.
TEST(Overrides, CaptureCrossSectionsAreCheckedOnceAllOverridesAreIn) {
  InputRecords r = records();
  EXPECT_TRUE(applyOverrides(r,
                             {{"layer2.defect1.sigmaN", "0"},
                              {"layer2.defect1.sigmaP", "0"},
                              {"layer2.defect1.sigmaN", "1e-15"}},
                             diagnostics));
  const std::pair<const char*, const char*> groups[][2] = {
      {{"layer2.defect1.sigmaN", "0"}, {"layer2.defect1.sigmaP", "0"}},
      {{"layer2.cbTail.sigmaN", "0"}, {"layer2.cbTail.sigmaP", "0"}},
      {{"layer2.midgap.donorSigmaN", "0"}, {"layer2.midgap.donorSigmaP", "0"}}};
  const char* places[] = {
      "layer 2 (absorber), defect 1: ", "layer 2 (absorber), conduction-band tail: ",
      "layer 2 (absorber), midgap donor-like states: "};
  for (std::size_t g = 0; g < 3; ++g) {
    InputRecords both = records();
    for (const auto& [key, value] : groups[g])
      ASSERT_EQ(applyOverride(both, {key, value}), std::nullopt);
    const auto problem = recordsProblem(both);
    ASSERT_TRUE(problem.has_value()) << places[g];
    EXPECT_EQ(*problem, std::string(places[g]) + kNoCaptureText);
    InputRecords viaList = records();
    EXPECT_FALSE(applyOverrides(
        viaList,
        {{groups[g][0].first, groups[g][0].second}, {groups[g][1].first, groups[g][1].second}},
        diagnostics));
  }
}

TEST(Overrides, ArgumentsSplitAtTheFirstEqualsSign) {
  const auto o = parseOverride("layer2.thickness= 2.5 ");
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->key, "layer2.thickness");
  EXPECT_EQ(o->value, "2.5");
  EXPECT_EQ(parseOverride("a=b=c")->value, "b=c");
  for (const char* bad : {"layer2.thickness", "=1", "layer2.thickness=", "layer2.thickness= ",
                          " layer2.thickness=1", "layer2.thickness =1", "\tlayer2.thickness=1"}) {
    EXPECT_FALSE(parseOverride(bad).has_value()) << bad;
  }
}

// Every listed key is accepted with its current value, and leaves the records as they were:
// the list and the keys cannot drift apart.
TEST(Overrides, EveryListedKeyIsAcceptedWithItsListedValue) {
  const InputRecords original = records();
  const std::vector<KeyEntry> keys = listKeys(original.layers);
  EXPECT_EQ(keys.size(), 18u + 40u + 13u + 7u);  // window, absorber, ambient, settings
  for (const KeyEntry& k : keys) {
    if (k.value.empty()) continue;
    InputRecords r = original;
    ASSERT_EQ(applyOverride(r, {k.key, k.value}), std::nullopt) << k.key;
    EXPECT_EQ(snapshot(r), snapshot(original)) << k.key;
  }
}

}  // namespace
}  // namespace pvstack

namespace pvstack {
namespace {

// A tolerance of 1 or more is kept with a warning, once: a settings file's own tolerance has
// been warned about by its reader.
TEST(Overrides, ATolerancePutAtOneOrMoreIsWarnedAboutOnce) {
  InputRecords r = records();
  HeldDiagnostics first;
  EXPECT_TRUE(applyOverrides(r, {{"settings.tolerance", "2"}}, first.diagnostics()));
  EXPECT_NE(first.text().find(
                "pvstack: warning: --set: tolerance 2 (1 or more) accepts every start guess"),
            std::string::npos);
  HeldDiagnostics second;
  EXPECT_TRUE(applyOverrides(r, {{"layer2.acceptors", "1e15"}}, second.diagnostics()));
  EXPECT_EQ(second.text(), "");
}

}  // namespace
}  // namespace pvstack
