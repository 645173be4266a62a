// SPDX-License-Identifier: MIT
#include "overrides/overrides.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>

#include "io/c_number.h"
#include "io/diagnostics.h"
#include "io/layer_fields.h"
#include "overrides/voltage_list.h"

namespace pvstack {
namespace {

// ---- Key tables ------------------------------------------------------------------------

// Where a layer key stands in the list of keys (the order of the device file) and whether
// the layer must have the band-tail block for the value to exist.
enum class LayerGroup { kBasic, kStates, kMesh, kTemperature };

struct LayerKey {
  std::string_view key;
  std::string_view alias;  // the record's field name where it differs from the key
  TextValue Layer::*member;
  LayerGroup group;
  std::string_view meaning;
};

constexpr std::array<LayerKey, 33> kLayerKeys{{
    {"thickness", "", &Layer::thickness, LayerGroup::kBasic, "thickness, µm"},
    {"epsR", "", &Layer::epsR, LayerGroup::kBasic, "relative permittivity"},
    {"bandGap", "", &Layer::bandGap, LayerGroup::kBasic, "band gap, eV"},
    {"affinity", "", &Layer::affinity, LayerGroup::kBasic, "electron affinity, eV"},
    {"nc", "", &Layer::nc, LayerGroup::kBasic, "conduction-band density of states, cm^-3"},
    {"nv", "", &Layer::nv, LayerGroup::kBasic, "valence-band density of states, cm^-3"},
    {"muN", "", &Layer::muN, LayerGroup::kBasic, "electron mobility, cm^2/(V s)"},
    {"muP", "", &Layer::muP, LayerGroup::kBasic, "hole mobility, cm^2/(V s)"},
    {"donors", "donorDensity", &Layer::donorDensity, LayerGroup::kBasic,
     "shallow donor density, cm^-3"},
    {"acceptors", "acceptorDensity", &Layer::acceptorDensity, LayerGroup::kBasic,
     "shallow acceptor density, cm^-3"},
    {"cbTail.energy", "cbTailEnergy", &Layer::cbTailEnergy, LayerGroup::kStates,
     "conduction-band tail energy, eV (0: default)"},
    {"cbTail.density", "cbTailDensity", &Layer::cbTailDensity, LayerGroup::kStates,
     "conduction-band tail density at Ec, cm^-3 eV^-1"},
    {"cbTail.sigmaN", "cbTailSigmaN", &Layer::cbTailSigmaN, LayerGroup::kStates,
     "conduction-band tail electron capture cross-section, cm^2"},
    {"cbTail.sigmaP", "cbTailSigmaP", &Layer::cbTailSigmaP, LayerGroup::kStates,
     "conduction-band tail hole capture cross-section, cm^2"},
    {"vbTail.energy", "vbTailEnergy", &Layer::vbTailEnergy, LayerGroup::kStates,
     "valence-band tail energy, eV (0: default)"},
    {"vbTail.density", "vbTailDensity", &Layer::vbTailDensity, LayerGroup::kStates,
     "valence-band tail density at Ev, cm^-3 eV^-1"},
    {"vbTail.sigmaN", "vbTailSigmaN", &Layer::vbTailSigmaN, LayerGroup::kStates,
     "valence-band tail electron capture cross-section, cm^2"},
    {"vbTail.sigmaP", "vbTailSigmaP", &Layer::vbTailSigmaP, LayerGroup::kStates,
     "valence-band tail hole capture cross-section, cm^2"},
    {"midgap.split", "midgapSplit", &Layer::midgapSplit, LayerGroup::kStates,
     "boundary between donor- and acceptor-like midgap states, eV below Ec"},
    {"midgap.acceptorDensity", "midgapAcceptorDensity", &Layer::midgapAcceptorDensity,
     LayerGroup::kStates, "acceptor-like midgap density, cm^-3 eV^-1"},
    {"midgap.acceptorSigmaN", "midgapAcceptorSigmaN", &Layer::midgapAcceptorSigmaN,
     LayerGroup::kStates, "acceptor-like midgap electron capture cross-section, cm^2"},
    {"midgap.acceptorSigmaP", "midgapAcceptorSigmaP", &Layer::midgapAcceptorSigmaP,
     LayerGroup::kStates, "acceptor-like midgap hole capture cross-section, cm^2"},
    {"midgap.donorDensity", "midgapDonorDensity", &Layer::midgapDonorDensity, LayerGroup::kStates,
     "donor-like midgap density, cm^-3 eV^-1"},
    {"midgap.donorSigmaN", "midgapDonorSigmaN", &Layer::midgapDonorSigmaN, LayerGroup::kStates,
     "donor-like midgap electron capture cross-section, cm^2"},
    {"midgap.donorSigmaP", "midgapDonorSigmaP", &Layer::midgapDonorSigmaP, LayerGroup::kStates,
     "donor-like midgap hole capture cross-section, cm^2"},
    {"meshMin", "", &Layer::meshMin, LayerGroup::kMesh, "mesh step at the layer's faces, nm"},
    {"meshMax", "", &Layer::meshMax, LayerGroup::kMesh, "largest mesh step inside the layer, nm"},
    {"radiative", "radiativeCoefficient", &Layer::radiativeCoefficient, LayerGroup::kMesh,
     "radiative recombination coefficient, cm^3/s"},
    {"varshniAlpha", "", &Layer::varshniAlpha, LayerGroup::kTemperature,
     "Varshni alpha of the band gap, eV/K (temperature models)"},
    {"varshniBeta", "", &Layer::varshniBeta, LayerGroup::kTemperature,
     "Varshni beta of the band gap, K, above 0 (temperature models)"},
    {"conductionBandShare", "", &Layer::conductionBandShare, LayerGroup::kTemperature,
     "share of the gap change the conduction band takes, 0 to 1 (temperature models; default "
     "0.5)"},
    {"gammaN", "", &Layer::gammaN, LayerGroup::kTemperature,
     "electron mobility exponent, mu ~ T^-gammaN (temperature models; default 0)"},
    {"gammaP", "", &Layer::gammaP, LayerGroup::kTemperature,
     "hole mobility exponent, mu ~ T^-gammaP (temperature models; default 0)"},
}};

struct DefectKey {
  std::string_view key;
  std::string_view alias;
  TextValue DefectSpec::*member;
  std::string_view meaning;
};

constexpr std::array<DefectKey, 5> kDefectKeys{{
    {"density", "", &DefectSpec::density, "defect density, cm^-3"},
    {"energy", "energyLevel", &DefectSpec::energyLevel, "level or band centre below Ec, eV"},
    {"width", "", &DefectSpec::width, "band width or Gaussian standard deviation, eV"},
    {"sigmaN", "", &DefectSpec::sigmaN, "electron capture cross-section, cm^2"},
    {"sigmaP", "", &DefectSpec::sigmaP, "hole capture cross-section, cm^2"},
}};

struct DefectIntKey {
  std::string_view key;
  int DefectSpec::*member;
  std::string_view meaning;
};

constexpr std::array<DefectIntKey, 2> kDefectIntKeys{{
    {"chargeType", &DefectSpec::chargeType,
     "1 donor-like, 0 acceptor-like, other: recombination only"},
    {"distribution", &DefectSpec::distribution, "0 single level, 1 uniform band, other Gaussian"},
}};

struct AmbientKey {
  std::string_view key;
  std::string_view alias;
  double& (*value)(Ambient&);  // the value the key names
  bool barrier;                // used only when the ambient file gives contact barriers
  std::string_view meaning;
};

constexpr std::string_view kShuntResistanceKey = "shuntResistance";
// The value of ambient.shuntResistance that removes the shunt (an infinite resistance).
constexpr std::string_view kNoShuntWord = "none";

constexpr std::array<AmbientKey, 12> kAmbientKeys{{
    {"temperature", "", [](Ambient& a) -> double& { return a.temperature; }, false,
     "temperature, K"},
    {"intensity", "", [](Ambient& a) -> double& { return a.intensity; }, false,
     "light intensity, a factor on the illumination file's photon flux or generation rates, "
     "above 0 (1, the default: as the file gives)"},
    {"frontSn", "snLeft", [](Ambient& a) -> double& { return a.contacts.velocities.snLeft; }, false,
     "front electron surface recombination velocity, cm/s"},
    {"frontSp", "spLeft", [](Ambient& a) -> double& { return a.contacts.velocities.spLeft; }, false,
     "front hole surface recombination velocity, cm/s"},
    {"frontReflectance", "", [](Ambient& a) -> double& { return a.contacts.frontReflectance; },
     false, "front reflectance, 0 to 1"},
    {"backSn", "snRight", [](Ambient& a) -> double& { return a.contacts.velocities.snRight; },
     false, "back electron surface recombination velocity, cm/s"},
    {"backSp", "spRight", [](Ambient& a) -> double& { return a.contacts.velocities.spRight; },
     false, "back hole surface recombination velocity, cm/s"},
    {"backReflectance", "", [](Ambient& a) -> double& { return a.contacts.backReflectance; }, false,
     "back reflectance, 0 to 1"},
    {"frontBarrier", "barrierLeft", [](Ambient& a) -> double& { return a.contacts.barrierLeft; },
     true, "Ec - EF at the front contact, eV (only when the ambient file gives contact barriers)"},
    {"backBarrier", "barrierRight", [](Ambient& a) -> double& { return a.contacts.barrierRight; },
     true, "Ec - EF at the back contact, eV (only when the ambient file gives contact barriers)"},
    {"seriesResistance", "", [](Ambient& a) -> double& { return a.seriesResistance; }, false,
     "series resistance of the current-voltage points, ohm cm2, 0 or above (0, the default: "
     "none)"},
    {kShuntResistanceKey, "", [](Ambient& a) -> double& { return a.shuntResistance; }, false,
     "shunt resistance across the device, ohm cm2, above 0, or none (the default: no shunt)"},
}};

constexpr std::string_view kVoltagesKey = "voltages";
constexpr std::string_view kVoltagesMeaning =
    "applied voltages, V: a list a,b,c or a range start:step:stop (stop included)";

struct SettingsKey {
  std::string_view key;
  double& (*value)(SolverSettings&);  // the value the key names
  std::string_view meaning;
};

constexpr std::array<SettingsKey, 5> kSettingsKeys{{
    {"maxIterations", [](SolverSettings& s) -> double& { return s.limits.maxIterations; },
     "iteration limit, 1 to 100000"},
    {"tolerance", [](SolverSettings& s) -> double& { return s.limits.tolerance; },
     "convergence tolerance, eV, above 0"},
    {"stepLimit", [](SolverSettings& s) -> double& { return s.limits.stepLimit; },
     "largest change per iteration, eV, above 0"},
    {"fieldScale", [](SolverSettings& s) -> double& { return s.limits.fieldScale; },
     "field scale of the mobilities, V/cm, not 0"},
    {"fieldEnhancementThreshold",
     [](SolverSettings& s) -> double& { return s.fieldEnhancementThreshold; },
     "field above which trap capture is field-enhanced, V/cm, 0 or above"},
}};

constexpr std::string_view kSolverModeKey = "solverMode";
constexpr std::string_view kSolverModeMeaning =
    "bias-point solver: 0 coupled Newton, 1 quasi-Fermi-level (whole number)";
constexpr std::string_view kTemperatureModelsKey = "temperatureModels";
constexpr std::string_view kTemperatureModelsMeaning =
    "temperature models of Eg, affinity, Nc, Nv and the mobilities: 0 off, 1 on (the device "
    "file's values then hold at 300 K)";

constexpr std::string_view kAmbientWord = "ambient";
constexpr std::string_view kSettingsWord = "settings";
constexpr std::string_view kLayerWord = "layer";
constexpr std::string_view kDefectWord = "defect";

// ---- Text helpers ----------------------------------------------------------------------

bool sameWord(std::string_view a, std::string_view b) {
  const auto lower = [](char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

bool matches(std::string_view word, std::string_view key, std::string_view alias) {
  return sameWord(word, key) || (!alias.empty() && sameWord(word, alias));
}

std::string_view trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

std::string inQuotes(std::string_view text) { return "\"" + std::string(text) + "\""; }

// "<prefix><digits>" in any letter case: the number, saturated at SIZE_MAX when it is too
// large to hold (it is out of range then anyway); nothing for any other word.
std::optional<std::size_t> numberedWord(std::string_view word, std::string_view prefix) {
  if (word.size() <= prefix.size() || !sameWord(word.substr(0, prefix.size()), prefix)) {
    return std::nullopt;
  }
  const std::string_view digits = word.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::size_t n = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (error != std::errc()) return SIZE_MAX;
  return n;
}

// A layer name can stand in a key when it cannot be read as anything else.
bool usableName(std::string_view name) {
  return !name.empty() && name.find_first_of(".=") == std::string_view::npos &&
         !sameWord(name, kAmbientWord) && !sameWord(name, kSettingsWord) &&
         !numberedWord(name, kLayerWord);
}

std::string layerPlace(const std::vector<Layer>& layers, std::size_t index) {
  const std::string& name = layers[index].name;
  return "layer " + std::to_string(index + 1) + (name.empty() ? "" : " (" + name + ")");
}

template <typename Keys>
std::string keyNames(const Keys& keys, std::string_view prefix = "") {
  std::string names;
  for (const auto& k : keys)
    names += (names.empty() ? "" : ", ") + std::string(prefix) + std::string(k.key);
  return names;
}

// The io table entry (name in messages, allowed range) of a layer value. Every member a key
// names is in the tables; the test that applies every listed key would fail otherwise.
const LayerField& layerField(TextValue Layer::*member) {
  static const std::vector<LayerField> all = [] {
    std::vector<LayerField> fields{kThicknessField, kMeshMinField, kMeshMaxField, kRadiativeField};
    fields.insert(fields.end(), kBasicValueFields.begin(), kBasicValueFields.end());
    fields.insert(fields.end(), kConductionTailFields.begin(), kConductionTailFields.end());
    fields.insert(fields.end(), kValenceTailFields.begin(), kValenceTailFields.end());
    fields.insert(fields.end(), kMidgapFields.begin(), kMidgapFields.end());
    fields.insert(fields.end(), kTemperatureFields.begin(), kTemperatureFields.end());
    return fields;
  }();
  return *std::find_if(all.begin(), all.end(),
                       [&](const LayerField& f) { return f.member == member; });
}

const DefectField& defectField(TextValue DefectSpec::*member) {
  return *std::find_if(kDefectValueFields.begin(), kDefectValueFields.end(),
                       [&](const DefectField& f) { return f.member == member; });
}

// ---- Resolving a key to the value it names ---------------------------------------------

// The value one key names inside a copy of the records, with what is needed to check it.
struct Target {
  std::string place;  // "layer 2 (absorber), defect 1", "ambient", "settings"
  TextValue* text = nullptr;
  std::string_view fieldName;  // of text, as the device reader names it
  Allowed allowed = Allowed::kAnyFinite;
  int* integer = nullptr;
  double* number = nullptr;    // an ambient or settings value
  bool noneIsNoShunt = false;  // the word none writes kNoShunt (ambient.shuntResistance)
  std::vector<double>* voltages = nullptr;
  // The check the reader of the value's file makes of the whole record, if any.
  std::optional<std::string> (*recordCheck)(const InputRecords&) = nullptr;
};

std::optional<std::string> contactCheck(const InputRecords& r) {
  return contactValueProblem(r.ambient);
}

std::optional<std::string> settingsCheck(const InputRecords& r) {
  return settingsRangeProblem(r.settings);
}

struct Resolved {
  std::optional<Target> target;
  std::string problem;
};

Resolved failure(std::string problem) { return Resolved{std::nullopt, std::move(problem)}; }

std::string unknownKey(std::string_view key) { return "unknown key " + inQuotes(key); }

Resolved resolveAmbient(Ambient& a, std::string_view key, std::string_view item) {
  if (sameWord(item, kVoltagesKey)) {
    Target t;
    t.place = "ambient";
    t.voltages = &a.voltages;
    return {t, ""};
  }
  for (const AmbientKey& k : kAmbientKeys) {
    if (!matches(item, k.key, k.alias)) continue;
    if (k.barrier && !a.contacts.hasBarriers) {
      return failure(
          "the ambient file gives no contact barriers (its contact-barrier flag is "
          "not 1), so the contacts are charge neutral and this value is not used");
    }
    Target t;
    t.place = "ambient";
    t.number = &k.value(a);
    t.noneIsNoShunt = k.key == kShuntResistanceKey;
    if (!k.barrier) t.recordCheck = contactCheck;  // barriers have no range
    return {t, ""};
  }
  return failure(unknownKey(key) + "; the ambient keys are " + keyNames(kAmbientKeys, "ambient.") +
                 ", ambient.voltages");
}

Resolved resolveSettings(SolverSettings& s, std::string_view key, std::string_view name) {
  Target t;
  t.place = "settings";
  t.recordCheck = settingsCheck;
  if (sameWord(name, kSolverModeKey)) {
    t.integer = &s.solverMode;
    return {t, ""};
  }
  if (sameWord(name, kTemperatureModelsKey)) {
    t.integer = &s.temperatureModels;
    return {t, ""};
  }
  for (const SettingsKey& k : kSettingsKeys) {
    if (!sameWord(name, k.key)) continue;
    t.number = &k.value(s);
    return {t, ""};
  }
  return failure(unknownKey(key) + "; the settings keys are settings.solverMode, " +
                 keyNames(kSettingsKeys, "settings.") + ", settings." +
                 std::string(kTemperatureModelsKey));
}

// The index of the layer a key's first word names: layer<N> (1-based) or a name attribute.
std::optional<std::size_t> selectLayer(const std::vector<Layer>& layers, std::string_view key,
                                       std::string_view word, std::string& problem) {
  if (const auto n = numberedWord(word, kLayerWord)) {
    if (*n >= 1 && *n <= layers.size()) return *n - 1;
    problem = "the layer index " + std::string(word.substr(kLayerWord.size())) +
              " is out of range; the device has " + std::to_string(layers.size()) +
              " layer(s), layer1 to layer" + std::to_string(layers.size());
    return std::nullopt;
  }
  std::vector<std::size_t> named;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (layers[i].name == word && usableName(word)) named.push_back(i);
  }
  if (named.size() == 1) return named.front();
  if (named.empty()) {
    std::string names;
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (usableName(layers[i].name))
        names += (names.empty() ? "" : ", ") + inQuotes(layers[i].name);
    }
    problem = unknownKey(key) + ": " + inQuotes(word) +
              " is neither ambient, settings, layer<N> nor the name of a layer" +
              (names.empty() ? std::string(" (no layer has a usable name)")
                             : " (the layers are named " + names + ")");
    return std::nullopt;
  }
  std::string which;
  for (std::size_t i : named)
    which += (which.empty() ? "layer" : " or layer") + std::to_string(i + 1);
  problem = "the layer name " + inQuotes(word) + " is ambiguous: " + std::to_string(named.size()) +
            " layers carry it; use " + which;
  return std::nullopt;
}

Resolved resolveDefect(Layer& l, const std::string& place, std::string_view key, std::size_t number,
                       std::string_view field) {
  if (number < 1 || number > l.defects.size()) {
    return failure("the defect index " + std::to_string(number) + " is out of range; " + place +
                   " has " + std::to_string(l.defects.size()) + " defect(s)");
  }
  DefectSpec& d = l.defects[number - 1];
  Target t;
  t.place = place + ", defect " + std::to_string(number);
  for (const DefectIntKey& k : kDefectIntKeys) {
    if (!sameWord(field, k.key)) continue;
    t.integer = &(d.*k.member);
    return {t, ""};
  }
  for (const DefectKey& k : kDefectKeys) {
    if (!matches(field, k.key, k.alias)) continue;
    const DefectField& f = defectField(k.member);
    t.text = &(d.*k.member);
    t.fieldName = f.name;
    t.allowed = f.allowed;
    return {t, ""};
  }
  return failure(unknownKey(key) + "; the fields of a defect are " + keyNames(kDefectIntKeys) +
                 ", " + keyNames(kDefectKeys));
}

Resolved resolveLayer(std::vector<Layer>& layers, std::string_view key, std::string_view word,
                      std::string_view rest) {
  std::string problem;
  const auto index = selectLayer(layers, key, word, problem);
  if (!index) return failure(problem);
  Layer& l = layers[*index];
  const std::string place = layerPlace(layers, *index);
  const std::size_t dot = rest.find('.');
  if (dot != std::string_view::npos) {
    if (const auto number = numberedWord(rest.substr(0, dot), kDefectWord)) {
      return resolveDefect(l, place, key, *number, rest.substr(dot + 1));
    }
  }
  for (const LayerKey& k : kLayerKeys) {
    if (!matches(rest, k.key, k.alias)) continue;
    if (k.group == LayerGroup::kStates && !l.hasTailStates) {
      return failure(place +
                     " has no band-tail and midgap states (the flag of its states element is 0), "
                     "so this value is not used");
    }
    const LayerField& f = layerField(k.member);
    Target t;
    t.place = place;
    t.text = &(l.*k.member);
    t.fieldName = f.name;
    t.allowed = f.allowed;
    return {t, ""};
  }
  return failure(unknownKey(key) + "; the fields of a layer are " + keyNames(kLayerKeys) +
                 " and defect<K>.<field> (pvstack --list-keys DEVICE_FILE lists every key)");
}

Resolved resolve(InputRecords& r, std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos || dot + 1 == key.size()) {
    return failure(unknownKey(key) +
                   "; a key is layer<N>.<field>, <layer name>.<field>, ambient.<item> or "
                   "settings.<name>");
  }
  const std::string_view word = key.substr(0, dot);
  const std::string_view rest = key.substr(dot + 1);
  if (sameWord(word, kAmbientWord)) return resolveAmbient(r.ambient, key, rest);
  if (sameWord(word, kSettingsWord)) return resolveSettings(r.settings, key, rest);
  return resolveLayer(r.layers, key, word, rest);
}

// ---- Writing a value -------------------------------------------------------------------

std::optional<double> finiteNumber(std::string_view value, std::string& problem) {
  const auto number = parseWholeCDouble(value);
  if (!number) {
    problem = inQuotes(value) + " is not a number";
    return std::nullopt;
  }
  if (!std::isfinite(*number)) {
    problem = inQuotes(value) + " is not a finite number";
    return std::nullopt;
  }
  return number;
}

std::optional<std::string> writeValue(InputRecords& r, const Target& t, std::string_view value) {
  std::string problem;
  if (t.voltages != nullptr) {
    if (auto listProblem = parseVoltageList(value, *t.voltages))
      return "ambient.voltages: " + *listProblem;
    if (const auto order = voltageOrderProblem(r.ambient))
      return "ambient.voltages: " + order->text;
    return std::nullopt;
  }
  if (t.text != nullptr) {
    if (!parseWholeCDouble(value)) return inQuotes(value) + " is not a number";
    *t.text = makeTextValue(std::string(value));
    if (auto range = valueRangeProblem(*t.text, t.fieldName, t.allowed))
      return t.place + ": " + *range;
    return std::nullopt;
  }
  if (t.noneIsNoShunt && sameWord(value, kNoShuntWord)) {
    *t.number = kNoShunt;
    return t.recordCheck(r);
  }
  const auto number = finiteNumber(value, problem);
  if (!number) return problem;
  if (t.integer != nullptr) {
    if (*number != std::floor(*number) || *number < INT_MIN || *number > INT_MAX) {
      return inQuotes(value) + " is not a whole number";
    }
    *t.integer = static_cast<int>(*number);
  } else {
    *t.number = *number;
  }
  return t.recordCheck != nullptr ? t.recordCheck(r) : std::nullopt;
}

std::optional<std::string> captureProblemAt(const TextValue& sigmaN, const TextValue& sigmaP,
                                            const std::string& place) {
  if (auto problem = captureProblem(sigmaN, sigmaP)) return place + ": " + *problem;
  return std::nullopt;
}

// ---- Listing ---------------------------------------------------------------------------

void addLayerKeys(std::vector<KeyEntry>& keys, const Layer& l, const std::string& prefix,
                  LayerGroup group) {
  if (group == LayerGroup::kStates && !l.hasTailStates) return;
  for (const LayerKey& k : kLayerKeys) {
    if (k.group == group) {
      keys.push_back({prefix + std::string(k.key), (l.*k.member).text, std::string(k.meaning)});
    }
  }
}

void addDefectKeys(std::vector<KeyEntry>& keys, const Layer& l, const std::string& prefix) {
  for (std::size_t k = 0; k < l.defects.size(); ++k) {
    const DefectSpec& d = l.defects[k];
    const std::string defect = prefix + std::string(kDefectWord) + std::to_string(k + 1) + ".";
    for (const DefectIntKey& key : kDefectIntKeys) {
      keys.push_back(
          {defect + std::string(key.key), std::to_string(d.*key.member), std::string(key.meaning)});
    }
    for (const DefectKey& key : kDefectKeys) {
      keys.push_back(
          {defect + std::string(key.key), (d.*key.member).text, std::string(key.meaning)});
    }
  }
}

}  // namespace

std::optional<Override> parseOverride(std::string_view argument) {
  const std::size_t equals = argument.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  const std::string_view key = argument.substr(0, equals);
  const std::string_view value = trimmed(argument.substr(equals + 1));
  // A key is written as --list-keys prints it: white space before or after it is a mistake
  // (a quoted " emitter.thickness=1"), not part of a name.
  if (key.empty() || trimmed(key).size() != key.size() || value.empty()) return std::nullopt;
  return Override{std::string(key), std::string(value)};
}

std::optional<std::string> applyOverride(InputRecords& records, const Override& override) {
  InputRecords changed = records;
  const Resolved resolved = resolve(changed, trimmed(override.key));
  if (!resolved.target) return resolved.problem;
  if (auto problem = writeValue(changed, *resolved.target, trimmed(override.value))) return problem;
  records = std::move(changed);
  return std::nullopt;
}

std::optional<std::string> recordsProblem(const InputRecords& records) {
  for (std::size_t i = 0; i < records.layers.size(); ++i) {
    const Layer& l = records.layers[i];
    const std::string place = layerPlace(records.layers, i);
    for (std::size_t k = 0; k < l.defects.size(); ++k) {
      if (auto p = captureProblemAt(l.defects[k].sigmaN, l.defects[k].sigmaP,
                                    place + ", defect " + std::to_string(k + 1))) {
        return p;
      }
    }
    if (!l.hasTailStates) continue;
    if (auto p = captureProblemAt(l.cbTailSigmaN, l.cbTailSigmaP, place + ", conduction-band tail"))
      return p;
    if (auto p = captureProblemAt(l.vbTailSigmaN, l.vbTailSigmaP, place + ", valence-band tail"))
      return p;
    if (!l.hasMidgapStates) continue;
    if (auto p = captureProblemAt(l.midgapAcceptorSigmaN, l.midgapAcceptorSigmaP,
                                  place + ", midgap acceptor-like states")) {
      return p;
    }
    if (auto p = captureProblemAt(l.midgapDonorSigmaN, l.midgapDonorSigmaP,
                                  place + ", midgap donor-like states")) {
      return p;
    }
  }
  return std::nullopt;
}

bool applyOverrides(InputRecords& records, const std::vector<Override>& overrides,
                    Diagnostics& diagnostics) {
  if (overrides.empty()) return true;
  const double fileTolerance = records.settings.limits.tolerance;
  for (const Override& o : overrides) {
    if (const auto problem = applyOverride(records, o)) {
      diagnostics.inputError("--set " + o.key + "=" + o.value, *problem);
      return false;
    }
  }
  if (const auto problem = recordsProblem(records)) {
    diagnostics.inputError("--set", *problem);
    return false;
  }
  // The settings file has warned about its own tolerance already.
  const auto warning = skipSolveWarning(records.settings);
  if (warning && records.settings.limits.tolerance != fileTolerance)
    diagnostics.inputWarning("--set", *warning);
  return true;
}

std::optional<std::pair<std::size_t, std::size_t>> sameValueKeys(
    const InputRecords& records, const std::vector<std::string>& keys) {
  // The address of the value each key names inside one copy of the records is its identity.
  InputRecords copy = records;
  std::vector<const void*> named(keys.size(), nullptr);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const Resolved r = resolve(copy, trimmed(keys[i]));
    if (!r.target) continue;
    const Target& t = *r.target;
    named[i] = t.text != nullptr      ? static_cast<const void*>(t.text)
               : t.integer != nullptr ? static_cast<const void*>(t.integer)
               : t.number != nullptr  ? static_cast<const void*>(t.number)
                                      : static_cast<const void*>(t.voltages);
    for (std::size_t j = 0; j < i; ++j) {
      if (named[j] != nullptr && named[j] == named[i]) return std::pair{j, i};
    }
  }
  return std::nullopt;
}

bool isWholeNumberKey(const InputRecords& records, std::string_view key) {
  InputRecords copy = records;
  const Resolved r = resolve(copy, trimmed(key));
  return r.target && r.target->integer != nullptr;
}

std::vector<KeyEntry> listKeys(const std::vector<Layer>& layers) {
  std::vector<KeyEntry> keys;
  for (std::size_t i = 0; i < layers.size(); ++i) {
    const std::string prefix = std::string(kLayerWord) + std::to_string(i + 1) + ".";
    addLayerKeys(keys, layers[i], prefix, LayerGroup::kBasic);
    addDefectKeys(keys, layers[i], prefix);
    addLayerKeys(keys, layers[i], prefix, LayerGroup::kStates);
    addLayerKeys(keys, layers[i], prefix, LayerGroup::kMesh);
    addLayerKeys(keys, layers[i], prefix, LayerGroup::kTemperature);
  }
  for (const AmbientKey& k : kAmbientKeys) {
    keys.push_back({"ambient." + std::string(k.key), "", std::string(k.meaning)});
  }
  keys.push_back({"ambient." + std::string(kVoltagesKey), "", std::string(kVoltagesMeaning)});
  SolverSettings defaults;
  keys.push_back({"settings." + std::string(kSolverModeKey), std::to_string(defaults.solverMode),
                  std::string(kSolverModeMeaning)});
  for (const SettingsKey& k : kSettingsKeys) {
    keys.push_back(
        {"settings." + std::string(k.key), numberText(k.value(defaults)), std::string(k.meaning)});
  }
  keys.push_back({"settings." + std::string(kTemperatureModelsKey),
                  std::to_string(defaults.temperatureModels),
                  std::string(kTemperatureModelsMeaning)});
  return keys;
}

void printKeyList(std::ostream& out, const std::string& devicePath,
                  const std::vector<Layer>& layers) {
  const std::vector<KeyEntry> keys = listKeys(layers);
  std::size_t keyWidth = 0, valueWidth = 0;
  for (const KeyEntry& k : keys) {
    keyWidth = std::max(keyWidth, k.key.size());
    valueWidth = std::max(valueWidth, k.value.size());
  }
  out << "Keys of pvstack --set KEY=VALUE for " << devicePath
      << " (current values from the file):\n";
  std::string section;
  for (const KeyEntry& k : keys) {
    const std::string word = k.key.substr(0, k.key.find('.'));
    if (word != section) {
      section = word;
      out << '\n';
      if (const auto n = numberedWord(word, kLayerWord)) {
        const std::string& name = layers[*n - 1].name;
        out << "layer " << *n;
        if (usableName(name))
          out << ", named " << inQuotes(name) << " (" << name << ".<field> works as well)";
        out << ":\n";
      } else {
        out << word
            << (word == kAmbientWord ? " (the values are those of the run's ambient file):\n"
                                     : " (defaults; a settings file changes them):\n");
      }
    }
    out << "  " << std::left << std::setw(static_cast<int>(keyWidth)) << k.key << "  "
        << std::setw(static_cast<int>(valueWidth)) << k.value << "  " << k.meaning << '\n';
  }
}

}  // namespace pvstack
