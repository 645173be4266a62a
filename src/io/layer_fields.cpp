// SPDX-License-Identifier: MIT
#include "io/layer_fields.h"

#include <cmath>

namespace pvstack {

std::optional<std::string> valueRangeProblem(const TextValue& v, std::string_view subject,
                                             Allowed allowed) {
  const std::string reads = " (it reads \"" + v.text + "\")";
  if (!std::isfinite(v.value)) return std::string(subject) + " is not a finite number" + reads;
  if (allowed == Allowed::kPositive && !(v.value > 0.0)) {
    return std::string(subject) + " must be positive" + reads;
  }
  if (allowed == Allowed::kNonNegative && v.value < 0.0) {
    return std::string(subject) + " must not be negative" + reads;
  }
  if (allowed == Allowed::kFraction && !(v.value >= 0.0 && v.value <= 1.0)) {
    return std::string(subject) + " must lie between 0 and 1" + reads;
  }
  return std::nullopt;
}

std::optional<std::string> captureProblem(const TextValue& sigmaN, const TextValue& sigmaP) {
  if (sigmaN.value == 0.0 && sigmaP.value == 0.0) return std::string(kNoCaptureText);
  return std::nullopt;
}

}  // namespace pvstack
