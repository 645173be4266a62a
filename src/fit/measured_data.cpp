// SPDX-License-Identifier: MIT
#include "fit/measured_data.h"

#include <array>
#include <cmath>
#include <fstream>
#include <sstream>

#include "io/c_number.h"
#include "io/text_file.h"

namespace pvstack {
namespace {

// One accepted spelling of a unit and its multiplier. A column with several spellings gets one
// entry per spelling, and the first entry doubles as the example in the message about a missing
// unit.
struct Unit {
  std::string_view name;  // as shown in messages; matched after normalising (normalUnit)
  double factor;          // into the fit's unit
};

constexpr std::array<Unit, 2> kVoltageUnits{{{"V", 1.0}, {"mV", 1e-3}}};
// Currents end up in mA/cm2: 1 A/m2 is 1000 mA spread over 10000 cm2, hence 0.1.
constexpr std::array<Unit, 4> kCurrentUnits{
    {{"mA/cm2", 1.0}, {"A/cm2", 1e3}, {"A/m2", 0.1}, {"uA/cm2", 1e-3}}};
// Both spellings of the micrometre are listed because normalUnit turns "µ" into "u" only in units
// with a slash.
constexpr std::array<Unit, 3> kWavelengthUnits{{{"nm", 1.0}, {"um", 1e3}, {"µm", 1e3}}};
constexpr std::array<Unit, 3> kEfficiencyUnits{{{"%", 0.01}, {"1", 1.0}, {"fraction", 1.0}}};

// The program's own QE.csv header, whose QE column is a fraction without a unit.
constexpr std::string_view kProgramQeHeader = "WaveLength(nm),QE";

std::string trim(std::string_view s) {
  // The carriage return counts as blank because std::getline leaves it at the end of lines from
  // CRLF files.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// True when text is written with the characters of a decimal number only: a C reader would
// also take hexadecimal forms ("0x1p-2"), which a measuring instrument never writes and which
// would be read as a number the file does not show.
bool isDecimalText(std::string_view text) {
  // This checks characters, not syntax: an empty text or "1e" passes, so it can only supplement
  // the number parser.
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E')) {
      return false;
    }
  }
  return true;
}

// Lower case, without blanks, with "cm^2" and "cm²" written "cm2" and "µ" as "u" for currents.
std::string normalUnit(std::string_view unit) {
  constexpr std::string_view kSquared = "²";
  constexpr std::string_view kMicro = "µ";
  std::string s;
  // Both symbols take several bytes in UTF-8, so the index skips the rest of a matched one.
  // "µA/cm²" and "uA / cm^2" both become "ua/cm2".
  for (std::size_t i = 0; i < unit.size(); ++i) {
    const char c = unit[i];
    if (unit.substr(i).starts_with(kSquared)) {
      s += '2';
      i += kSquared.size() - 1;
    } else if (unit.substr(i).starts_with(kMicro) && unit.find('/') != std::string_view::npos) {
      s += 'u';
      i += kMicro.size() - 1;
    } else if (c != ' ' && c != '^') {
      // Only ASCII capitals are lowered; the bytes of other characters pass through unchanged,
      // which keeps "µm" comparable with its table entry.
      s += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return s;
}

template <std::size_t N>
std::string unitNames(const std::array<Unit, N>& units) {
  std::string names;
  for (const Unit& u : units) {
    if (!names.empty()) names += ", ";
    names += u.name;
  }
  return names;
}

// The factor of the unit stated in a header cell "name (unit)"; nothing after setting
// problem.
template <std::size_t N>
std::optional<double> columnFactor(const std::string& cell, int column, std::string_view quantity,
                                   const std::array<Unit, N>& units, std::string& problem) {
  // Searching from the end takes the last parentheses, so "J (dark) (mA/cm2)" yields mA/cm2.
  const std::size_t open = cell.rfind('(');
  const std::size_t close = cell.rfind(')');
  const std::string where =
      std::string("column ") + std::to_string(column) + " (" + std::string(quantity) + ")";
  if (open == std::string::npos || close == std::string::npos || close < open) {
    problem = where + ": the header \"" + cell + "\" states no unit; write it as e.g. \"" +
              std::string(quantity) + " (" + std::string(units.front().name) + ")\"";
    return std::nullopt;
  }
  const std::string unit = normalUnit(cell.substr(open + 1, close - open - 1));
  for (const Unit& u : units) {
    // The table name goes through the same normalising as the header, so both sides must keep
    // using normalUnit.
    if (unit == normalUnit(u.name)) return u.factor;
  }
  problem = where + ": unknown unit \"" + cell.substr(open + 1, close - open - 1) +
            "\" (known: " + unitNames(units) + ")";
  return std::nullopt;
}

std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string cell; std::getline(in, cell, ',');) out.push_back(trim(cell));
  // std::getline yields no cell after a final comma. Adding the empty one makes "1,2," three
  // cells, so the row is refused instead of passing as two.
  if (!line.empty() && line.back() == ',') out.emplace_back();
  return out;
}

struct Factors {
  double x = 1.0, y = 1.0;
};

// Turns the header into one multiplier per column, or sets problem and returns nothing.
std::optional<Factors> headerFactors(const std::string& header, DataKind kind,
                                     std::string& problem) {
  const std::vector<std::string> c = cells(header);
  if (c.size() != 2) {
    problem = "the header line \"" + header + "\" must name two columns with their units, e.g. " +
              (kind == DataKind::kEqe ? "\"wavelength (nm), EQE (%)\"" : "\"V (V), J (mA/cm2)\"");
    return std::nullopt;
  }
  std::optional<double> x, y;
  if (kind == DataKind::kEqe) {
    // The match is exact and comes before the unit lookup, which would refuse "QE" for having no
    // unit.
    if (header == kProgramQeHeader) return Factors{1.0, 1.0};
    x = columnFactor(c[0], 1, "wavelength", kWavelengthUnits, problem);
    // The second column is examined only when the first succeeded, so problem keeps the message
    // about the first bad column.
    if (x) y = columnFactor(c[1], 2, "EQE", kEfficiencyUnits, problem);
  } else {
    x = columnFactor(c[0], 1, "V", kVoltageUnits, problem);
    if (x) y = columnFactor(c[1], 2, "J", kCurrentUnits, problem);
  }
  if (!x || !y) return std::nullopt;
  return Factors{*x, *y};
}

// Both limits are inclusive and a missing one leaves that side open. x must already be converted
// to the fit's unit.
bool inWindow(const DataSetEntry& entry, double x) {
  return (!entry.windowLow || x >= *entry.windowLow) &&
         (!entry.windowHigh || x <= *entry.windowHigh);
}

}  // namespace

// Reads the header first, then converts each row with its factors. Under "V (mV), J (A/m2)" the
// row "500, 200" becomes 0.5 V and 20 mA/cm2. Any bad row rejects the whole curve, and problem is
// written only on failure.
std::optional<MeasuredCurve> parseMeasuredCurve(std::string_view text, const DataSetEntry& entry,
                                                std::string& problem) {
  const std::string file = entry.file.string();
  auto fail = [&](int line, const std::string& what) {
    problem = file + ": " +
              (line > 0 ? std::string("line ") + std::to_string(line) + ": " : std::string()) +
              what;
    return std::nullopt;
  };
  std::istringstream in{std::string(text)};
  std::optional<Factors> factors;
  MeasuredCurve curve;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Blank and comment lines count too, so the reported number matches what an editor shows.
    ++number;
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    if (!factors) {
      std::string what;
      factors = headerFactors(line, entry.kind, what);
      if (!factors) return fail(number, what);
      continue;
    }
    const std::vector<std::string> c = cells(line);
    // The cell count is tested before indexing, so a row with one cell fails below instead of
    // reading past the end.
    const std::optional<double> x = c.size() == 2 ? parseWholeCDouble(c[0]) : std::nullopt;
    const std::optional<double> y = c.size() == 2 ? parseWholeCDouble(c[1]) : std::nullopt;
    if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) {
      return fail(number, "\"" + line + "\" is not two finite numbers separated by a comma");
    }
    // Runs after the number check, so plain words get the message above and only text that parsed
    // as a number can be refused here.
    for (const std::string& cell : c) {
      if (!isDecimalText(cell)) {
        return fail(number, "\"" + cell +
                                "\" is not a decimal number (digits, a sign, a full stop and "
                                "an exponent only; hexadecimal numbers are not read)");
      }
    }
    const double xv = *x * factors->x;
    const double yv = *y * factors->y;
    // Points outside the window are dropped only after their syntax was checked, but before the
    // zero test: a dark curve may contain zero current outside the window.
    if (!inWindow(entry, xv)) continue;
    // log10 of zero is not finite; negative currents pass because the magnitude is used.
    if (entry.kind == DataKind::kDarkJv && yv == 0.0) {
      return fail(number,
                  "the current is zero, but a dark J-V is fitted on log10 |J|; leave "
                  "the point out or narrow the window");
    }
    // Points keep the file's order, duplicates included, and x and y stay equally long.
    curve.x.push_back(xv);
    curve.y.push_back(yv);
  }
  if (!factors)
    return fail(0,
                "no header line: the first line must name the two columns with "
                "their units, e.g. \"V (V), J (mA/cm2)\"");
  // Also reached when the header is followed by no rows at all.
  if (curve.x.empty()) return fail(0, "no data point lies inside the window");
  return curve;
}

std::optional<MeasuredCurve> readMeasuredCurve(const DataSetEntry& entry, std::string& problem) {
  std::error_code error;
  std::string text;
  // A directory is ruled out first, since some platforms let one be opened like a file. The
  // error_code overload reports failure as false instead of throwing, leaving the read to decide.
  const TextFileStatus status = std::filesystem::is_directory(entry.file, error)
                                    ? TextFileStatus::kCannotOpen
                                    : readTextFile(entry.file.string(), text);
  if (status == TextFileStatus::kTooLarge) {
    problem = entry.file.string() + ": " + tooLargeProblem();
    return std::nullopt;
  }
  if (status != TextFileStatus::kRead) {
    problem = entry.file.string() + ": the file does not exist or cannot be read";
    return std::nullopt;
  }
  return parseMeasuredCurve(text, entry, problem);
}

}  // namespace pvstack
