// SPDX-License-Identifier: MIT
// Photocurrent of cells whose every absorbed photon must come out, and mesh convergence across
// layer boundaries: the generation and recombination of every box, the contacts' half boxes and
// the two half boxes of a layer boundary node included, each in its own layer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "run_pvstack.h"

namespace pvstack {
namespace {

using testing::readText;
using testing::runPvstack;
using testing::ScratchDir;

// q times the photon flux that the 1.5 um absorber (5e7 1/m below 774.9 nm, transparent above)
// takes from the AM1.5G table: the sum over the table's points of P lambda/(h c) (1 - e^(-alpha
// 1.5 um)), the front reflectance 0.
constexpr double kAbsorbedPhotocurrentMaPerCm2 = 25.4376;
// The expected value is given to six digits; the sweep and the solve add less than 1e-6.
constexpr double kCollectedRel = 2e-5;

std::filesystem::path fixture() {
  return std::filesystem::path(PVSTACK_SOURCE_DIR) / "tests" / "app" / "data" / "boundary-boxes";
}

double figure(const std::filesystem::path& folder, const char* name) {
  const auto summary = nlohmann::json::parse(readText(folder / "summary.json"));
  return summary.at("figures_of_merit").at(name).get<double>();
}

struct CollectionCase {
  const char* name;
  std::vector<std::string> args;  // before collect.amb's device argument
  const char* device;
};

class FullCollection : public ::testing::TestWithParam<CollectionCase> {};

// No recombination at all, contacts that pass only electrons at the front and only holes at the
// back: Jsc is the absorbed photon flux whatever the first mesh step (the contact's half box
// generates too) and whatever lies in front (a transparent window's half box of the boundary
// node generates nothing), in both solver modes.
TEST_P(FullCollection, ShortCircuitCurrentIsTheAbsorbedPhotonFlux) {
  const CollectionCase& c = GetParam();
  ScratchDir dir(std::string("boxes-") + c.name);
  for (const auto& f : std::filesystem::directory_iterator(fixture())) {
    std::filesystem::copy(f.path(), dir.path() / f.path().filename());
  }
  std::vector<std::string> args{"-q", "-o", "out"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  args.push_back("collect.amb");
  args.push_back(c.device);
  const testing::RunResult r = runPvstack(dir.path(), args);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const double jsc = figure(dir.path() / "out", "Jsc_mA_per_cm2");
  EXPECT_NEAR(jsc, kAbsorbedPhotocurrentMaPerCm2, kCollectedRel * kAbsorbedPhotocurrentMaPerCm2);
}

INSTANTIATE_TEST_SUITE_P(
    BoxIntegrals, FullCollection,
    ::testing::Values(
        CollectionCase{"FirstStep1p5nm", {}, "absorber.dev"},
        CollectionCase{"FirstStep0p75nm", {"--set", "absorber.meshMin=0.75"}, "absorber.dev"},
        CollectionCase{"FirstStep0p375nm", {"--set", "absorber.meshMin=0.375"}, "absorber.dev"},
        CollectionCase{"Mode1FirstStep1p5nm", {"--set", "settings.solverMode=1"}, "absorber.dev"},
        CollectionCase{"Mode1FirstStep0p375nm",
                       {"--set", "settings.solverMode=1", "--set", "absorber.meshMin=0.375"},
                       "absorber.dev"},
        CollectionCase{"TransparentWindow", {}, "window.dev"},
        CollectionCase{"Mode1TransparentWindow", {"--set", "settings.solverMode=1"}, "window.dev"}),
    [](const auto& info) { return std::string(info.param.name); });

// A heterojunction with recombination in both layers, a band offset, different permittivities
// and mobilities: Jsc and Pmax on meshes h, h/2, h/4 converge at second order (the ratio of
// successive differences near 4), which a box or an interval taking the other layer's values at
// the boundary would spoil (first order, ratio 2).
TEST(BoxIntegrals, HeterojunctionConvergesAtSecondOrderWithTheMesh) {
  ScratchDir dir("boxes-order");
  std::filesystem::copy(fixture() / "am15g.spe", dir.path() / "am15g.spe");
  std::filesystem::copy(fixture() / "collect.amb", dir.path() / "collect.amb");
  const std::string window = readText(fixture() / "window.dev");
  auto device = [&](double scale) {
    std::string text = window;
    // A recombining, absorbing window with another permittivity, gap and mobility, and a
    // recombining absorber.
    auto replace = [&](const std::string& from, const std::string& to) {
      const std::size_t at = text.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      text.replace(at, from.size(), to);
    };
    replace("<EpsR>10</EpsR><BandGap>1.6</BandGap><Affinity>4.0</Affinity>",
            "<EpsR>6</EpsR><BandGap>1.9</BandGap><Affinity>3.8</Affinity>");
    replace("<MuN>500</MuN><MuP>500</MuP><Donors>0</Donors>",
            "<MuN>20</MuN><MuP>5</MuP><Donors>1e17</Donors>");
    replace("<Point wavelength=\"250\">0</Point><Point wavelength=\"774.8894\">0</Point>",
            "<Point wavelength=\"250\">2e7</Point><Point wavelength=\"652\">2e7</Point>"
            "<Point wavelength=\"653\">0</Point><Point wavelength=\"774.8894\">0</Point>");
    for (int k = 0; k < 2; ++k) {
      replace("<Defects count=\"0\"><States tails=\"0\"/></Defects>",
              "<Defects count=\"1\"><D><T>0</T><Dist>0</Dist><N>1e15</N><E>0.8</E><W>0</W>"
              "<Sn>1e-14</Sn><Sp>1e-14</Sp></D><States tails=\"0\"/></Defects>");
    }
    replace(
        "<Acceptors>0</Acceptors></Basic>\n    <Defects count=\"1\"><D><T>0</T><Dist>0</Dist>"
        "<N>1e15</N><E>0.8</E>",
        "<Acceptors>3e16</Acceptors></Basic>\n    <Defects count=\"1\"><D><T>0</T><Dist>0</Dist>"
        "<N>1e15</N><E>0.8</E>");
    std::ofstream(dir.path() / ("cell" + std::to_string(static_cast<int>(scale)) + ".dev")) << text;
  };
  std::vector<double> jsc, pmax;
  for (double scale : {1.0, 2.0, 4.0}) {
    device(scale);
    const std::string name = "cell" + std::to_string(static_cast<int>(scale)) + ".dev";
    const std::string out = "out" + std::to_string(static_cast<int>(scale));
    const std::string min = std::to_string(1.5 / scale);
    const testing::RunResult r = runPvstack(
        dir.path(),
        {"-q", "-o", out, "--set", "window.meshMin=" + min, "--set",
         "window.meshMax=" + std::to_string(10 / scale), "--set", "absorber.meshMin=" + min,
         "--set", "absorber.meshMax=" + std::to_string(25 / scale), "collect.amb", name});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    jsc.push_back(figure(dir.path() / out, "Jsc_mA_per_cm2"));
    pmax.push_back(figure(dir.path() / out, "Pmax_mW_per_cm2"));
  }
  for (const auto* f : {&jsc, &pmax}) {
    const double ratio = ((*f)[0] - (*f)[1]) / ((*f)[1] - (*f)[2]);
    EXPECT_GT(ratio, 3.4) << (f == &jsc ? "Jsc " : "Pmax ") << (*f)[0] << " " << (*f)[1] << " "
                          << (*f)[2];
    // The half boxes' centres leave a third-order term that is still large on the coarsest mesh
    // (ratios near 5.2 for h..h/4, 4.7 for h/2..h/8).
    EXPECT_LT(ratio, 5.6);
  }
}

}  // namespace
}  // namespace pvstack
