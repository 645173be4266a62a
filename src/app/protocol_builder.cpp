// SPDX-License-Identifier: MIT
#include "app/protocol_builder.h"

namespace pvstack {

Protocol buildProtocol(const Ambient& ambient) {
  Protocol p;
  p.steps.push_back(EquilibriumStep{});
  if (!ambient.illuminated && !ambient.voltages.empty()) p.steps.push_back(DarkSweepStep{});
  if (ambient.illuminated) {
    p.steps.push_back(LightGenerationStep{});
    p.steps.push_back(LightWarmUpStep{});
    p.steps.push_back(ShortCircuitStep{});
    p.steps.push_back(LightSweepStep{});
  }
  p.steps.push_back(ProfilesEndStep{});
  if (ambient.computeQuantumEfficiency) p.steps.push_back(QeScanStep{});
  return p;
}

}  // namespace pvstack
