// SPDX-License-Identifier: MIT
// The device file written back with changed values: every value of every example device is
// changed to a value of its own, written, read back and compared, so that a value written into
// the wrong element shows; what the records do not hold (comments, tables) stays.
#include "io/device_file_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "io/console.h"
#include "io/device_file.h"
#include "io/layer_fields.h"
#include "test_files.h"

namespace {
// The solvers' and readers' console texts go to standard output, their reports to standard
// error, as in a run.
pvstack::Console console(std::cout);
pvstack::Diagnostics diagnostics(std::cerr);
}  // namespace

namespace pvstack {
namespace {

// Every value text of the layers with a name saying where it is, in a fixed order.
std::vector<std::pair<std::string, TextValue*>> valuesOf(std::vector<Layer>& layers) {
  std::vector<std::pair<std::string, TextValue*>> all;
  auto add = [&](const std::string& where, auto& record, const auto& fields) {
    for (const auto& f : fields) all.emplace_back(where + std::string(f.name), &(record.*f.member));
  };
  for (std::size_t i = 0; i < layers.size(); ++i) {
    Layer& l = layers[i];
    const std::string where = "layer " + std::to_string(i + 1) + " ";
    all.emplace_back(where + "thickness", &l.thickness);
    add(where, l, kBasicValueFields);
    for (DefectSpec& d : l.defects) add(where + "defect ", d, kDefectValueFields);
    if (l.hasTailStates) {
      add(where, l, kConductionTailFields);
      add(where, l, kValenceTailFields);
    }
    if (l.hasMidgapStates) add(where, l, kMidgapFields);
    all.emplace_back(where + "meshMin", &l.meshMin);
    all.emplace_back(where + "meshMax", &l.meshMax);
    if (!l.radiativeCoefficient.text.empty())
      all.emplace_back(where + "radiative", &l.radiativeCoefficient);
  }
  return all;
}

class DeviceFileWriter : public ::testing::TestWithParam<const char*> {};

TEST_P(DeviceFileWriter, PutsEveryChangedValueBackInItsPlace) {
  const std::string source =
      std::string(PVSTACK_SOURCE_DIR) + "/examples/" + GetParam() + "/cell.dev";
  std::vector<Layer> layers;
  ASSERT_TRUE(readDeviceFile(source, layers, console, diagnostics));
  // A value of its own for every place: the old value scaled by a factor that differs from
  // place to place, or the place number for a zero.
  auto places = valuesOf(layers);
  for (std::size_t k = 0; k < places.size(); ++k) {
    const double old = places[k].second->value;
    const double changed = old != 0.0 ? old * (1.0 + 1e-3 * static_cast<double>(k + 1))
                                      : 1e-3 * static_cast<double>(k + 1);
    std::ostringstream text;
    text.precision(17);
    text << changed;
    *places[k].second = makeTextValue(text.str());
  }
  for (Layer& l : layers) {
    for (DefectSpec& d : l.defects) {
      d.chargeType = 1 - d.chargeType;
      d.distribution = (d.distribution + 1) % 3;
    }
  }
  test::TempDir dir;
  const std::string written = (dir.path() / "written.dev").string();
  std::string problem;
  ASSERT_TRUE(writeDeviceFileWithValues(source, layers, written, problem)) << problem;
  std::vector<Layer> back;
  ASSERT_TRUE(readDeviceFile(written, back, console, diagnostics));
  ASSERT_EQ(back.size(), layers.size());
  const auto expected = valuesOf(layers);
  const auto read = valuesOf(back);
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t k = 0; k < read.size(); ++k) {
    EXPECT_EQ(read[k].second->text, expected[k].second->text) << expected[k].first;
  }
  for (std::size_t i = 0; i < layers.size(); ++i) {
    EXPECT_EQ(back[i].name, layers[i].name);
    EXPECT_EQ(back[i].opticalValue, layers[i].opticalValue);
    for (std::size_t k = 0; k < layers[i].defects.size(); ++k) {
      EXPECT_EQ(back[i].defects[k].chargeType, layers[i].defects[k].chargeType);
      EXPECT_EQ(back[i].defects[k].distribution, layers[i].defects[k].distribution);
    }
  }
  std::ifstream in(written);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_NE(text.str().find("<!--"), std::string::npos) << "the comments are kept";
}

// Temperature parameters set on a layer whose file has none (as --set does) are written into
// a temperature element of their own, and one already there keeps its place.
TEST(DeviceFileWriterTemperature, WritesTheParametersALayerGivesAndReadsThemBack) {
  const std::string source = std::string(PVSTACK_SOURCE_DIR) + "/examples/silicon/cell.dev";
  std::vector<Layer> layers;
  ASSERT_TRUE(readDeviceFile(source, layers, console, diagnostics));
  test::TempDir dir;
  const std::string once = (dir.path() / "once.dev").string();
  const std::string twice = (dir.path() / "twice.dev").string();
  layers[1].varshniAlpha = makeTextValue("4.73e-4");
  layers[1].varshniBeta = makeTextValue("636");
  layers[1].gammaN = makeTextValue("2.42");
  std::string problem;
  ASSERT_TRUE(writeDeviceFileWithValues(source, layers, once, problem)) << problem;
  layers[1].gammaN = makeTextValue("2.5");
  layers[1].gammaP = makeTextValue("2.2");
  ASSERT_TRUE(writeDeviceFileWithValues(once, layers, twice, problem)) << problem;
  std::vector<Layer> back;
  ASSERT_TRUE(readDeviceFile(twice, back, console, diagnostics));
  for (std::size_t i = 0; i < layers.size(); ++i) {
    for (const LayerField& f : kTemperatureFields) {
      EXPECT_EQ((back[i].*f.member).text, (layers[i].*f.member).text) << i << " " << f.name;
    }
    EXPECT_EQ(back[i].radiativeCoefficient.text, layers[i].radiativeCoefficient.text);
  }
}

INSTANTIATE_TEST_SUITE_P(Examples, DeviceFileWriter,
                         ::testing::Values("asi", "cdte", "cigs", "silicon"),
                         [](const auto& info) { return std::string(info.param); });

TEST(DeviceFileWriterProblems, AMissingSourceIsNamed) {
  test::TempDir dir;
  std::string problem;
  EXPECT_FALSE(writeDeviceFileWithValues("/nonexistent/cell.dev", {},
                                         (dir.path() / "out.dev").string(), problem));
  EXPECT_EQ(problem, "/nonexistent/cell.dev: cannot be read as a device file");
}

}  // namespace
}  // namespace pvstack
