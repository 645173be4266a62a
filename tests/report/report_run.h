// SPDX-License-Identifier: MIT
#pragma once

// A small light run with a quantum-efficiency scan and two band diagrams, for the report tests,
// and the look-up of the programs those tests need.

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>

#include "../app/run_pvstack.h"
#include "../app/test_devices.h"

namespace pvstack::testing {

// The path of an executable called name on PATH, or nothing.
inline std::optional<std::string> onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Writes the inputs of the n+/p junction under a 40 mW/cm^2 two-line spectrum, 0 to 0.8 V in
// 0.05 V steps, with the quantum-efficiency scan, into dir; the run's folder is
// dir/output/light_pn.
inline void writeLightRunInputs(const std::filesystem::path& dir) {
  writeText(dir / "sun.spe", "500 300\n600 100\n");
  std::ostringstream voltages;
  for (int k = 0; k <= 16; ++k) voltages << 0.05 * k << "\n";
  writeText(dir / "light.amb",
            "1\nsun.spe\n300\n1 scan\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n" + voltages.str());
  writeText(dir / "pn.dev", junctionDevice());
}

}  // namespace pvstack::testing
