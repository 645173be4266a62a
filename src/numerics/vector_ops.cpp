// SPDX-License-Identifier: MIT
#include "numerics/vector_ops.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstddef>

namespace pvstack {

// Plain loops over the first n entries of spans the caller owns; later entries are neither read
// nor written. An iteration calls maxAbsDiff before copyVector, because the copy erases the
// difference being measured.
void copyVector(int n, std::span<double> dst, std::span<const double> src) {
  const auto count = static_cast<std::size_t>(n);
  assert(dst.size() >= count && src.size() >= count);
  std::copy_n(src.begin(), count, dst.begin());
}

double maxAbsDiff(int n, std::span<const double> a, std::span<const double> b) {
  assert(n >= 1 && a.size() >= static_cast<std::size_t>(n) &&
         b.size() >= static_cast<std::size_t>(n));
  double largest = std::abs(a[0] - b[0]);
  for (int i = 1; i < n; ++i) {
    const double diff = std::abs(a[i] - b[i]);
    if (diff > largest) largest = diff;  // false for a NaN diff: NaN never takes over
  }
  return largest;
}

void clampMagnitude(double limit, int n, std::span<double> v) {
  assert(v.size() >= static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const double magnitude = std::abs(v[i]);
    // Scaling keeps the sign: with limit 2, -5 becomes -5 * (2 / 5) = -2. A NaN fails the
    // comparison above and is skipped.
    if (magnitude > limit) v[i] = v[i] * (limit / magnitude);
  }
}

}  // namespace pvstack
