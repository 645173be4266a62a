// SPDX-License-Identifier: MIT
#include "io/device_file.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "comma_locale.h"
#include "test_files.h"

namespace pvstack {
namespace {

constexpr double kTightRel = 1e-15;

// A two-layer stack that uses every part of the layout: an XML declaration, comments
// between layers, between values and inside the optical table, free tag names, a fractional
// defect count, units after values, and a third element after the announced two layers
// that is neither a "Material" nor complete (it must not be read).
const char* const kTwoLayerStack = R"(<?xml version="1.0" encoding="UTF-8"?>
<!-- window and absorber -->
<Stack layers="2" name="cell">
  <!-- front layer -->
  <Material name="window" thickness="0.05um">
    <Basic>
      <epsR>9</epsR>
      <!-- a comment between two values -->
      <gap>2.4eV</gap>
      <chi> 4.2</chi>
      <Nc>2.2e18</Nc>
      <Nv>1.8e19</Nv>
      <mun>100</mun>
      <mup>25</mup>
      <Nd>1e18</Nd>
      <Na>0</Na>
    </Basic>
    <Defects count="2.9">
      <Level><q>1</q><dist>0</dist><N>1e16</N><E>1.2</E><w>0.1</w><sn>1e-13</sn><sp>1e-15</sp></Level>
      <!-- second defect -->
      <Gauss><q>0.7</q><dist>2</dist><N>5e15</N><E>0.6</E><w>0.05</w><sn>0</sn><sp>1e-14</sp></Gauss>
      <States flag="1">
        <CB><E>0.03</E><N>1e20</N><sn>1e-15</sn><sp>1e-17</sp></CB>
        <VB><E>0.05</E><N>2e20</N><sn>1e-17</sn><sp>1e-15</sp></VB>
        <Mid on="1"><s>0.5</s><a>1e13</a><b>2e-16</b><c>3e-13</c><d>4e13</d><e>5e-13</e><f>6e-16</f></Mid>
      </States>
    </Defects>
    <Optics>
      <Label>CdS</Label>
      <Source>ellipsometry</Source>
      <Table>
        <P nm="400">1e7</P>
        <!-- a comment inside the table -->
        <P nm="500.5">2.5e6 1/m</P>
      </Table>
    </Optics>
    <MeshMin>1</MeshMin>
    <MeshMax>5</MeshMax>
    <Brad>1e-10</Brad>
  </Material>
  <!-- back layer -->
  <Material name="absorber" thickness="2">
    <Values><a>13.6</a><b>1.12</b><c>4.05</c><d>2.8e19</d><e>1.04e19</e><f>1400</f><g>450</g><h>0</h><i>1e16</i></Values>
    <Defects count="0">
      <States flag="1">
        <CB><E>0.02</E><N>1e19</N><sn>1e-16</sn><sp>1e-18</sp></CB>
        <VB><E>0.04</E><N>1e19</N><sn>1e-18</sn><sp>1e-16</sp></VB>
        <Mid on="0"><s>0.1</s><a>9</a><b>9</b><c>9</c><d>9</d><e>9</e><f>9</f></Mid>
      </States>
    </Defects>
    <Optics><x/><y/><Table><P nm="1100">10</P></Table></Optics>
    <MeshMin>2</MeshMin>
    <MeshMax>20</MeshMax>
  </Material>
  <Junk/>
</Stack>
)";

class DeviceFile : public testing::Test {
 protected:
  bool read(const std::string& xml, std::vector<Layer>& layers) {
    path_ = dir_.write("cell.dev", xml);
    return readPath(path_, layers);
  }

  bool readPath(const std::string& path, std::vector<Layer>& layers) {
    HeldConsole console;
    HeldDiagnostics diagnostics;
    const bool ok = readDeviceFile(path, layers, console.console(), diagnostics.diagnostics());
    out_ = console.text();
    err_ = diagnostics.text();
    return ok;
  }

  test::TempDir dir_;
  std::string path_;
  std::string out_;
  std::string err_;
};

void expectText(const TextValue& v, const std::string& text, double value) {
  EXPECT_EQ(v.text, text);
  EXPECT_DOUBLE_EQ(v.value, value) << "text \"" << v.text << '"';
}

TEST_F(DeviceFile, ReadsLayersByPositionWhateverTheTagsAndComments) {
  std::vector<Layer> layers(3);  // the list is cleared first
  ASSERT_TRUE(read(kTwoLayerStack, layers)) << err_;
  EXPECT_EQ(out_, "");
  // The values written with a unit keep their number; each unit is named in a warning.
  const std::string warning = "pvstack: warning: " + path_ + ": layer 1";
  EXPECT_EQ(err_, warning +
                      ": element <Material>, attribute 2 (thickness in µm): the text "
                      "\"0.05um\" is read as 0.05; \"um\" is ignored\n" +
                      warning +
                      ", basic values: element 2 <gap> (bandGap): the text \"2.4eV\" is "
                      "read as 2.4; \"eV\" is ignored\n" +
                      warning +
                      ", optics element, table entry 2: element <P> (absorption "
                      "coefficient in 1/m): the text \"2.5e6 1/m\" is read as 2.5e+06; "
                      "\"1/m\" is ignored\n");
  ASSERT_EQ(layers.size(), 2u);

  const Layer& w = layers[0];
  EXPECT_EQ(w.name, "window");  // attribute 1, whatever it is called
  EXPECT_EQ(layers[1].name, "absorber");
  expectText(w.thickness, "0.05um", 0.05);
  expectText(w.epsR, "9", 9.0);
  expectText(w.bandGap, "2.4eV", 2.4);
  expectText(w.affinity, " 4.2", 4.2);
  expectText(w.nc, "2.2e18", 2.2e18);
  expectText(w.nv, "1.8e19", 1.8e19);
  expectText(w.muN, "100", 100.0);
  expectText(w.muP, "25", 25.0);
  expectText(w.donorDensity, "1e18", 1e18);
  expectText(w.acceptorDensity, "0", 0.0);

  ASSERT_EQ(w.defects.size(), 2u);  // count "2.9" is cut to 2
  EXPECT_EQ(w.defects[0].chargeType, 1);
  EXPECT_EQ(w.defects[0].distribution, 0);
  expectText(w.defects[0].density, "1e16", 1e16);
  expectText(w.defects[0].energyLevel, "1.2", 1.2);
  expectText(w.defects[0].width, "0.1", 0.1);
  expectText(w.defects[0].sigmaN, "1e-13", 1e-13);
  expectText(w.defects[0].sigmaP, "1e-15", 1e-15);
  EXPECT_EQ(w.defects[1].chargeType, 0);  // "0.7" cut to 0
  EXPECT_EQ(w.defects[1].distribution, 2);
  expectText(w.defects[1].sigmaN, "0", 0.0);
  expectText(w.defects[1].sigmaP, "1e-14", 1e-14);

  EXPECT_TRUE(w.hasTailStates);
  EXPECT_TRUE(w.hasMidgapStates);
  expectText(w.cbTailEnergy, "0.03", 0.03);
  expectText(w.cbTailDensity, "1e20", 1e20);
  expectText(w.cbTailSigmaN, "1e-15", 1e-15);
  expectText(w.cbTailSigmaP, "1e-17", 1e-17);
  expectText(w.vbTailEnergy, "0.05", 0.05);
  expectText(w.vbTailDensity, "2e20", 2e20);
  expectText(w.vbTailSigmaN, "1e-17", 1e-17);
  expectText(w.vbTailSigmaP, "1e-15", 1e-15);
  expectText(w.midgapSplit, "0.5", 0.5);
  expectText(w.midgapAcceptorDensity, "1e13", 1e13);
  expectText(w.midgapAcceptorSigmaN, "2e-16", 2e-16);
  expectText(w.midgapAcceptorSigmaP, "3e-13", 3e-13);
  expectText(w.midgapDonorDensity, "4e13", 4e13);
  expectText(w.midgapDonorSigmaN, "5e-13", 5e-13);
  expectText(w.midgapDonorSigmaP, "6e-16", 6e-16);

  // Wavelengths in nm become metres; the absorption coefficient is the entry's text.
  ASSERT_EQ(w.opticalWavelength.size(), 2u);
  ASSERT_EQ(w.opticalValue.size(), 2u);
  EXPECT_NEAR(w.opticalWavelength[0], 4e-7, kTightRel * 4e-7);
  EXPECT_NEAR(w.opticalWavelength[1], 5.005e-7, kTightRel * 5.005e-7);
  EXPECT_EQ(w.opticalValue[0], 1e7);
  EXPECT_EQ(w.opticalValue[1], 2.5e6);

  expectText(w.meshMin, "1", 1.0);
  expectText(w.meshMax, "5", 5.0);
  expectText(w.radiativeCoefficient, "1e-10", 1e-10);

  const Layer& a = layers[1];
  expectText(a.thickness, "2", 2.0);
  expectText(a.epsR, "13.6", 13.6);
  expectText(a.acceptorDensity, "1e16", 1e16);
  EXPECT_TRUE(a.defects.empty());  // K = 0: the first child is the states element
  EXPECT_TRUE(a.hasTailStates);
  expectText(a.cbTailEnergy, "0.02", 0.02);
  expectText(a.vbTailSigmaP, "1e-16", 1e-16);
  // Midgap group switched off: its values are the defaults, not the texts in the file.
  EXPECT_FALSE(a.hasMidgapStates);
  expectText(a.midgapSplit, "0.56", 0.56);
  expectText(a.midgapAcceptorDensity, "1e12", 1e12);
  expectText(a.midgapAcceptorSigmaN, "1e-17", 1e-17);
  expectText(a.midgapAcceptorSigmaP, "1e-12", 1e-12);
  expectText(a.midgapDonorDensity, "1e12", 1e12);
  expectText(a.midgapDonorSigmaN, "1e-12", 1e-12);
  expectText(a.midgapDonorSigmaP, "1e-17", 1e-17);
  ASSERT_EQ(a.opticalWavelength.size(), 1u);
  EXPECT_NEAR(a.opticalWavelength[0], 1.1e-6, kTightRel * 1.1e-6);
  EXPECT_EQ(a.opticalValue[0], 10.0);
  expectText(a.meshMin, "2", 2.0);
  expectText(a.meshMax, "20", 20.0);
  expectText(a.radiativeCoefficient, "", 0.0);  // optional sixth child absent
}

// ---- A valid one-layer document, and variations of it --------------------------------

const std::string kBasic =
    "<Basic><epsR>11.9</epsR><Eg>1.12</Eg><chi>4.05</chi><Nc>2.8e19</Nc><Nv>1.04e19</Nv>"
    "<mun>1400</mun><mup>450</mup><Nd>0</Nd><Na>1e16</Na></Basic>";
const std::string kDefect =
    "<D><q>1</q><t>0</t><N>1e15</N><E>0.5</E><w>0</w><sn>1e-15</sn><sp>1e-15</sp></D>";
const std::string kTails =
    "<CB><E>0.03</E><N>1e20</N><sn>1e-15</sn><sp>1e-17</sp></CB>"
    "<VB><E>0.05</E><N>2e20</N><sn>1e-17</sn><sp>1e-15</sp></VB>";
const std::string kOptics = "<Optics><a/><b/><Table><P nm=\"400\">1e7</P></Table></Optics>";
const std::string kMeshes = "<MeshMin>1</MeshMin><MeshMax>10</MeshMax>";

struct LayerXml {
  std::string tag = "Material";
  std::string attributes = "name=\"absorber\" thickness=\"1\"";
  std::string basic = kBasic;
  std::string defects = "<Defects count=\"1\">" + kDefect + "<States flag=\"0\"/></Defects>";
  std::string optics = kOptics;
  std::string meshes = kMeshes;

  LayerXml& withTag(std::string v) { return set(tag, std::move(v)); }
  LayerXml& withAttributes(std::string v) { return set(attributes, std::move(v)); }
  LayerXml& withBasic(std::string v) { return set(basic, std::move(v)); }
  LayerXml& withDefects(std::string v) { return set(defects, std::move(v)); }
  LayerXml& withOptics(std::string v) { return set(optics, std::move(v)); }
  LayerXml& withMeshes(std::string v) { return set(meshes, std::move(v)); }

  std::string str() const {
    return "<" + tag + " " + attributes + ">" + basic + defects + optics + meshes + "</" + tag +
           ">";
  }

 private:
  LayerXml& set(std::string& field, std::string v) {
    field = std::move(v);
    return *this;
  }
};

std::string stack(const std::string& countAttribute, const std::vector<std::string>& layers) {
  std::string xml = "<Stack " + countAttribute + ">";
  for (const std::string& l : layers) xml += l;
  return xml + "</Stack>";
}

std::string oneLayer(const LayerXml& layer) { return stack("layers=\"1\"", {layer.str()}); }

std::string withStates(const std::string& states) {
  return "<Defects count=\"0\">" + states + "</Defects>";
}

TEST_F(DeviceFile, ValidOneLayerBaseDocumentIsAccepted) {
  std::vector<Layer> layers;
  ASSERT_TRUE(read(oneLayer(LayerXml()), layers)) << err_;
  ASSERT_EQ(layers.size(), 1u);
  EXPECT_EQ(layers[0].defects.size(), 1u);
  EXPECT_EQ(out_ + err_, "");
}

// The temperature element follows the positional children and is found by its tag, its
// values by theirs, in any order and letter case; as the sixth child it is not taken for the
// radiative coefficient.
TEST_F(DeviceFile, TemperatureElementIsFoundByItsTagAfterThePositionalChildren) {
  const std::string parameters =
      "<Temperature><gammaP>2.2</gammaP><VarshniBeta>636</VarshniBeta>"
      "<VARSHNIALPHA>4.73e-4</VARSHNIALPHA><ConductionBandShare>0.3</ConductionBandShare>"
      "</Temperature>";
  for (const std::string& radiative :
       {std::string("<Radiative>1e-14</Radiative>"), std::string()}) {
    std::vector<Layer> layers;
    ASSERT_TRUE(read(oneLayer(LayerXml().withMeshes(kMeshes + radiative + parameters)), layers))
        << err_;
    const Layer& l = layers[0];
    expectText(l.radiativeCoefficient, radiative.empty() ? "" : "1e-14",
               radiative.empty() ? 0.0 : 1e-14);
    expectText(l.varshniAlpha, "4.73e-4", 4.73e-4);
    expectText(l.varshniBeta, "636", 636.0);
    expectText(l.conductionBandShare, "0.3", 0.3);
    expectText(l.gammaN, "", 0.0);  // absent: the model's default
    expectText(l.gammaP, "2.2", 2.2);
    EXPECT_EQ(out_ + err_, "");
  }
}

TEST_F(DeviceFile, StatesFlagZeroReadsNoTailOrMidgapValuesEvenWhenPresent) {
  const std::string states = "<States flag=\"0\">" + kTails +
                             "<Mid on=\"1\"><s>0.5</s><a>1</a><b>1</b><c>1</c><d>1</d><e>1</e>"
                             "<f>1</f></Mid></States>";
  std::vector<Layer> layers;
  ASSERT_TRUE(read(oneLayer(LayerXml().withDefects(withStates(states))), layers)) << err_;
  const Layer& l = layers.at(0);
  EXPECT_FALSE(l.hasTailStates);
  EXPECT_FALSE(l.hasMidgapStates);
  for (const TextValue* v : {&l.cbTailEnergy, &l.cbTailDensity, &l.vbTailEnergy, &l.vbTailSigmaP,
                             &l.midgapSplit, &l.midgapDonorSigmaP}) {
    expectText(*v, "", 0.0);
  }
}

TEST_F(DeviceFile, ValuesReadTheSameUnderADecimalCommaLocale) {
  std::vector<Layer> reference;
  ASSERT_TRUE(read(kTwoLayerStack, reference)) << err_;
  const test::ScopedCommaLocale comma(dir_.path());
  if (!comma.cLocaleHasComma()) GTEST_SKIP() << comma.cLocaleNote();
  std::vector<Layer> layers;
  ASSERT_TRUE(read(kTwoLayerStack, layers)) << err_;
  ASSERT_EQ(layers.size(), 2u);
  EXPECT_EQ(layers[0].thickness.value, 0.05);
  EXPECT_EQ(layers[0].bandGap.value, 2.4);
  EXPECT_EQ(layers[0].defects[0].energyLevel.value, 1.2);
  EXPECT_EQ(layers[0].midgapAcceptorSigmaN.value, 2e-16);
  EXPECT_EQ(layers[0].opticalWavelength, reference[0].opticalWavelength);
  EXPECT_EQ(layers[0].opticalValue, reference[0].opticalValue);
  EXPECT_EQ(layers[1].midgapSplit.value, 0.56);
}

// A basic-values group with values replaced: positions 0..8 in the order epsR, Eg, chi, Nc,
// Nv, muN, muP, Nd, Na.
std::string basicWith(const std::vector<std::pair<int, std::string>>& changes) {
  std::string values[] = {"11.9", "1.12", "4.05", "2.8e19", "1.04e19", "1400", "450", "0", "1e16"};
  const char* tags[] = {"epsR", "Eg", "chi", "Nc", "Nv", "mun", "mup", "Nd", "Na"};
  for (const auto& [position, text] : changes) values[position] = text;
  std::string xml = "<Basic>";
  for (int k = 0; k < 9; ++k) {
    // Appended piece by piece: GCC 12 warns falsely on "literal" + std::string&&.
    xml.append("<").append(tags[k]).append(">").append(values[k]);
    xml.append("</").append(tags[k]).append(">");
  }
  return xml + "</Basic>";
}

std::string basicWith(int position, const std::string& text) {
  return basicWith({{position, text}});
}

TEST_F(DeviceFile, ValuesAtTheEdgesOfTheirRangesAreAccepted) {
  // No doping, an empty defect of zero width capturing one carrier, a negative affinity,
  // tails with the default energy (0) and one zero cross-section each, a transparent optical
  // entry, no radiative recombination.
  const std::string defects =
      "<Defects count=\"1\"><D><q>1</q><t>2</t><N>0</N><E>-0.1</E><w>0</w><sn>0</sn>"
      "<sp>1e-15</sp></D><States flag=\"1\"><CB><E>0</E><N>0</N><sn>0</sn><sp>1e-17</sp></CB>"
      "<VB><E>0</E><N>0</N><sn>1e-17</sn><sp>0</sp></VB><Mid on=\"1\"><s>-0.2</s><a>0</a>"
      "<b>0</b><c>1e-13</c><d>0</d><e>1e-13</e><f>0</f></Mid></States></Defects>";
  const LayerXml layer =
      LayerXml()
          .withBasic(basicWith(2, "-0.5").replace(basicWith(2, "-0.5").find("1e16"), 4, "0"))
          .withDefects(defects)
          .withOptics(
              "<Optics><a/><b/><Table><P nm=\"400\">0</P><P "
              "nm=\"400.5\">1e7</P></Table></Optics>")
          .withMeshes(kMeshes + "<Brad>0</Brad>");
  std::vector<Layer> layers;
  ASSERT_TRUE(read(oneLayer(layer), layers)) << err_;
  EXPECT_EQ(out_ + err_, "");
  EXPECT_EQ(layers.at(0).affinity.value, -0.5);
  EXPECT_EQ(layers.at(0).acceptorDensity.value, 0.0);
}

struct TrailingTextCase {
  std::string text;     // the donor density as written
  double value;         // what atof reads
  std::string warning;  // the end of the warning, empty when none is due
};

void PrintTo(const TrailingTextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class DeviceFileTrailingText : public DeviceFile,
                               public testing::WithParamInterface<TrailingTextCase> {};

TEST_P(DeviceFileTrailingText, KeepsTheAtofNumberAndWarnsNamingElementAndText) {
  const TrailingTextCase& c = GetParam();
  std::vector<Layer> layers;
  ASSERT_TRUE(read(oneLayer(LayerXml().withBasic(basicWith(7, c.text))), layers)) << err_;
  EXPECT_EQ(layers.at(0).donorDensity.text, c.text);
  EXPECT_EQ(layers.at(0).donorDensity.value, c.value);
  EXPECT_EQ(out_, "");
  if (c.warning.empty()) {
    EXPECT_EQ(err_, "");
  } else {
    EXPECT_EQ(err_, "pvstack: warning: " + path_ +
                        ": layer 1, basic values: element 8 <Nd> (donorDensity): the text \"" +
                        c.text + "\" is read as " + c.warning + "\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Texts, DeviceFileTrailingText,
                         testing::Values(TrailingTextCase{"1,5e16", 1.0, "1; \",5e16\" is ignored"},
                                         TrailingTextCase{"1e1G", 10.0, "10; \"G\" is ignored"},
                                         TrailingTextCase{"1e16 cm-3", 1e16,
                                                          "1e+16; \"cm-3\" is ignored"},
                                         TrailingTextCase{"none", 0.0, "0; \"none\" is ignored"},
                                         // White space around a number is not text after it.
                                         TrailingTextCase{"\n  1e16\n  ", 1e16, ""}));

TEST_F(DeviceFile, MaterialElementsBeyondTheLayerCountAreNotReadAndWarnedAbout) {
  std::vector<Layer> layers;
  const std::string xml =
      stack("layers=\"1\"", {LayerXml().str(), "<Note/>", LayerXml().str(), LayerXml().str()});
  ASSERT_TRUE(read(xml, layers)) << err_;
  EXPECT_EQ(layers.size(), 1u);
  EXPECT_EQ(err_, "pvstack: warning: " + path_ +
                      ": the root element announces 1 layers, but 2 further <Material> "
                      "element(s) follow; they are not read\n");
}

TEST_F(DeviceFile, MissingFileKeepsItsConsoleText) {
  std::vector<Layer> layers;
  const std::string path = (dir_.path() / "absent.dev").string();
  EXPECT_FALSE(readPath(path, layers));
  EXPECT_EQ(out_, " Error when reading device file\n");
  EXPECT_EQ(err_, "pvstack: error: " + path + ": the file does not exist or cannot be opened\n");
}

// A file that is not XML at all, or XML cut short, says so and where, in words rather than as
// the parser's error code.
TEST_F(DeviceFile, BrokenXmlIsNamedWithItsLine) {
  std::vector<Layer> layers;
  EXPECT_FALSE(read("<Device layers=\"1\">\n  <Material name=\"a\" thickness=\"1\">\n", layers));
  EXPECT_EQ(out_, " Error when reading device file\n");
  EXPECT_NE(err_.find(": not well-formed XML at line "), std::string::npos) << err_;
  EXPECT_EQ(err_.find("ErrorID"), std::string::npos) << err_;
  EXPECT_FALSE(read("", layers));
  EXPECT_NE(err_.find(": the file is empty"), std::string::npos) << err_;
}

// ---- Documents the reader rejects ------------------------------------------------------

struct DeviceErrorCase {
  std::string label;
  std::string xml;
  std::string stdoutText;  // the fixed console text, if the case has one
};

void PrintTo(const DeviceErrorCase& c, std::ostream* os) { *os << c.label; }

class DeviceFileErrors : public DeviceFile, public testing::WithParamInterface<DeviceErrorCase> {};

TEST_P(DeviceFileErrors, AreRefusedWithOneMessageNamingTheFile) {
  const DeviceErrorCase& c = GetParam();
  std::vector<Layer> layers;
  EXPECT_FALSE(read(c.xml, layers));
  EXPECT_EQ(out_, c.stdoutText);
  EXPECT_EQ(err_.rfind("pvstack: error: " + path_ + ": ", 0), 0u) << err_;
  EXPECT_EQ(err_.find('\n'), err_.size() - 1) << err_;
}

const std::string kUnreadable = " Error when reading device file\n";
const std::string kTagError = "file format error!\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFileErrors,
    testing::Values(
        DeviceErrorCase{"EmptyDocument", "", kUnreadable},
        DeviceErrorCase{"NotWellFormed", "<Stack layers=\"1\"><Material>", kUnreadable},
        DeviceErrorCase{"RootWithoutLayerCount", stack("", {LayerXml().str()}), ""},
        DeviceErrorCase{"LayerCountZero", stack("layers=\"0\"", {LayerXml().str()}), ""},
        DeviceErrorCase{"LayerCountNegative", stack("layers=\"-1\"", {LayerXml().str()}), ""},
        DeviceErrorCase{"LayerCountNotANumber", stack("layers=\"two\"", {LayerXml().str()}), ""},
        DeviceErrorCase{"FewerLayerElementsThanCount", stack("layers=\"2\"", {LayerXml().str()}),
                        ""},
        DeviceErrorCase{"WrongLayerTag", oneLayer(LayerXml().withTag("Layer")), kTagError},
        DeviceErrorCase{"LowerCaseLayerTag", oneLayer(LayerXml().withTag("material")), kTagError},
        DeviceErrorCase{
            "WrongTagOnSecondLayer",
            stack("layers=\"2\"", {LayerXml().str(), LayerXml().withTag("Materials").str()}),
            kTagError},
        DeviceErrorCase{"ThicknessMissing", oneLayer(LayerXml().withAttributes("name=\"a\"")), ""},
        DeviceErrorCase{"ThicknessZero",
                        oneLayer(LayerXml().withAttributes("name=\"a\" thickness=\"0\"")), ""},
        DeviceErrorCase{"ThicknessNegative",
                        oneLayer(LayerXml().withAttributes("name=\"a\" thickness=\"-1\"")), ""},
        DeviceErrorCase{"ThicknessNotANumber",
                        oneLayer(LayerXml().withAttributes("name=\"a\" thickness=\"thick\"")), ""},
        DeviceErrorCase{"NoChildElements",
                        stack("layers=\"1\"", {"<Material name=\"a\" thickness=\"1\"/>"}), ""},
        DeviceErrorCase{"EightBasicValues",
                        oneLayer(LayerXml().withBasic(
                            "<B><a>1</a><b>1</b><c>1</c><d>1</d><e>1</e><f>1</f><g>1</g>"
                            "<h>1</h></B>")),
                        ""},
        DeviceErrorCase{"EmptyValueElement",
                        oneLayer(LayerXml().withBasic(
                            "<B><a>1</a><b/><c>1</c><d>1</d><e>1</e><f>1</f><g>1</g><h>1</h>"
                            "<i>1</i></B>")),
                        ""},
        DeviceErrorCase{"DefectBlockWithoutCount",
                        oneLayer(LayerXml().withDefects("<Defects><States flag=\"0\"/></Defects>")),
                        ""},
        DeviceErrorCase{"NegativeDefectCount",
                        oneLayer(LayerXml().withDefects(
                            "<Defects count=\"-1\"><States flag=\"0\"/></Defects>")),
                        ""},
        DeviceErrorCase{
            "DefectCountAboveItsElements",
            oneLayer(LayerXml().withDefects("<Defects count=\"1\"><States flag=\"0\"/></Defects>")),
            ""},
        DeviceErrorCase{"DefectWithSixValues",
                        oneLayer(LayerXml().withDefects(
                            "<Defects count=\"1\"><D><q>1</q><t>0</t><N>1e15</N><E>0.5</E>"
                            "<w>0</w><sn>1e-15</sn></D><States flag=\"0\"/></Defects>")),
                        ""},
        DeviceErrorCase{"DefectWithBothCrossSectionsZero",
                        oneLayer(LayerXml().withDefects(
                            "<Defects count=\"1\"><D><q>1</q><t>0</t><N>1e15</N><E>0.5</E>"
                            "<w>0</w><sn>0</sn><sp>0.0e0</sp></D><States flag=\"0\"/>"
                            "</Defects>")),
                        ""},
        DeviceErrorCase{"StatesWithoutFlag",
                        oneLayer(LayerXml().withDefects(withStates("<States/>"))), ""},
        DeviceErrorCase{"TailStatesWithoutValenceTail",
                        oneLayer(LayerXml().withDefects(
                            withStates("<States flag=\"1\"><CB><E>0.03</E><N>1e20</N><sn>1e-15</sn>"
                                       "<sp>1e-17</sp></CB></States>"))),
                        ""},
        DeviceErrorCase{"ConductionTailWithThreeValues",
                        oneLayer(LayerXml().withDefects(withStates(
                            "<States flag=\"1\"><CB><E>0.03</E><N>1e20</N><sn>1e-15</sn></CB>"
                            "<VB><E>0.05</E><N>2e20</N><sn>1e-17</sn><sp>1e-15</sp></VB>"
                            "<Mid on=\"0\"/></States>"))),
                        ""},
        DeviceErrorCase{"TailStatesWithoutMidgapElement",
                        oneLayer(LayerXml().withDefects(withStates("<States flag=\"1\">" + kTails +
                                                                   "</States>"))),
                        ""},
        DeviceErrorCase{"MidgapWithoutFlag",
                        oneLayer(LayerXml().withDefects(withStates("<States flag=\"1\">" + kTails +
                                                                   "<Mid/></States>"))),
                        ""},
        DeviceErrorCase{"MidgapSwitchedOnWithSixValues",
                        oneLayer(LayerXml().withDefects(withStates(
                            "<States flag=\"1\">" + kTails +
                            "<Mid on=\"1\"><s>0.5</s><a>1</a><b>1</b><c>1</c><d>1</d><e>1</e>"
                            "</Mid></States>"))),
                        ""},
        DeviceErrorCase{"OpticsWithoutTable",
                        oneLayer(LayerXml().withOptics("<Optics><a/><b/></Optics>")), ""},
        DeviceErrorCase{
            "TableEntryWithoutWavelength",
            oneLayer(LayerXml().withOptics("<Optics><a/><b/><Table><P>1e7</P></Table></Optics>")),
            ""},
        DeviceErrorCase{"TableEntryWithoutValue",
                        oneLayer(LayerXml().withOptics(
                            "<Optics><a/><b/><Table><P nm=\"400\"/></Table></Optics>")),
                        ""},
        DeviceErrorCase{"MeshMaximumMissing",
                        oneLayer(LayerXml().withMeshes("<MeshMin>1</MeshMin>")), ""},
        DeviceErrorCase{"EmptyRadiativeCoefficient",
                        oneLayer(LayerXml().withMeshes(kMeshes + "<Brad></Brad>")), ""}),
    [](const testing::TestParamInfo<DeviceErrorCase>& info) { return info.param.label; });

// ---- Values outside their physical range ----------------------------------------------

struct DeviceValueCase {
  std::string label;
  LayerXml layer;
  std::string problem;  // the message after "pvstack: error: <file>: "
};

void PrintTo(const DeviceValueCase& c, std::ostream* os) { *os << c.label; }

class DeviceFileValues : public DeviceFile, public testing::WithParamInterface<DeviceValueCase> {};

TEST_P(DeviceFileValues, AreRefusedNamingLayerElementAndText) {
  std::vector<Layer> layers;
  EXPECT_FALSE(read(oneLayer(GetParam().layer), layers));
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "pvstack: error: " + path_ + ": " + GetParam().problem + "\n");
}

DeviceValueCase basicCase(std::string label, int position, const std::string& text,
                          const std::string& subject, const std::string& problem) {
  return {std::move(label), LayerXml().withBasic(basicWith(position, text)),
          "layer 1, basic values: element " + std::to_string(position + 1) + " <" + subject + " " +
              problem + " (it reads \"" + text + "\")"};
}

DeviceValueCase defectCase(std::string label, const std::string& defect, std::string problem) {
  return {
      std::move(label),
      LayerXml().withDefects("<Defects count=\"1\">" + defect + "<States flag=\"0\"/></Defects>"),
      "layer 1, defect block, defect 1: " + problem};
}

DeviceValueCase statesCase(std::string label, const std::string& cb, const std::string& vb,
                           const std::string& mid, std::string problem) {
  return {std::move(label),
          LayerXml().withDefects(withStates("<States flag=\"1\"><CB>" + cb + "</CB><VB>" + vb +
                                            "</VB>" + mid + "</States>")),
          "layer 1, states element, " + problem};
}

DeviceValueCase opticsCase(std::string label, const std::string& entries, std::string problem) {
  return {std::move(label),
          LayerXml().withOptics("<Optics><a/><b/><Table>" + entries + "</Table></Optics>"),
          "layer 1, optics element, " + problem};
}

const std::string kCb = "<E>0.03</E><N>1e20</N><sn>1e-15</sn><sp>1e-17</sp>";
const std::string kVb = "<E>0.05</E><N>2e20</N><sn>1e-17</sn><sp>1e-15</sp>";
const std::string kMidOff = "<Mid on=\"0\"/>";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceFileValues,
    testing::Values(
        basicCase("PermittivityZero", 0, "0", "epsR> (epsR)", "must be positive"),
        basicCase("BandGapNegative", 1, "-1.12", "Eg> (bandGap)", "must be positive"),
        basicCase("AffinityNan", 2, "nan", "chi> (affinity)", "is not a finite number"),
        basicCase("ConductionBandDensityZero", 3, "0", "Nc> (nc)", "must be positive"),
        basicCase("HoleMobilityZero", 6, "0.0", "mup> (muP)", "must be positive"),
        basicCase("DonorDensityBeyondTheDoubleRange", 7, "1e400", "Nd> (donorDensity)",
                  "is not a finite number"),
        basicCase("AcceptorDensityNegative", 8, "-1e16", "Na> (acceptorDensity)",
                  "must not be negative"),
        DeviceValueCase{"ThicknessInfinite",
                        LayerXml().withAttributes("name=\"a\" thickness=\"inf\""),
                        "layer 1: the thickness \"inf\" is not a positive number of µm"},
        defectCase("DefectDensityNegative",
                   "<D><q>1</q><t>0</t><N>-1e15</N><E>0.5</E><w>0</w><sn>1e-15</sn>"
                   "<sp>1e-15</sp></D>",
                   "element 3 <N> (density) must not be negative (it reads \"-1e15\")"),
        defectCase("DefectWidthNegative",
                   "<D><q>1</q><t>2</t><N>1e15</N><E>0.5</E><w>-0.1</w><sn>1e-15</sn>"
                   "<sp>1e-15</sp></D>",
                   "element 5 <w> (width) must not be negative (it reads \"-0.1\")"),
        defectCase("CrossSectionNegative",
                   "<D><q>1</q><t>0</t><N>1e15</N><E>0.5</E><w>0</w><sn>-1e-15</sn>"
                   "<sp>1e-15</sp></D>",
                   "element 6 <sn> (sigmaN) must not be negative (it reads \"-1e-15\")"),
        statesCase("TailEnergyNegative", "<E>-0.03</E><N>1e20</N><sn>1e-15</sn><sp>1e-17</sp>", kVb,
                   kMidOff,
                   "conduction-band tail: element 1 <E> (cbTailEnergy) must not be negative (it "
                   "reads \"-0.03\")"),
        statesCase("TailDensityNegative", kCb,
                   "<E>0.05</E><N>-2e20</N><sn>1e-17</sn><sp>1e-15</sp>", kMidOff,
                   "valence-band tail: element 2 <N> (vbTailDensity) must not be negative (it "
                   "reads \"-2e20\")"),
        statesCase("ConductionTailCapturesNothing", "<E>0.03</E><N>1e20</N><sn>0</sn><sp>0</sp>",
                   kVb, kMidOff,
                   "conduction-band tail: both capture cross-sections are zero; give at least "
                   "one a positive value"),
        statesCase("ValenceTailCapturesNothing", kCb, "<E>0.05</E><N>2e20</N><sn>0</sn><sp>0</sp>",
                   kMidOff,
                   "valence-band tail: both capture cross-sections are zero; give at least one "
                   "a positive value"),
        statesCase("MidgapAcceptorsCaptureNothing", kCb, kVb,
                   "<Mid on=\"1\"><s>0.5</s><a>1e13</a><b>0</b><c>0</c><d>1e13</d><e>1e-13</e>"
                   "<f>1e-16</f></Mid>",
                   "midgap element, acceptor-like states: both capture cross-sections are zero; "
                   "give at least one a positive value"),
        statesCase("MidgapDonorsCaptureNothing", kCb, kVb,
                   "<Mid on=\"1\"><s>0.5</s><a>1e13</a><b>1e-16</b><c>1e-13</c><d>1e13</d>"
                   "<e>0</e><f>0</f></Mid>",
                   "midgap element, donor-like states: both capture cross-sections are zero; "
                   "give at least one a positive value"),
        opticsCase("WavelengthBeyondTheDoubleRange", "<P nm=\"400\">1e7</P><P nm=\"1e400\">1e6</P>",
                   "table entry 2: element <P>, attribute 1 (wavelength in nm) is not a finite "
                   "number (it reads \"1e400\")"),
        opticsCase("WavelengthZero", "<P nm=\"0\">1e7</P>",
                   "table entry 1: element <P>, attribute 1 (wavelength in nm) must be positive "
                   "(it reads \"0\")"),
        opticsCase("WavelengthsFalling",
                   "<P nm=\"400\">1e7</P><P nm=\"500\">1e6</P><P nm=\"450\">1e6</P>",
                   "table entry 3: the wavelength \"450\" nm does not rise above the one before; "
                   "the wavelengths of the table must be strictly ascending"),
        opticsCase("AbsorptionNegative", "<P nm=\"400\">1e7</P><P nm=\"460\">-1e308</P>",
                   "table entry 2: element <P> (absorption coefficient in 1/m) must not be "
                   "negative (it reads \"-1e308\")"),
        DeviceValueCase{"MeshSizeNan",
                        LayerXml().withMeshes("<MeshMin>nan</MeshMin><MeshMax>10</MeshMax>"),
                        "layer 1: element 4 <MeshMin> (meshMin in nm) is not a finite number (it "
                        "reads \"nan\")"},
        DeviceValueCase{"RadiativeCoefficientNegative",
                        LayerXml().withMeshes(kMeshes + "<Brad>-1e-10</Brad>"),
                        "layer 1: element 6 <Brad> (radiative coefficient in cm^3/s) must not be "
                        "negative (it reads \"-1e-10\")"}),
    [](const testing::TestParamInfo<DeviceValueCase>& info) { return info.param.label; });

}  // namespace
}  // namespace pvstack
