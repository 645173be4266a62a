// SPDX-License-Identifier: MIT
#include "device/mesh.h"

#include <cmath>

#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

void resizeAll(std::initializer_list<std::vector<double>*> arrays, int n) {
  for (std::vector<double>* a : arrays) a->assign(static_cast<std::size_t>(n), 0.0);
}

// Arrays that both meshes carry.
void allocateCommon(Device& d) {
  resizeAll({&d.x,
             &d.dx,
             &d.epsR,
             &d.bandGap,
             &d.affinity,
             &d.nc,
             &d.nv,
             &d.muN,
             &d.muP,
             &d.donorDensity,
             &d.acceptorDensity,
             &d.ni,
             &d.eqVacuumLevel,
             &d.vacuumLevel,
             &d.efn,
             &d.efp,
             &d.ec,
             &d.ev,
             &d.n,
             &d.p,
             &d.donorLikeCharge,
             &d.acceptorLikeCharge,
             &d.dDonorLikeCharge,
             &d.dAcceptorLikeCharge,
             &d.nt,
             &d.pt,
             &d.dNt,
             &d.dPt,
             &d.jn,
             &d.jp,
             &d.generation,
             &d.recombination,
             &d.dRecombination,
             &d.tunnelFactorN,
             &d.tunnelFactorP,
             &d.field,
             &d.nEq,
             &d.pEq,
             &d.refVacuumLevel,
             &d.refEfn,
             &d.refEfp},
            d.nodeCount);
}

void setMaterial(Device& d, int m, const Layer& l) {
  d.epsR[m] = l.epsR.value;
  d.bandGap[m] = l.bandGap.value;
  d.affinity[m] = l.affinity.value;
  d.nc[m] = l.nc.value;
  d.nv[m] = l.nv.value;
  d.muN[m] = l.muN.value;
  d.muP[m] = l.muP.value;
  d.donorDensity[m] = l.donorDensity.value;
  d.acceptorDensity[m] = l.acceptorDensity.value;
}

// Writes the c intervals of one layer from node m on, starting at position start (µm);
// returns the node after the layer's last interval, whose x is start + thickness.
int placeLayer(Device& d, int m, double start, const Layer& l) {
  const std::vector<double> h = layerSteps(l);
  double position = start;
  for (double step : h) {
    d.x[m] = position * kCmPerMicron;
    d.dx[m] = step * kCmPerMicron;
    setMaterial(d, m, l);
    position += step;
    d.x[m + 1] = position * kCmPerMicron;
    ++m;
  }
  return m;
}

void computeIntrinsicDensity(Device& d) {
  for (int i = 0; i < d.nodeCount; ++i) {
    d.ni[i] = std::sqrt(std::exp(-d.bandGap[i] / d.kT) * d.nv[i] * d.nc[i]);
  }
}

}  // namespace

LayerMesh layerMesh(const Layer& layer) {
  const double t = layer.thickness.value;
  const double a = layer.meshMin.value;
  const double b = layer.meshMax.value;
  LayerMesh mesh;
  double count = 0.0;
  if (b > a) {
    // Graded: a (r^m - 1)/(r - 1) = t/2 with b = a r^(m-1), so m geometric steps fill
    // half the layer from each face.
    mesh.ratio = (t - 2.0 * kMicronPerNanometre * a) / (t - 2.0 * kMicronPerNanometre * b);
    count = 2.0 * std::trunc(std::log(b / a) / std::log(mesh.ratio) + 1.0);
  } else {
    count = 2.0 * std::trunc(1000.0 * t / b * 0.5);
  }
  // An undefined logarithm, a negative or non-finite count leaves the layer without nodes.
  mesh.intervals = (count > 0.0 && count < 2e9) ? static_cast<int>(count) : 0;
  return mesh;
}

std::vector<double> layerSteps(const Layer& layer) {
  const LayerMesh mesh = layerMesh(layer);
  const int c = mesh.intervals;
  std::vector<double> h(static_cast<std::size_t>(c));
  for (int i = 0; i < c / 2; ++i) {
    h[i] = kMicronPerNanometre * layer.meshMin.value * std::pow(mesh.ratio, i);
  }
  for (int i = c / 2; i < c; ++i) h[i] = h[c - 1 - i];
  double sum = 0.0;
  for (double step : h) sum += step;
  for (double& step : h) step = step * layer.thickness.value / sum;
  return h;
}

std::optional<std::string> meshProblem(const std::vector<Layer>& layers) {
  // A sanity bound on the node count: beyond it a mesh size was almost surely mistyped.
  constexpr long long kMaxNodes = 50'000'000;
  if (layers.empty()) return "the device has no layer";
  long long nodes = 1;
  for (std::size_t k = 0; k < layers.size(); ++k) {
    const Layer& l = layers[k];
    const int c = layerMesh(l).intervals;
    if (c < 1) {
      return "layer " + std::to_string(k + 1) + ": the mesh sizes (meshMin \"" + l.meshMin.text +
             "\" nm, meshMax \"" + l.meshMax.text +
             "\" nm) give no mesh interval for the "
             "thickness \"" +
             l.thickness.text +
             "\" µm; meshMax must be positive, and for a "
             "graded layer (meshMax > meshMin) meshMin must be positive and the layer thicker "
             "than twice meshMax";
    }
    nodes += c;
  }
  if (nodes < 3) return "the mesh has fewer than 3 nodes; reduce meshMax";
  if (nodes > kMaxNodes) return "the mesh would have more than 5e7 nodes; check the mesh sizes";
  return std::nullopt;
}

Device buildDevice(const std::vector<Layer>& layers, double kT) {
  Device d;
  d.kT = kT;
  d.layers = &layers;
  int total = 0;
  for (const Layer& l : layers) {
    total += layerMesh(l).intervals;
    d.layerEnd.push_back(total - 1);
  }
  d.nodeCount = total + 1;
  if (!d.layerEnd.empty()) d.layerEnd.back() = d.nodeCount;
  allocateCommon(d);
  resizeAll({&d.muN0, &d.muP0}, d.nodeCount);
  const int boundaries = static_cast<int>(layers.size()) - 1;
  resizeAll({&d.generationBefore, &d.generationAfter}, boundaries > 0 ? boundaries : 0);

  int m = 0;
  double start = 0.0;
  for (const Layer& l : layers) {
    if (layerMesh(l).intervals < 1) continue;  // no nodes, and its thickness is not counted
    m = placeLayer(d, m, start, l);
    start += l.thickness.value;
  }
  const int last = d.nodeCount - 1;
  d.dx[last] = 0.0;
  if (last >= 1) {
    for (auto* a : {&d.epsR, &d.bandGap, &d.affinity, &d.nc, &d.nv, &d.muN, &d.muP, &d.donorDensity,
                    &d.acceptorDensity}) {
      (*a)[last] = (*a)[last - 1];
    }
  }
  computeIntrinsicDensity(d);
  d.muN0 = d.muN;
  d.muP0 = d.muP;
  return d;
}

Device buildSplitDevice(const std::vector<Layer>& layers, double kT) {
  Device d;
  d.kT = kT;
  d.layers = &layers;
  for (const Layer& l : layers) {
    const int c = layerMesh(l).intervals;
    if (c >= 1) d.nodeCount += c + 1;
  }
  allocateCommon(d);
  int m = 0;
  double start = 0.0;
  for (const Layer& l : layers) {
    if (layerMesh(l).intervals < 1) continue;
    m = placeLayer(d, m, start, l);
    d.dx[m] = 0.0;  // the layer's own end node; its x was written by the last interval
    setMaterial(d, m, l);
    ++m;
    start += l.thickness.value;
  }
  computeIntrinsicDensity(d);
  return d;
}

}  // namespace pvstack
