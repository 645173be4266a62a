// SPDX-License-Identifier: MIT
#pragma once

#include <span>

// Small node-vector operations shared by every nonlinear loop.

namespace pvstack {

// dst[i] = src[i] for i = 0..n-1.
void copyVector(int n, std::span<double> dst, std::span<const double> src);

// max_i |a[i] - b[i]|, the convergence measure of the iterations. The running
// maximum starts at element 0 and is replaced only by a strictly greater value,
// so a NaN after the first element never becomes the result. n >= 1.
double maxAbsDiff(int n, std::span<const double> a, std::span<const double> b);

// Limits every |v[i]| to limit (> 0), keeping the sign: an entry with |v[i]| > limit
// becomes v[i] * (limit / |v[i]|). NaN entries stay as they are; an infinite entry
// becomes NaN (inf * 0).
void clampMagnitude(double limit, int n, std::span<double> v);

}  // namespace pvstack
