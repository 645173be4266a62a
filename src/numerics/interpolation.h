// SPDX-License-Identifier: MIT
#pragma once

#include <vector>

namespace pvstack {

// Piecewise-linear lookup of the table (xs ascending, ys at least as long) at x,
// searching forwards from hint (in 0..n-1), which is overwritten with the bracket index
// found. Start a rising sweep with hint = 0 and pass the returned hint to the next call;
// the sweep then costs O(n + calls).
// Below the table (x <= xs[0]): ys[0] (hint 0). Above it (x > xs[n-1]): the constant
// 0.01 (hint n-1), which for an absorption table in 1/m stands for a transparent
// material. Empty table: 0. NaN x: NaN (hint unchanged).
// The search never moves back: an x below the hint's bracket extends that segment.
double interpolateTable(int& hint, const std::vector<double>& xs, const std::vector<double>& ys,
                        double x);

}  // namespace pvstack
