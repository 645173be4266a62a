// SPDX-License-Identifier: MIT
#pragma once

#include <variant>
#include <vector>

#include "run/steps.h"

namespace pvstack {

// One step of a run (run/steps.h says what a step is).
using Step = std::variant<EquilibriumStep, DarkSweepStep, LightGenerationStep, LightWarmUpStep,
                          ShortCircuitStep, LightSweepStep, ProfilesEndStep, QeScanStep>;

// A run as the list of its steps, run in order on one context.
struct Protocol {
  std::vector<Step> steps;
};

// The name of the step (its kName).
const char* stepName(const Step& step);

// Runs the steps in order on context. A step that fails without ending the run leaves the
// later ones to run; once one ends it (kEndRun), every later step is skipped (records its stage
// as skipped for context.endedBy) and none is run. Returns the worst outcome of any step:
// kDone when every step did all it had to.
StepOutcome runProtocol(const Protocol& protocol, RunContext& context);

}  // namespace pvstack
