// SPDX-License-Identifier: MIT
#include "results/run_summary.h"

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>

#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

constexpr double kMilliwattPerWatt = 1e3;

// Keys stay in the order written here, which groups them for a reader.
using json = nlohmann::ordered_json;

json optionalNumber(const std::optional<double>& v) { return v ? json(*v) : json(nullptr); }

json stageJson(const StageOutcome& stage) {
  json j = {{"name", stage.name}, {"status", statusWord(stage.status)}};
  j["message"] = stage.message.empty() ? json(nullptr) : json(stage.message);
  if (stage.pointsRequested >= 0) {
    j["points_solved"] = stage.pointsSolved;
    j["points_requested"] = stage.pointsRequested;
  }
  return j;
}

json figuresJson(const RunSummary& s) {
  if (!s.figures) return nullptr;
  const FiguresOfMerit& f = *s.figures;
  return {{"Voc_V", f.voc},
          {"Jsc_mA_per_cm2", f.jsc},
          {"FF_percent", f.fillFactor},
          {"Pmax_mW_per_cm2", f.pmax},
          {"Vmp_V", optionalNumber(f.vmp)},
          {"Jmp_mA_per_cm2", optionalNumber(f.jmp)},
          {"Pin_mW_per_cm2", optionalNumber(s.incidentPowerMwPerCm2)},
          {"efficiency_percent", optionalNumber(trueEfficiencyPercent(s))},
          {"efficiency_at_100_mW_per_cm2_percent", f.pmax}};
}

const char* lightSource(const RunSummary& s) {
  if (!s.illuminated) return "none";
  return s.generationInput ? "generation_table" : "spectrum";
}

// The light intensity is written only when it is not 1, so that a run at the file's light keeps
// the summary it always had.
json conditionsJson(const RunSummary& s) {
  json c = {{"temperature_K", s.temperatureK}, {"light", lightSource(s)}};
  if (s.lightIntensity != 1.0) c["light_intensity"] = s.lightIntensity;
  c["quantum_efficiency_scan"] = s.quantumEfficiency;
  // The scan's conditions only when an option gave one (each then as in force, default or
  // given), so that a run without them keeps the summary it always had.
  if (s.qeConditions) {
    const QeRequest& q = *s.qeConditions;
    const QeRange range =
        q.range.value_or(QeRange{kQeFirstWavelengthNm, kQeLastWavelengthNm, kQeStepNm});
    c["quantum_efficiency_conditions"] = {
        {"bias_light", qeBiasWord(q.bias.value_or(QeBiasLight::kNone))},
        {"voltage_V", q.voltage()},
        {"wavelengths_nm",
         {{"first", range.firstNm}, {"last", range.lastNm}, {"step", range.stepNm}}}};
  }
  return c;
}

}  // namespace

const char* statusWord(StageStatus status) {
  switch (status) {
    case StageStatus::kSolved:
      return "solved";
    case StageStatus::kFailed:
      return "failed";
    case StageStatus::kSkipped:
      return "skipped";
  }
  return "unknown";
}

std::optional<double> trueEfficiencyPercent(const RunSummary& s) {
  if (!s.figures || !s.incidentPowerMwPerCm2 || *s.incidentPowerMwPerCm2 <= 0.0) {
    return std::nullopt;
  }
  return s.figures->pmax / *s.incidentPowerMwPerCm2 * 100.0;
}

std::optional<double> incidentPower(const Ambient& a) {
  if (!a.illuminated || a.generationInput) return std::nullopt;
  // The reader stores each point as a wavelength (m) and a photon flux (cm^-2 s^-1); the power
  // of a point is its flux times the photon energy h c / λ.
  double wattsPerCm2 = 0.0;
  for (std::size_t k = 0; k < a.spectrumX.size() && k < a.spectrumY.size(); ++k) {
    wattsPerCm2 += a.spectrumY[k] * kPlanckJs * kLightSpeedMPerS / a.spectrumX[k];
  }
  return wattsPerCm2 * kMilliwattPerWatt;
}

std::optional<std::string> efficiencyNote(const RunSummary& s) {
  if (!s.figures) return std::nullopt;
  std::ostringstream text;
  if (s.generationInput) {
    text << "pvstack: note: the light comes from a generation table, which carries no incident "
            "power: the efficiency printed and in IV.csv is Pmax ("
         << s.figures->pmax
         << " mW/cm2) read against 100 mW/cm2, not a true efficiency; summary.json holds "
            "efficiency null\n";
    return text.str();
  }
  if (!s.incidentPowerMwPerCm2) return std::nullopt;
  const double pin = *s.incidentPowerMwPerCm2;
  if (std::fabs(pin - kReferenceSunMwPerCm2) <= kSunPowerNoteFraction * kReferenceSunMwPerCm2) {
    return std::nullopt;
  }
  text << "pvstack: note: the spectrum carries " << pin
       << " mW/cm2, not 100: the efficiency printed and in IV.csv is Pmax read against 100 "
          "mW/cm2; Pmax / Pin = ";
  if (const auto eta = trueEfficiencyPercent(s)) {
    text << *eta << " % (in summary.json)\n";
  } else {
    text << "undefined (no incident power)\n";
  }
  return text.str();
}

const StageOutcome* findStage(const RunSummary& s, const std::string& name) {
  for (const StageOutcome& stage : s.stages) {
    if (stage.name == name) return &stage;
  }
  return nullptr;
}

json smallSignalJson(const SmallSignalRecord& r) {
  json fit = nullptr;
  if (r.mottSchottky) {
    const MottSchottkyRecord& m = *r.mottSchottky;
    fit = {{"doping_per_cm3", m.dopingPerCm3},
           {"built_in_V", m.builtInV},
           {"range_V", {m.vMin, m.vMax}},
           {"points", m.points},
           {"slope_cm4_per_F2_V", m.slope},
           {"intercept_cm4_per_F2", m.intercept},
           {"r_squared", m.rSquared},
           {"local_doping_range_per_cm3",
            {m.localDopingMin,
             optionalNumber(std::isfinite(m.localDopingMax) ? std::optional(m.localDopingMax)
                                                            : std::nullopt)}},
           {"depletion_line", m.depletionLine},
           {"permittivity",
            {{"layer", m.layerNumber > 0 ? json(m.layerNumber) : json(nullptr)},
             {"layer_name", m.layerName},
             {"relative", m.relativePermittivity}}}};
  }
  json steps = json::array();
  for (const CapacitanceStepRecord& c : r.steps) {
    steps.push_back({{"voltage_V", c.voltage},
                     {"c_low_frequency_nF_per_cm2", c.lowFrequencyCapacitance * 1e9},
                     {"c_high_frequency_nF_per_cm2", c.highFrequencyCapacitance * 1e9},
                     {"inflection_Hz", optionalNumber(c.inflectionHz)}});
  }
  auto resolution = [](const std::optional<ResolutionRecord>& b) -> json {
    if (!b) return nullptr;
    return {{"conductance", b->conductances},
            {"capacitance", b->capacitances},
            {"largest_resolution_S_per_cm2", optionalNumber(b->largestResolution)}};
  };
  return {{"traps", r.traps},
          {"cv_frequency_Hz", optionalNumber(r.cvFrequencyHz)},
          {"cf_frequencies", r.cfFrequencies.size()},
          {"series_ohm_cm2", r.seriesOhmCm2},
          {"shunt_ohm_cm2", optionalNumber(r.shuntOhmCm2)},
          {"mott_schottky", fit},
          {"capacitance_steps", steps},
          {"below_resolution",
           {{"cv", resolution(r.cvBelowResolution)}, {"cf", resolution(r.cfBelowResolution)}}}};
}

namespace {

// The temperature models' parameters and the material values each layer used.
json temperatureModelsJson(const RunSummary& s) {
  json layers = json::array();
  int number = 1;
  for (const LayerAtTemperature& l : *s.temperatureModels) {
    layers.push_back({{"layer", number++},
                      {"name", l.name},
                      {"varshni_alpha_eV_per_K", l.varshniAlphaEvPerK},
                      {"varshni_beta_K", l.varshniBetaK},
                      {"conduction_band_share", l.conductionBandShare},
                      {"gamma_n", l.gammaN},
                      {"gamma_p", l.gammaP},
                      {"band_gap_eV", l.bandGap},
                      {"affinity_eV", l.affinity},
                      {"nc_per_cm3", l.nc},
                      {"nv_per_cm3", l.nv},
                      {"mu_n_cm2_per_Vs", l.muN},
                      {"mu_p_cm2_per_Vs", l.muP}});
  }
  return {{"reference_temperature_K", kModelReferenceTemperatureK},
          {"temperature_K", s.temperatureK},
          {"layers", layers}};
}

json circuitJson(const CircuitRecord& c) {
  json points = json::array();
  for (const CircuitPointRecord& p : c.points) {
    points.push_back({{"voltage_V", p.voltage},
                      {"device_voltage_V", p.deviceVoltage},
                      {"current_mA_per_cm2", p.current}});
  }
  return {{"series_ohm_cm2", c.seriesOhmCm2},
          {"shunt_ohm_cm2", optionalNumber(c.shuntOhmCm2)},
          {"short_circuit_device_voltage_V", optionalNumber(c.shortCircuitDeviceVoltage)},
          {"points", points}};
}

}  // namespace

std::string summaryJson(const RunSummary& s) {
  json stages = json::array();
  for (const StageOutcome& stage : s.stages) stages.push_back(stageJson(stage));
  json profiles = json::array();
  for (const ProfileFileRecord& p : s.profiles) {
    profiles.push_back({{"request", p.request}, {"voltage_V", p.voltage}, {"file", p.file}});
  }
  json overrides = json::array();
  for (const OverrideRecord& o : s.overrides) {
    overrides.push_back({{"key", o.key}, {"value", o.text}});
  }
  json options = json::object();
  for (const OptionRecord& o : s.options) {
    const json value = o.value ? json(*o.value) : json(true);
    if (!options.contains(o.name)) {
      options[o.name] = value;
    } else {
      // An option whose every occurrence counts: its values as a list.
      if (!options[o.name].is_array()) options[o.name] = json::array({options[o.name]});
      options[o.name].push_back(value);
    }
  }
  json doc = {
      {"program", {{"name", "pvstack"}, {"version", kProgramVersion}}},
      {"status", s.exitStatus == 0 ? "solved" : "failed"},
      {"exit_status", s.exitStatus},
      {"inputs",
       {{"ambient", s.ambientPath},
        {"device", s.devicePath},
        {"settings", s.settingsPath.empty() ? json(nullptr) : json(s.settingsPath)}}},
      {"overrides", overrides},
      {"output_folder", s.outputFolder},
      {"working_folder", s.workingFolder},
      {"options", options},
      {"solver_settings",
       {{"solver_mode", s.solverMode},
        {"max_iterations", s.maxIterations},
        {"tolerance_eV", s.tolerance},
        {"step_limit_eV", s.stepLimit},
        {"field_scale_V_per_cm", s.fieldScale}}},
      {"device", {{"node_count", s.nodeCount}, {"layer_boundaries_um", s.layerBoundariesUm}}},
      {"conditions", conditionsJson(s)},
      {"stages", stages},
      {"figures_of_merit", figuresJson(s)},
      {"current_sign_generation_positive", s.currentSignGenerationPositive},
      {"bias_point_solves", s.biasPointSolves},
      {"newton_iterations", s.newtonIterations},
      {"result_files_written", s.resultFilesWritten},
      {"profiles", profiles},
      {"run_seconds", s.runSeconds},
  };
  if (s.smallSignal) doc["small_signal"] = smallSignalJson(*s.smallSignal);
  if (s.temperatureModels) doc["temperature_models"] = temperatureModelsJson(s);
  if (s.circuit) doc["external_circuit"] = circuitJson(*s.circuit);
  return doc.dump(2) + "\n";
}

}  // namespace pvstack
