// SPDX-License-Identifier: MIT
#include "smallsignal/capacitance_table.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <numbers>
#include <sstream>

#include "io/c_number.h"
#include "io/text_file.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

constexpr double kNanofaradPerFarad = 1e9;
constexpr double kDegreesPerRadian = 180.0 / std::numbers::pi;

// The rows of a table as a grid: voltages in sweep order, each with the same frequencies.
struct Grid {
  const std::vector<AdmittanceRow>& rows;
  std::size_t perVoltage;
  const AdmittanceRow& at(std::size_t v, std::size_t f) const { return rows[v * perVoltage + f]; }
  std::size_t voltages() const { return perVoltage == 0 ? 0 : rows.size() / perVoltage; }
};

// The measured values of a row, from the part of its admittance that is resolved.
Measured measuredRow(const SmallSignalRun& run, const AdmittanceRow& r) {
  return withExternalResistances(resolvedAdmittance(r.y), run.request.seriesOhmCm2.value_or(0.0),
                                 run.request.shuntOhmCm2);
}

double measuredCapacitance(const SmallSignalRun& run, const AdmittanceRow& r) {
  return measuredRow(run, r).capacitance;
}

// Apparent doping 2/(q eps |d(1/C^2)/dV|) from the neighbouring voltages at the same frequency.
std::optional<double> apparentDoping(const SmallSignalRun& run, const Grid& g, std::size_t v,
                                     std::size_t f) {
  if (g.voltages() < 2) return std::nullopt;
  const std::size_t lo = v == 0 ? 0 : v - 1;
  const std::size_t hi = std::min(v + 1, g.voltages() - 1);
  const double cLo = measuredCapacitance(run, g.at(lo, f));
  const double cHi = measuredCapacitance(run, g.at(hi, f));
  const double dv = g.at(hi, f).voltage - g.at(lo, f).voltage;
  const double slope = (1.0 / (cHi * cHi) - 1.0 / (cLo * cLo)) / dv;
  if (!(std::fabs(slope) > 0.0) || !std::isfinite(slope)) return std::nullopt;
  return 2.0 / (kElementaryChargeC * g.at(v, f).permittivity * std::fabs(slope));
}

// -w dC/dw = -dC/d ln f from the neighbouring frequencies at the same voltage, F/cm^2.
std::optional<double> frequencySlope(const SmallSignalRun& run, const Grid& g, std::size_t v,
                                     std::size_t f) {
  if (g.perVoltage < 2) return std::nullopt;
  const std::size_t lo = f == 0 ? 0 : f - 1;
  const std::size_t hi = std::min(f + 1, g.perVoltage - 1);
  const double dlnf = std::log(g.at(v, hi).y.frequencyHz / g.at(v, lo).y.frequencyHz);
  if (!(dlnf > 0.0)) return std::nullopt;
  return -(measuredCapacitance(run, g.at(v, hi)) - measuredCapacitance(run, g.at(v, lo))) / dlnf;
}

// Below this share of the larger charge change, the other sign's change is round-off (or the
// contact's surface charge, which no interior node holds) and names no depletion edge.
constexpr double kNegligibleChargeShare = 0.1;

// The layer that holds position x (cm): a layer boundary belongs to the layer behind it, as the
// boundary node carries that layer's values; -1 without a layer list.
int layerAt(const Device& d, double x) {
  if (d.layers == nullptr || d.layers->empty()) return -1;
  double back = 0.0;
  const int count = static_cast<int>(d.layers->size());
  for (int k = 0; k + 1 < count; ++k) {
    back += (*d.layers)[k].thickness.value * kCmPerMicron;
    if (x < back) return k;
  }
  return count - 1;
}

// The node where the depletion edge moves, from the change of the potential since the bias
// point before: the charge that changes, per node box, is the jump of the change of the
// displacement eps dE over it (Gauss's law, so trapped and free charge alike). The change has
// two signs, one on each side of the junction, equal in total; the side whose change spreads
// over the wider region (total over peak density) is the lighter doped one, where the edge
// moves farthest and whose permittivity sets d(1/C^2)/dV. Its densest node is returned; -1 when
// nothing changed. The contacts' own surface charge is left out.
int movingEdgeNode(const Device& d, const std::vector<double>& before,
                   std::vector<double>& charge) {
  const int count = d.nodeCount;
  std::fill(charge.begin(), charge.end(), 0.0);
  std::optional<double> lastDisplacement;
  double lastWidth = 0.0;
  struct Lobe {
    double total = 0.0, peakDensity = 0.0;
    int peakNode = -1;
  } lobes[2];
  for (int i = 0; i + 1 < count; ++i) {
    if (!(d.dx[i] > 0.0)) continue;  // the two nodes of a split interface
    const double change =
        ((d.vacuumLevel[i + 1] - before[i + 1]) - (d.vacuumLevel[i] - before[i])) / d.dx[i];
    const double displacement = d.epsR[i] * change;
    if (lastDisplacement) {
      charge[i] = displacement - *lastDisplacement;
      const double density = std::fabs(charge[i]) / (0.5 * (lastWidth + d.dx[i]));
      Lobe& lobe = lobes[charge[i] > 0.0 ? 0 : 1];
      lobe.total += std::fabs(charge[i]);
      if (density > lobe.peakDensity) {
        lobe.peakDensity = density;
        lobe.peakNode = i;
      }
    }
    lastDisplacement = displacement;
    lastWidth = d.dx[i];
  }
  const double larger = std::max(lobes[0].total, lobes[1].total);
  if (!(larger > 0.0) || !std::isfinite(larger)) return -1;
  int best = -1;
  double widest = 0.0;
  for (const Lobe& lobe : lobes) {
    if (lobe.total < kNegligibleChargeShare * larger || lobe.peakNode < 0) continue;
    const double width = lobe.total / lobe.peakDensity;
    if (width > widest) {
      widest = width;
      best = lobe.peakNode;
    }
  }
  return best;
}

void writeOptional(std::ostream& out, const std::optional<double>& v) {
  if (v) out << *v;
}

std::string tableText(const SmallSignalRun& run, const std::vector<AdmittanceRow>& rows,
                      std::size_t perVoltage) {
  std::ostringstream out;
  out << "V (V),f (Hz),C (nF/cm2),G (S/cm2),G/w (nF/cm2),1/C^2 (cm4/F2),W (um),N (cm-3),"
         "-w dC/dw (nF/cm2),|Z| (ohm cm2),phase (deg),spread\n";
  const Grid g{rows, perVoltage};
  for (std::size_t v = 0; v < g.voltages(); ++v) {
    for (std::size_t f = 0; f < perVoltage; ++f) {
      const AdmittanceRow& r = g.at(v, f);
      const Measured m = measuredRow(run, r);
      const double omega = 2.0 * std::numbers::pi * r.y.frequencyHz;
      out << r.voltage << ',' << r.y.frequencyHz << ',' << m.capacitance * kNanofaradPerFarad << ','
          << m.conductance << ',' << m.conductance / omega * kNanofaradPerFarad << ',';
      // A capacitance below the resolution (written as 0) has no 1/C^2 and no W.
      if (resolvedAdmittance(r.y).capacitance != 0.0 || r.y.capacitance == 0.0) {
        out << 1.0 / (m.capacitance * m.capacitance) << ','
            << r.permittivity / m.capacitance * kMicronPerCm;
      } else {
        out << ',';
      }
      out << ',';
      writeOptional(out, apparentDoping(run, g, v, f));
      out << ',';
      const auto slope = frequencySlope(run, g, v, f);
      writeOptional(out, slope ? std::optional(*slope * kNanofaradPerFarad) : std::nullopt);
      out << ',' << m.impedance << ',' << m.phaseDeg << ',' << r.y.spread << '\n';
    }
  }
  return out.str();
}

}  // namespace

Admittance resolvedAdmittance(const Admittance& y) {
  const double omega = 2.0 * std::numbers::pi * y.frequencyHz;
  Admittance r = y;
  if (std::fabs(y.conductance) < y.resolution) r.conductance = 0.0;
  if (std::fabs(omega * y.capacitance) < y.resolution) r.capacitance = 0.0;
  return r;
}

BelowResolution belowResolution(const std::vector<AdmittanceRow>& rows) {
  BelowResolution b;
  for (const AdmittanceRow& row : rows) {
    const Admittance r = resolvedAdmittance(row.y);
    const bool conductance = r.conductance != row.y.conductance;
    const bool capacitance = r.capacitance != row.y.capacitance;
    if (!conductance && !capacitance) continue;
    b.conductances += conductance ? 1 : 0;
    b.capacitances += capacitance ? 1 : 0;
    b.largestResolution = std::max(b.largestResolution, row.y.resolution);
    b.vMin = std::min(b.vMin, row.voltage);
    b.vMax = std::max(b.vMax, row.voltage);
    b.fMin = std::min(b.fMin, row.y.frequencyHz);
    b.fMax = std::max(b.fMax, row.y.frequencyHz);
  }
  return b;
}

Measured withExternalResistances(const Admittance& y, double seriesOhmCm2,
                                 std::optional<double> shuntOhmCm2) {
  const double omega = 2.0 * std::numbers::pi * y.frequencyHz;
  Complex device{y.conductance + (shuntOhmCm2 ? 1.0 / *shuntOhmCm2 : 0.0), omega * y.capacitance};
  Complex z = reciprocal(device);
  z.re += seriesOhmCm2;
  const Complex measured = reciprocal(z);
  return Measured{measured.re, measured.im / omega, std::hypot(z.re, z.im),
                  std::atan2(z.im, z.re) * kDegreesPerRadian};
}

bool SmallSignalRun::analyse(Device& d, double voltage) {
  if (failed()) return false;
  if (!work) work.emplace(d.nodeCount);
  if (layerNames.empty() && d.layers != nullptr) {
    for (const Layer& layer : *d.layers) layerNames.push_back(layer.name);
  }
  lineariseBiasPoint(d, contacts, request.traps, *work);
  // Until the depletion edge is seen to move: the interval with the fewest free carriers.
  const int k = work->readInterval;
  double permittivity =
      2.0 * kVacuumPermittivityFPerCm * d.epsR[k] * d.epsR[k + 1] / (d.epsR[k] + d.epsR[k + 1]);
  int layer = layerAt(d, d.x[k]);
  bool edgeSeen = false;
  if (previousVacuumLevel_.size() == static_cast<std::size_t>(d.nodeCount)) {
    chargeChange_.resize(d.nodeCount);
    const int edge = movingEdgeNode(d, previousVacuumLevel_, chargeChange_);
    if (edge >= 0) {
      edgeSeen = true;
      layer = layerAt(d, d.x[edge]);
      permittivity =
          kVacuumPermittivityFPerCm * (layer >= 0 ? (*d.layers)[layer].epsR.value : d.epsR[edge]);
    }
  }
  previousVacuumLevel_ = d.vacuumLevel;
  if (edgeSeen) {
    // The points before, analysed before any change was seen, take this one's layer.
    for (std::size_t r = provisionalCv_; r < cv.size(); ++r) {
      cv[r].permittivity = permittivity;
      cv[r].layer = layer;
    }
    for (std::size_t r = provisionalCf_; r < cf.size(); ++r) {
      cf[r].permittivity = permittivity;
      cf[r].layer = layer;
    }
  }
  auto record = [&](double f, std::vector<AdmittanceRow>& rows) {
    const Admittance y = admittanceAt(d, *work, f);
    if (!(y.spread <= kSpreadLimit)) {
      std::ostringstream text;
      text << "the small-signal analysis stopped at " << voltage << " V, " << f
           << " Hz: the total current differs by " << y.spread
           << " (relative) between intervals, above " << kSpreadLimit
           << "; no capacitance is written for this point";
      failure = text.str();
      return false;
    }
    rows.push_back(AdmittanceRow{voltage, y, permittivity, layer});
    return true;
  };
  if (request.cvFrequencyHz && !record(*request.cvFrequencyHz, cv)) return false;
  for (const double f : request.cfFrequenciesHz) {
    if (!record(f, cf)) return false;
  }
  if (edgeSeen) {
    provisionalCv_ = cv.size();
    provisionalCf_ = cf.size();
  }
  return true;
}

std::string cvText(const SmallSignalRun& run) { return tableText(run, run.cv, 1); }

std::string cfText(const SmallSignalRun& run) {
  return tableText(run, run.cf, run.request.cfFrequenciesHz.size());
}

std::optional<std::string> nonFiniteCell(const std::string& table) {
  std::istringstream in(table);
  std::string headerLine;
  std::getline(in, headerLine);
  const std::vector<std::string_view> header = splitFields(headerLine, ',');
  std::string line;
  while (std::getline(in, line)) {
    const std::vector<std::string_view> row = splitFields(line, ',');
    for (std::size_t k = 0; k < row.size() && k < header.size(); ++k) {
      if (row[k].empty() || parseFiniteNumber(row[k])) continue;
      std::string where(header[k]);
      if (row.size() > 1) {
        where += " at " + std::string(row[0]) + " V, " + std::string(row[1]) + " Hz";
      }
      return where + " is " + std::string(row[k]);
    }
  }
  return std::nullopt;
}

std::optional<MottSchottkyFit> mottSchottkyFit(const SmallSignalRun& run, double kT) {
  std::vector<const AdmittanceRow*> rows;
  for (const AdmittanceRow& r : run.cv) {
    if (r.voltage <= 0.0) rows.push_back(&r);
  }
  if (rows.size() < 2) {
    rows.clear();
    for (const AdmittanceRow& r : run.cv) rows.push_back(&r);
  }
  if (rows.size() < 2) return std::nullopt;
  auto inverseSquare = [&](const AdmittanceRow& r) {
    const double c = measuredCapacitance(run, r);
    return 1.0 / (c * c);
  };
  double sv = 0, sy = 0, svv = 0, svy = 0, eps = 0;
  double vMin = HUGE_VAL, vMax = -HUGE_VAL;
  for (const AdmittanceRow* r : rows) {
    const double y = inverseSquare(*r);
    sv += r->voltage;
    sy += y;
    svv += r->voltage * r->voltage;
    svy += r->voltage * y;
    eps += r->permittivity;
    vMin = std::min(vMin, r->voltage);
    vMax = std::max(vMax, r->voltage);
  }
  const double n = static_cast<double>(rows.size());
  const double denominator = n * svv - sv * sv;
  if (!(denominator > 0.0)) return std::nullopt;
  const double slope = (n * svy - sv * sy) / denominator;
  const double intercept = (sy - slope * sv) / n;
  if (!(slope < 0.0) || !std::isfinite(slope) || !(-intercept / slope > vMax)) return std::nullopt;
  eps /= n;
  // R^2 of the line, and the local doping between neighbouring voltages of the range.
  double residual = 0.0, total = 0.0;
  const double mean = sy / n;
  for (const AdmittanceRow* r : rows) {
    const double y = inverseSquare(*r);
    residual += (y - slope * r->voltage - intercept) * (y - slope * r->voltage - intercept);
    total += (y - mean) * (y - mean);
  }
  const double rSquared = total > 0.0 ? 1.0 - residual / total : 1.0;
  double localMin = HUGE_VAL, localMax = 0.0;
  for (std::size_t k = 0; k + 1 < rows.size(); ++k) {
    const AdmittanceRow& a = *rows[k];
    const AdmittanceRow& b = *rows[k + 1];
    const double local = (inverseSquare(b) - inverseSquare(a)) / (b.voltage - a.voltage);
    const double localEps = 0.5 * (a.permittivity + b.permittivity);
    const double doping = local < 0.0 ? 2.0 / (kElementaryChargeC * localEps * -local) : HUGE_VAL;
    localMin = std::min(localMin, doping);
    localMax = std::max(localMax, doping);
  }
  const bool line =
      rSquared >= kDepletionLineRSquared && localMax <= kDepletionLineDopingRatio * localMin;
  // The layer most rows name.
  int layer = rows.front()->layer;
  std::size_t most = 0;
  for (const AdmittanceRow* r : rows) {
    const auto same = static_cast<std::size_t>(std::count_if(
        rows.begin(), rows.end(), [&](const AdmittanceRow* o) { return o->layer == r->layer; }));
    if (same > most) {
      most = same;
      layer = r->layer;
    }
  }
  return MottSchottkyFit{2.0 / (kElementaryChargeC * eps * std::fabs(slope)),
                         -intercept / slope + kT,
                         vMin,
                         vMax,
                         static_cast<int>(rows.size()),
                         slope,
                         intercept,
                         rSquared,
                         localMin,
                         localMax,
                         line,
                         layer,
                         eps / kVacuumPermittivityFPerCm};
}

std::vector<StepSummary> stepSummaries(const SmallSignalRun& run) {
  std::vector<StepSummary> out;
  const Grid g{run.cf, run.request.cfFrequenciesHz.size()};
  for (std::size_t v = 0; v < g.voltages(); ++v) {
    StepSummary s{g.at(v, 0).voltage, measuredCapacitance(run, g.at(v, 0)),
                  measuredCapacitance(run, g.at(v, g.perVoltage - 1)), std::nullopt};
    double largest = 0.0;
    std::size_t peak = 0;
    for (std::size_t f = 1; f + 1 < g.perVoltage; ++f) {
      const auto slope = frequencySlope(run, g, v, f);
      if (slope && *slope > largest) {
        largest = *slope;
        peak = f;
      }
    }
    // The largest slope at the first or last frequency that has one is the flank of a step
    // beyond the range, not its inflection.
    if (peak > 1 && peak + 2 < g.perVoltage) {
      // The vertex of the parabola through the peak and its neighbours, in ln f (the grid may
      // be uneven: a list of frequencies).
      const double x0 = std::log(g.at(v, peak - 1).y.frequencyHz);
      const double x1 = std::log(g.at(v, peak).y.frequencyHz);
      const double x2 = std::log(g.at(v, peak + 1).y.frequencyHz);
      const double y0 = frequencySlope(run, g, v, peak - 1).value_or(0.0);
      const double y2 = frequencySlope(run, g, v, peak + 1).value_or(0.0);
      const double y1 = largest;
      const double numerator =
          (x1 - x0) * (x1 - x0) * (y1 - y2) - (x1 - x2) * (x1 - x2) * (y1 - y0);
      const double denominator = (x1 - x0) * (y1 - y2) - (x1 - x2) * (y1 - y0);
      double vertex = x1;
      if (denominator != 0.0 && std::isfinite(numerator / denominator)) {
        vertex = std::clamp(x1 - 0.5 * numerator / denominator, x0, x2);
      }
      s.inflectionHz = std::exp(vertex);
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace pvstack
