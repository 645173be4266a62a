// SPDX-License-Identifier: MIT
#include "sweep/plan.h"

#include <algorithm>

namespace pvstack {

// Turns a sweep's axes into numbered points, and each point into a folder and a command line.
// planPoints sizes its list with pointCount and gives an empty list where that returns nothing. A
// point's index fixes both its axis values and its folder name, so reordering axes or values
// renumbers the points.
std::optional<std::size_t> pointCount(const std::vector<Axis>& axes, CombineMode mode) {
  if (axes.empty()) return 0;
  if (mode == CombineMode::kZip) {
    for (const Axis& a : axes) {
      if (a.values.size() != axes.front().values.size()) return std::nullopt;
    }
    return axes.front().values.size();
  }
  std::size_t count = 1;
  for (const Axis& a : axes) {
    if (a.values.empty()) return 0;
    // Dividing before multiplying keeps the product from overflowing: the test is exact for whole
    // numbers, and count never passes the limit.
    if (count > kMaxSweepPoints / a.values.size()) return std::nullopt;
    count *= a.values.size();
  }
  return count;
}

std::vector<SweepPoint> planPoints(const SweepFile& sweep) {
  const std::size_t count = pointCount(sweep.axes, sweep.mode).value_or(0);
  std::vector<SweepPoint> points(count);
  for (std::size_t i = 0; i < count; ++i) {
    points[i].index = i;
    // Product mode: the point number in mixed radix, the last axis the lowest digit.
    std::size_t rest = i;
    // Each entry starts as i, which is already the zip answer. In product mode with axes of 2 and
    // 3 values, point 4 picks 4 % 3 = 1 on the last axis, then 1 % 2 = 1 on the first.
    std::vector<std::size_t> pick(sweep.axes.size(), i);
    if (sweep.mode == CombineMode::kProduct) {
      for (std::size_t a = sweep.axes.size(); a-- > 0;) {
        pick[a] = rest % sweep.axes[a].values.size();
        rest /= sweep.axes[a].values.size();
      }
    }
    for (std::size_t a = 0; a < sweep.axes.size(); ++a) {
      points[i].assignments.push_back({sweep.axes[a].key, sweep.axes[a].values[pick[a]]});
    }
  }
  return points;
}

std::filesystem::path pointFolder(const std::filesystem::path& sweepFolder, std::size_t index,
                                  std::size_t count) {
  constexpr std::size_t kMinDigits = 4;
  // A count of 12000 ends at 11999, so index 7 becomes 00007. For count 0 the subtraction would
  // wrap around, hence the test.
  const std::size_t digits = std::max(kMinDigits, std::to_string(count > 0 ? count - 1 : 0).size());
  std::string name = std::to_string(index);
  name.insert(0, digits - std::min(digits, name.size()), '0');
  return sweepFolder / "points" / name;
}

std::vector<std::string> pointArguments(const SweepFile& sweep, const SweepPoint& point,
                                        const std::filesystem::path& executable,
                                        const std::filesystem::path& folder) {
  std::vector<std::string> args = {executable.string(), "-q", "-o", folder.string()};
  // The file's fixed options first: a --set among them is overridden by the point's own.
  args.insert(args.end(), sweep.options.begin(), sweep.options.end());
  for (const Assignment& a : point.assignments) {
    args.push_back("--set");
    args.push_back(a.key + "=" + a.value);
  }
  args.push_back(sweep.ambient.string());
  args.push_back(sweep.device.string());
  if (sweep.settings) args.push_back(sweep.settings->string());
  return args;
}

}  // namespace pvstack
