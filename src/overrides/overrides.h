// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "io/ambient.h"
#include "io/diagnostics.h"
#include "io/layer.h"
#include "io/settings.h"

// --set KEY=VALUE: changes one input value of a run without touching its files. Overrides are
// applied to the records the readers return, before the device is built, so that everything
// after them sees the values as if the files held them. Keys (field names and the words
// "layer", "ambient", "settings" in any letter case; layer names exactly as written):
//
//   layer<N>.<field>, <name>.<field>       a layer by its 1-based index or its name attribute
//     fields: thickness epsR bandGap affinity nc nv muN muP donors acceptors meshMin meshMax
//             radiative varshniAlpha varshniBeta conductionBandShare gammaN gammaP
//   layer<N>.defect<K>.<field>             defect K (1-based) of the layer
//     fields: chargeType distribution (whole numbers) density energy width sigmaN sigmaP
//   layer<N>.cbTail.<field>, layer<N>.vbTail.<field>   band tails (layers that have them)
//     fields: energy density sigmaN sigmaP
//   layer<N>.midgap.<field>                midgap states (layers with band tails)
//     fields: split acceptorDensity acceptorSigmaN acceptorSigmaP donorDensity donorSigmaN
//             donorSigmaP
//   ambient.<item>   temperature intensity frontSn frontSp frontReflectance backSn backSp
//                    backReflectance frontBarrier backBarrier seriesResistance
//                    shuntResistance (a number, or none) voltages
//   settings.<name>  solverMode maxIterations tolerance stepLimit fieldScale
//                    fieldEnhancementThreshold temperatureModels
//
// The layer record's own field names are accepted as well (donorDensity, energyLevel,
// cbTailEnergy, midgapSplit, radiativeCoefficient, snLeft, barrierRight, ...).

namespace pvstack {

// The records a run is built from, as the readers return them.
struct InputRecords {
  Ambient ambient;
  std::vector<Layer> layers;
  SolverSettings settings;
};

// One --set argument: the key and the value text, both without surrounding white space.
struct Override {
  std::string key;
  std::string value;
};

// Splits "KEY=VALUE" at its first '='; nothing when there is no '=', either side is empty or
// the key has white space before or after it (the value's surrounding white space is dropped).
std::optional<Override> parseOverride(std::string_view argument);

// Writes one override into the records. A material value is stored as its text and the
// number that text converts to; the value must be one number (ambient.voltages: a list
// "a,b,c" or a range "start:step:stop") and pass the checks the readers make of the same
// value in a file. Returns the problem, naming the place; the records are then unchanged.
std::optional<std::string> applyOverride(InputRecords& records, const Override& override);

// The checks that involve more than one value and so can only be made once all overrides are
// in: every defect, band tail and midgap group still has a non-zero capture cross-section.
// Returns the first problem, naming the layer and group.
std::optional<std::string> recordsProblem(const InputRecords& records);

// Applies the overrides in order (a later one wins over an earlier one of the same key), then
// checks the records. Returns false after reporting the first problem on diagnostics as
// "pvstack: error: --set KEY=VALUE: <problem>". A tolerance changed to 1 or more is warned
// about, as the settings reader does.
bool applyOverrides(InputRecords& records, const std::vector<Override>& overrides,
                    Diagnostics& diagnostics);

// Two keys of the list that name the same value (a layer by its index and by its name, a
// field by its name and by the record's own name, any letter case): their positions, the
// earlier first; nothing when every key names a value of its own. A key that names nothing
// in the records is passed over (applyOverride reports it).
std::optional<std::pair<std::size_t, std::size_t>> sameValueKeys(
    const InputRecords& records, const std::vector<std::string>& keys);

// Whether key names a value that takes whole numbers only (settings.solverMode,
// settings.temperatureModels, a defect's chargeType and distribution); false when it names nothing.
bool isWholeNumberKey(const InputRecords& records, std::string_view key);

// One key that --set accepts for a device.
struct KeyEntry {
  std::string key;      // canonical form, layers by index: "layer2.defect1.density"
  std::string value;    // its current text in the layers, the default of a setting; empty for
                        // the ambient keys (their values come with the ambient file)
  std::string meaning;  // what it is and its unit
};

// Every key of the layers (index form), then the ambient and settings keys.
std::vector<KeyEntry> listKeys(const std::vector<Layer>& layers);

// Writes the key list for the device file devicePath: a header per layer naming its index
// and, when it can be used in keys, its name, then one line per key.
void printKeyList(std::ostream& out, const std::string& devicePath,
                  const std::vector<Layer>& layers);

}  // namespace pvstack
