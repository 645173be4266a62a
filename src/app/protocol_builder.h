// SPDX-License-Identifier: MIT
#pragma once

#include "io/ambient.h"
#include "run/protocol.h"

namespace pvstack {

// The steps of a run under ambient. In the dark: equilibrium, the dark sweep when the ambient
// lists voltages, the end of the band diagrams, and the quantum-efficiency scan when asked for.
// Under light: equilibrium, light generation, light warm-up, short circuit, light sweep, the end
// of the band diagrams, and the scan when asked for.
Protocol buildProtocol(const Ambient& ambient);

}  // namespace pvstack
