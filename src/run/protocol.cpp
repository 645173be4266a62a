// SPDX-License-Identifier: MIT
#include "run/protocol.h"

namespace pvstack {

const char* stepName(const Step& step) {
  return std::visit([](const auto& s) { return s.kName; }, step);
}

StepOutcome runProtocol(const Protocol& protocol, RunContext& context) {
  StepOutcome worst = StepOutcome::kDone;
  for (const Step& step : protocol.steps) {
    if (worst == StepOutcome::kEndRun) {
      std::visit([&](const auto& s) { s.skip(context); }, step);
      continue;
    }
    const StepOutcome outcome = std::visit([&](const auto& s) { return s.run(context); }, step);
    // The outcomes are listed from best to worst.
    if (static_cast<int>(outcome) > static_cast<int>(worst)) worst = outcome;
  }
  return worst;
}

}  // namespace pvstack
