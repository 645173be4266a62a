// SPDX-License-Identifier: MIT
// Measured curves: the units stated in the header convert into V, mA/cm2, nm and fractions;
// files without units, or with units of another quantity, are refused with their line.
#include "fit/measured_data.h"

#include <gtest/gtest.h>

namespace pvstack {
namespace {

constexpr double kTight = 1e-12;

DataSetEntry entry(DataKind kind) {
  DataSetEntry s;
  s.kind = kind;
  s.file = "data.csv";
  return s;
}

struct UnitCase {
  const char* name;
  DataKind kind;
  std::string text;
  double x, y;  // the first point in the fit's units
};

void PrintTo(const UnitCase& c, std::ostream* os) { *os << c.name; }

class MeasuredUnits : public ::testing::TestWithParam<UnitCase> {};

TEST_P(MeasuredUnits, ConvertIntoTheFitsUnits) {
  const UnitCase& c = GetParam();
  std::string problem;
  const std::optional<MeasuredCurve> curve = parseMeasuredCurve(c.text, entry(c.kind), problem);
  ASSERT_TRUE(curve) << problem;
  ASSERT_EQ(curve->x.size(), 2u);
  EXPECT_NEAR(curve->x[0], c.x, kTight * std::abs(c.x) + kTight);
  EXPECT_NEAR(curve->y[0], c.y, kTight * std::abs(c.y));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeasuredUnits,
    ::testing::Values(UnitCase{"VoltsAndMilliamps", DataKind::kLightJv,
                               "V (V), J (mA/cm2)\n0.5,20\n0.6,10\n", 0.5, 20.0},
                      UnitCase{
                          "MillivoltsAndAmpsPerSquareCentimetre", DataKind::kDarkJv,
                          "# measured 2026-12-01\n\nV (mV), J (A/cm^2)\n500, -1e-3\n600, -1e-2\n",
                          0.5, -1.0},
                      UnitCase{"AmpsPerSquareMetre", DataKind::kLightJv,
                               "U(V),J(A/m²)\n0,200\n0.1,190\n", 0.0, 20.0},
                      UnitCase{"MicroampsWithMicroSign", DataKind::kDarkJv,
                               "V (V), J (µA/cm2)\n0.2,5\n0.3,50\n", 0.2, 5e-3},
                      UnitCase{"TheProgramsIvHeader", DataKind::kLightJv,
                               "V(v),I(mA/cm2)\n0,23.8\n0.1,23.7\n", 0.0, 23.8},
                      UnitCase{"EqeInPercent", DataKind::kEqe,
                               "wavelength (nm), EQE (%)\n400,70\n500,80\n", 400.0, 0.7},
                      UnitCase{"EqeAsFractionOverMicrons", DataKind::kEqe,
                               "lambda (um), EQE (1)\r\n0.4,0.7\r\n0.5,0.8\r\n", 400.0, 0.7},
                      UnitCase{"TheProgramsQeHeader", DataKind::kEqe,
                               "WaveLength(nm),QE\n300,0.01\n320,0.03\n", 300.0, 0.01}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeasuredWindow, KeepsOnlyThePointsInside) {
  DataSetEntry s = entry(DataKind::kLightJv);
  s.windowLow = 0.1;
  s.windowHigh = 0.3;
  std::string problem;
  const auto curve =
      parseMeasuredCurve("V (V), J (mA/cm2)\n0,1\n0.1,2\n0.2,3\n0.3,4\n0.4,5\n", s, problem);
  ASSERT_TRUE(curve) << problem;
  EXPECT_EQ(curve->x, (std::vector<double>{0.1, 0.2, 0.3}));
  EXPECT_EQ(curve->y, (std::vector<double>{2, 3, 4}));
}

struct BadData {
  const char* name;
  DataKind kind;
  std::string text;
  std::string message;  // after "data.csv: "
};

void PrintTo(const BadData& c, std::ostream* os) { *os << c.name; }

class MeasuredMistakes : public ::testing::TestWithParam<BadData> {};

TEST_P(MeasuredMistakes, AreNamedWithTheFileAndLine) {
  const BadData& c = GetParam();
  DataSetEntry s = entry(c.kind);
  if (std::string(c.name) == "NothingInTheWindow") s.windowLow = 2.0;
  std::string problem;
  EXPECT_FALSE(parseMeasuredCurve(c.text, s, problem));
  EXPECT_EQ(problem, "data.csv: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeasuredMistakes,
    ::testing::Values(
        BadData{"NoUnits", DataKind::kLightJv, "V, J\n0,1\n",
                "line 1: column 1 (V): the header \"V\" states no unit; write it as e.g. \"V "
                "(V)\""},
        BadData{"UnknownCurrentUnit", DataKind::kLightJv, "V (V), J (mA)\n0,1\n",
                "line 1: column 2 (J): unknown unit \"mA\" (known: mA/cm2, A/cm2, A/m2, "
                "uA/cm2)"},
        BadData{"WavelengthsForAJv", DataKind::kLightJv, "lambda (nm), EQE (%)\n400,70\n",
                "line 1: column 1 (V): unknown unit \"nm\" (known: V, mV)"},
        BadData{"BareQeIsOnlyTheProgramsOwnHeader", DataKind::kEqe, "lambda (nm), QE\n400,0.7\n",
                "line 1: column 2 (EQE): the header \"QE\" states no unit; write it as e.g. "
                "\"EQE (%)\""},
        BadData{"ThreeColumns", DataKind::kLightJv, "V (V), J (mA/cm2), P (mW/cm2)\n",
                "line 1: the header line \"V (V), J (mA/cm2), P (mW/cm2)\" must name two "
                "columns with their units, e.g. \"V (V), J (mA/cm2)\""},
        BadData{"RowNotTwoNumbers", DataKind::kLightJv, "V (V), J (mA/cm2)\n0,1\n0.1;2\n",
                "line 3: \"0.1;2\" is not two finite numbers separated by a comma"},
        BadData{"RowWithText", DataKind::kLightJv, "V (V), J (mA/cm2)\n0,1 mA\n",
                "line 2: \"0,1 mA\" is not two finite numbers separated by a comma"},
        BadData{"HexadecimalVoltage", DataKind::kLightJv, "V (V), J (mA/cm2)\n0,1\n0x1p-2,2\n",
                "line 3: \"0x1p-2\" is not a decimal number (digits, a sign, a full stop and an "
                "exponent only; hexadecimal numbers are not read)"},
        BadData{"HexadecimalCurrent", DataKind::kLightJv, "V (V), J (mA/cm2)\n0,0X10\n",
                "line 2: \"0X10\" is not a decimal number (digits, a sign, a full stop and an "
                "exponent only; hexadecimal numbers are not read)"},
        BadData{"ZeroDarkCurrent", DataKind::kDarkJv, "V (V), J (mA/cm2)\n0,0\n0.1,1e-6\n",
                "line 2: the current is zero, but a dark J-V is fitted on log10 |J|; leave the "
                "point out or narrow the window"},
        BadData{"NoHeader", DataKind::kLightJv, "# only a comment\n\n",
                "no header line: the first line must name the two columns with their units, "
                "e.g. \"V (V), J (mA/cm2)\""},
        BadData{"NothingInTheWindow", DataKind::kLightJv, "V (V), J (mA/cm2)\n0,1\n",
                "no data point lies inside the window"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MeasuredFile, MissingFileIsNamed) {
  DataSetEntry s = entry(DataKind::kEqe);
  s.file = "/nonexistent/eqe.csv";
  std::string problem;
  EXPECT_FALSE(readMeasuredCurve(s, problem));
  EXPECT_EQ(problem, "/nonexistent/eqe.csv: the file does not exist or cannot be read");
}

}  // namespace
}  // namespace pvstack
