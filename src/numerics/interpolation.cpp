// SPDX-License-Identifier: MIT
#include "numerics/interpolation.h"

#include <cassert>
#include <cmath>

namespace pvstack {

namespace {

// Value above the last abscissa of a table. The optical tables hold absorption
// coefficients in 1/m, where this stands for a practically transparent material.
constexpr double kAboveTableValue = 0.01;

}  // namespace

double interpolateTable(int& hint, const std::vector<double>& xs, const std::vector<double>& ys,
                        double x) {
  const int n = static_cast<int>(xs.size());
  if (n == 0) return 0.0;
  assert(ys.size() >= xs.size() && hint >= 0 && hint < n);
  if (std::isnan(x)) return x;  // no bracket exists; keeps the search below inside the table
  if (x <= xs[0]) {
    hint = 0;
    return ys[0];
  }
  if (xs[n - 1] < x) {
    hint = n - 1;
    return kAboveTableValue;
  }
  // Forward search only: xs[0] < x <= xs[n-1], so it stops at some i in 1..n-1 when it
  // starts at 0, and at the hint itself when the hint already lies beyond x.
  int i = hint;
  while (xs[i] < x) ++i;
  hint = i;
  return ys[i - 1] + (ys[i] - ys[i - 1]) * (x - xs[i - 1]) / (xs[i] - xs[i - 1]);
}

}  // namespace pvstack
