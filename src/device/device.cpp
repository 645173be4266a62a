// SPDX-License-Identifier: MIT
#include "device/device.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <numbers>

namespace pvstack {
namespace {

// Walks the split nodes j with the shared node d = j - k that corresponds to each; at a
// layer boundary (d == layerEnd[k]) visit(j, d, true) handles the split layer end node
// j + 1 too, which the walk then skips.
template <typename Visit>
void walkSplitNodes(const Device& shared, int splitCount, Visit visit) {
  std::size_t k = 0;
  for (int j = 0; j < splitCount; ++j) {
    const int d = j - static_cast<int>(k);
    const bool boundary = k < shared.layerEnd.size() && d == shared.layerEnd[k];
    visit(j, d, boundary);
    if (boundary) {
      ++k;
      ++j;
    }
  }
}

void makeReference(Device& d) {
  d.refVacuumLevel = d.vacuumLevel;
  d.refEfn = d.efn;
  d.refEfp = d.efp;
}

}  // namespace

bool opensLayer(const Device& d, int i) {
  // layerEnd ascends; its last entry (nodeCount) ends the last layer and opens none.
  return i > 0 && i < d.nodeCount - 1 && d.layerEnd.size() > 1 &&
         std::binary_search(d.layerEnd.begin(), d.layerEnd.end() - 1, i - 1);
}

int intervalEndMaterial(const Device& d, int i) { return opensLayer(d, i + 1) ? i : i + 1; }

void copySharedToSplit(const Device& shared, Device& split) {
  split.nLeft = shared.nLeft;
  split.nRight = shared.nRight;
  split.pLeft = shared.pLeft;
  split.pRight = shared.pRight;
  auto copyNode = [&](int t, int d) {
    split.vacuumLevel[t] = shared.vacuumLevel[d];
    split.efn[t] = shared.efn[d];
    split.efp[t] = shared.efp[d];
    split.eqVacuumLevel[t] = shared.vacuumLevel[d];
  };
  walkSplitNodes(shared, split.nodeCount, [&](int j, int d, bool boundary) {
    copyNode(j, d);
    // The split layer end node lies at the boundary, where the shared boundary node is: it takes
    // that node's values, so the vacuum level starts continuous across the interface.
    if (boundary) copyNode(j + 1, d + 1);
  });
  makeReference(split);
}

void copySplitToShared(const Device& split, Device& shared) {
  walkSplitNodes(shared, split.nodeCount, [&](int j, int d, bool) {
    shared.vacuumLevel[d] = split.vacuumLevel[j];
    shared.efn[d] = split.efn[j];
    shared.efp[d] = split.efp[j];
  });
  makeReference(shared);
}

void copyGenerationToSplit(const Device& shared, Device& split) {
  std::size_t k = 0;
  walkSplitNodes(shared, split.nodeCount, [&](int j, int d, bool boundary) {
    split.generation[j] = shared.generation[d];
    if (!boundary) return;
    // Split node j + 1 ends layer k at the boundary; j + 2 opens layer k + 1 (the walk reaches it
    // with the shared boundary node, whose whole-box mean it then replaces).
    split.generation[j + 1] = shared.generationBefore[k];
    ++k;
  });
  for (std::size_t b = 0; b < shared.generationAfter.size(); ++b) {
    split.generation[shared.layerEnd[b] + 2 + static_cast<int>(b)] = shared.generationAfter[b];
  }
}

int terminalCurrentInterval(int nodeCount, const std::vector<double>& jp,
                            const std::vector<double>& jn) {
  // The currents of neighbouring intervals agree once the state is converged; the middle
  // of the device is furthest from contact and interface artefacts.
  constexpr double kAgreementACm2 = 0.001;
  for (int c = nodeCount / 2; c <= nodeCount - 2; ++c) {
    const double total = jp[c] + jn[c];
    if (std::fabs(total - jn[c + 1] - jp[c + 1]) <= kAgreementACm2) return c;
  }
  return nodeCount - 2;
}

double terminalCurrent(int nodeCount, const std::vector<double>& jp,
                       const std::vector<double>& jn) {
  const int c = terminalCurrentInterval(nodeCount, jp, jn);
  return jp[c] + jn[c];
}

namespace {

// Gauss-Legendre points and weights on [-1, 1] (Newton on the Legendre recursion).
template <int N>
void gaussLegendre(std::array<double, N>& x, std::array<double, N>& w) {
  for (int k = 0; k < N; ++k) {
    double r = std::cos(std::numbers::pi * (k + 0.75) / (N + 0.5));
    double slope = 1.0;
    for (int step = 0; step < 100; ++step) {
      double before = 1.0;
      double value = r;
      for (int m = 2; m <= N; ++m) {
        const double next = ((2 * m - 1) * r * value - (m - 1) * before) / m;
        before = value;
        value = next;
      }
      slope = N * (r * value - before) / (r * r - 1.0);
      const double change = value / slope;
      r -= change;
      if (std::fabs(change) < 1e-16) break;
    }
    x[static_cast<std::size_t>(k)] = r;
    w[static_cast<std::size_t>(k)] = 2.0 / ((1.0 - r * r) * slope * slope);
  }
}

HalfBoxQuadrature makeHalfBoxQuadrature() {
  std::array<double, kHalfBoxPanelPoints> x{}, w{};
  gaussLegendre<kHalfBoxPanelPoints>(x, w);
  HalfBoxQuadrature q{};
  q.count = kHalfBoxQuadraturePoints;
  const double from = std::log(kHalfBoxQuadratureTMin);
  const double to = std::log(0.5);
  q.t[0] = 0.0;
  q.weight[0] = 2.0 * kHalfBoxQuadratureTMin;
  double total = q.weight[0];
  for (int k = 0; k < kHalfBoxPanelPoints; ++k) {
    const std::size_t at = static_cast<std::size_t>(1 + k);
    const double u = 0.5 * (to - from) * x[static_cast<std::size_t>(k)] + 0.5 * (to + from);
    q.t[at] = std::exp(u);
    // Mean over the half box: 2 dt = 2 t du.
    q.weight[at] = (to - from) * w[static_cast<std::size_t>(k)] * q.t[at];
    total += q.weight[at];
  }
  for (double& weight : q.weight) weight /= total;
  return q;
}

HalfBoxQuadrature centreOnly() {
  constexpr double kCentre = 0.25;
  HalfBoxQuadrature q{};
  q.count = 1;
  q.t[0] = kCentre;
  q.weight[0] = 1.0;
  return q;
}

}  // namespace

const HalfBoxQuadrature& halfBoxQuadrature() {
  static const HalfBoxQuadrature q = makeHalfBoxQuadrature();
  return q;
}

const HalfBoxQuadrature& halfBoxRule(const Device& d, int i) {
  static const HalfBoxQuadrature centre = centreOnly();
  const std::size_t a = static_cast<std::size_t>(i - 1);
  const std::size_t b = static_cast<std::size_t>(i);
  const bool continuous = d.affinity[a] == d.affinity[b] && d.bandGap[a] == d.bandGap[b] &&
                          d.nc[a] == d.nc[b] && d.nv[a] == d.nv[b];
  return continuous ? centre : halfBoxQuadrature();
}

}  // namespace pvstack
