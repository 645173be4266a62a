// SPDX-License-Identifier: MIT
#pragma once

#include <array>
#include <span>

#include "device/device.h"
#include "io/layer.h"

// Localized states in the gap and the charge they hold at steady state (Shockley-Read-Hall
// occupancy from the local n and p), and the net recombination through them plus the
// band-to-band term.
//
// Energies handed to the flat-band integrals are measured upward from Ev; a defect's
// energyLevel is measured downward from Ec, so it sits at Eg - energyLevel above Ev.
// Derivatives "with respect to E0" take n ∝ exp(-E0/kT), p ∝ exp(+E0/kT) with the
// quasi-Fermi levels fixed: dn/dE0 = -n/kT, dp/dE0 = +p/kT.

namespace pvstack {

// Gaussian defect bands are cut into 23 flat bins between these edges (units of the
// standard deviation); each bin carries the normal probability of its range. The mass
// beyond ±2.4 standard deviations (1.64 %) is dropped, not renormalised.
inline constexpr int kGaussianBinCount = 23;
extern const std::array<double, kGaussianBinCount + 1> kGaussianBinEdges;
extern const std::array<double, kGaussianBinCount> kGaussianBinWeights;

// Band tails are integrated in this many flat slices each.
inline constexpr int kTailSliceCount = 20;

// Where the two exponential tails end and the flat midgap states begin. t, b, s, a, fa, fd
// enter as the layer's tail and midgap values (working copies; zeros are replaced by
// defaults), split enters as Eg - midgapSplit (eV above Ev) and leaves clamped between the
// tail ends; vbEnd (height of the valence-tail end above Ev) and cbEnd (depth of the
// conduction-tail end below Ec) are results. Without midgap states, or when the tails cross
// above the midgap densities, both tails end at their crossing.
void tailLimits(bool useMidgap, double Eg, double& t, double& b, double& s, double& a, double& fa,
                double& fd, double& split, double& vbEnd, double& cbEnd);

// Material values of one node that the defect model reads.
struct NodeBands {
  double bandGap = 0.0;  // Eg, eV
  double nc = 0.0;       // cm^-3
  double nv = 0.0;       // cm^-3
  double ni = 0.0;       // cm^-3
};

// Trapped charge of one node and its derivatives with respect to E0 (cm^-3, cm^-3/eV).
struct NodeCharge {
  double donorLikeCharge = 0.0;     // positive charge of empty donor-like defects
  double acceptorLikeCharge = 0.0;  // negative charge of occupied acceptor-like defects
  double dDonorLikeCharge = 0.0;
  double dAcceptorLikeCharge = 0.0;
  bool hasTailStates = false;  // nt, pt, dNt, dPt are meaningful only when set
  double nt = 0.0;             // trapped electrons in the conduction tail and acceptor midgap states
  double pt = 0.0;             // trapped holes in the valence tail and donor midgap states
  double dNt = 0.0;
  double dPt = 0.0;
};

// The trapped charge of the states of layer at one node with densities n, p (cm^-3).
NodeCharge trappedChargeAtNode(const Layer& layer, const NodeBands& bands, double n, double p,
                               double kT);

// Writes the node's results into d: the four defect-charge arrays, donorDensity and
// acceptorDensity (the layer's doping plus the defect charge) and, for a layer with tail
// states, nt, pt, dNt, dPt (left untouched otherwise).
void storeNodeCharge(Device& d, int i, const Layer& layer, const NodeCharge& charge);

// Trapped charge at nodes 0..count-1 of a split-interface device (the walk moves to the next
// layer after every node whose dx is 0), from the densities n and p.
void computeTrappedCharge(Device& d, std::span<const double> n, std::span<const double> p,
                          int count, double kT);

// Thermal velocity sqrt(3.8682e15 kT) in cm/s, kT in eV: one value for electrons and holes.
double thermalVelocity(double kT);

// Net recombination rate (cm^-3 s^-1) at one node, and its derivative with respect to the
// electron quasi-Fermi level (holeStep false: dn/dEfn = n/kT) or the hole quasi-Fermi level
// (holeStep true: dp/dEfp = -p/kT), per eV. SRH through every defect (whatever its charge
// type), the tails and midgap states, plus the band-to-band term B (np - ni^2).
struct NodeRecombination {
  double rate = 0.0;
  double dRate = 0.0;
};
NodeRecombination recombinationAtNode(const Layer& layer, const NodeBands& bands, bool holeStep,
                                      double n, double p, double kT, double vth);

// Fills recombination and dRecombination at nodes 0..count-1 of a split-interface device
// (same layer walk as computeTrappedCharge).
void computeRecombination(Device& d, bool holeStep, std::span<const double> n,
                          std::span<const double> p, int count, double kT);

// The node's band values as the defect model reads them.
inline NodeBands nodeBands(const Device& d, int i) {
  return NodeBands{d.bandGap[i], d.nc[i], d.nv[i], d.ni[i]};
}

}  // namespace pvstack
