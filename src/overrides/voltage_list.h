// SPDX-License-Identifier: MIT
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pvstack {

// The most voltages a range may produce: far more than any sweep needs, and a bound on the
// memory a mistyped step (1e-12, say) can ask for.
inline constexpr std::size_t kMaxVoltageCount = 1000000;

// Reads the value of --set ambient.voltages into voltages (replaced): a comma-separated list
// of numbers ("0,0.1,0.5") or a range "start:step:stop" that holds start, start + step, ...
// up to stop inclusive. A range point is start + k step rounded to 12 significant digits (and
// to 0 within 1e-9 steps of it), so that 0:0.02:1 gives the same doubles as the texts 0.02,
// 0.04, ... written in an ambient file. Returns the problem (voltages unchanged): a part that
// is not a finite number, a step of 0 or one that leads away from stop, more than
// kMaxVoltageCount points.
std::optional<std::string> parseVoltageList(std::string_view text, std::vector<double>& voltages);

}  // namespace pvstack
