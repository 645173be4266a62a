// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <vector>

#include "device/device.h"
#include "io/contacts.h"
#include "physics/defect_states.h"
#include "solvers/coupled/block_solver.h"
#include "solvers/coupled/box_terms.h"
#include "solvers/coupled/node_layout.h"

// Residual and Jacobian of the coupled drift-diffusion system on the shared-node mesh.
//
// Layout (NodeLayout<N>, N unknowns per node; the assembly is compiled for N = 3): node vector
// i = (E0, Efn, Efp) at [N i, N i + N) of the iterate and of the residual; residual rows in the
// order Poisson, electron continuity, hole continuity. Jacobian blocks L_i (coupling to node
// i-1), D_i (node i), U_i (node i+1): N x N row-major at [N^2 i, N^2 i + N^2), rows =
// equations, columns = unknowns in the node-vector order. Interval values (dx, the
// Scharfetter-Gummel coefficients Cn, Cp and the currents jn, jp) are stored at their left
// node; entry N-1 copies entry N-2.
//
// Contacts: node 0 carries the applied voltage (E0 = E0ref - dV) and node N-1 stays at its
// reference; at both, carriers in excess of equilibrium leave at their surface
// recombination velocities, and the continuity rows balance the contact node's half box.
//
// Boxes and intervals at a layer boundary: the boundary node's box is cut into a half box in
// front of the boundary (previous layer's material, that of node i-1) and one behind it (the
// node's own); its box terms are the width-weighted means of the two (box_terms.h). Every
// interval lies in one layer, so the interval ending on a boundary node takes node i's values
// at both ends (intervalEndMaterial) and the band offset is a step at the node.

namespace pvstack {

template <int N>
struct StorageWork;

// The exponentials of one iterate, formed once per assembly: per node
// u = safeExp((Efn - Ec)/kT) and v = safeExp((Ev - Efp)/kT); per interval (at its left node) the
// quasi-Fermi factors en = safeExp((Efn_(i+1) - Efn_i)/kT), ep = safeExp((Efp_i - Efp_(i+1))/kT),
// the band-edge factors edgeN = e^((Ec_(i+1) - Ec_i)/kT), edgeP = e^((Ev_i - Ev_(i+1))/kT) (from
// the Bernoulli evaluation) and the Bernoulli log-slopes gn, gp of the current derivatives. The
// Bernoulli factors themselves go straight into the interval coefficients Cn, Cp.
//
// It also holds the factors that depend on the mesh, the materials and kT only, formed by
// formMeshFactors before the first assembly with a device and again after any change of its
// mesh, materials or temperature: per interval the Scharfetter-Gummel coefficients without
// their Bernoulli factor, scaleN = q <mu_n> sqrt(Nc_i Nc_(i+1)) kT/h_i and scaleP the same
// for holes with -q (so Cn_i = scaleN_i B((Ec_(i+1) - Ec_i)/kT), Cp_i = scaleP_i B((Ev_i -
// Ev_(i+1))/kT)); per interior node the box coefficients of Poisson's row (left, right); per node
// the width factor 1/(box width), 2/(h_(i-1) + h_i) and 2/h at the contacts, whose boxes are the
// half boxes inside the device.
struct AssemblyWork {
  std::vector<double> u, v;
  std::vector<double> en, ep, edgeN, edgeP, gn, gp;
  // Per interval: 1 when u_i en_i (electrons), v_i ep_i (holes) equal the single guarded
  // exponential of their combined exponent as a product (no exponent above the cap's
  // threshold), 0 when the current slopes must form that exponential themselves.
  std::vector<unsigned char> productN, productP;
  std::vector<double> scaleN, scaleP, boxLeft, boxRight, boxWidth;
  // 1 at a layer boundary node that is not a contact (its box spans two layers), else 0.
  std::vector<unsigned char> opensLayer;
  // Per interval: the node whose material the interval's far end takes (intervalEndMaterial).
  std::vector<int> intervalEnd;
  bool meshFactorsFormed = false;  // checked by the assemblies in builds with assertions
  // Where the layer boundary nodes' half boxes take their carriers (box_terms.h); the node
  // itself for the small-signal analysis.
  HalfBoxSampling halfBoxes = HalfBoxSampling::kCentre;
  explicit AssemblyWork(int n);
};

// Fills the mesh factors of w for nodes 0..count-1 of d.
void formMeshFactors(const Device& d, int count, AssemblyWork& w);

// Derivatives of the currents of interval i with respect to the unknowns of its two nodes
// (A/cm^2 per eV): Jn_i by E0 and Efn of node i (Left) and i+1 (Right), Jp_i likewise.
struct CurrentSlopes {
  double nE0Left, nE0Right, nEfnLeft, nEfnRight;  // Jn_i
  double pE0Left, pE0Right, pEfpLeft, pEfpRight;  // Jp_i
};

// Writes the residual at the iterate for the voltage step deltaV (V) from the reference
// solution, and refreshes in d: n, p, field, jn, jp, the trapped charge, donorDensity,
// acceptorDensity and recombination. cn and cp (N entries each) receive the interval
// coefficients. The overloads take the trap terms' entries of defects (see
// CoupledTrapTermSweep), kept by the caller for a whole solve, and the work w, whose mesh
// factors must be those of d (formMeshFactors); w then holds the exponentials of the iterate.
template <int N>
void assembleResidual(Device& d, std::span<const double> iterate, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s);
template <int N>
void assembleResidual(Device& d, std::span<const double> iterate, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s, DefectStateTable& defects);
template <int N>
void assembleResidual(Device& d, std::span<const double> iterate, int count, std::span<double> cn,
                      std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                      double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                      AssemblyWork& w);

// The residual as above together with the Jacobian blocks at the same iterate, stored in lower,
// diagonal and upper (N^2 count each; L_0 and U_(count-1) are written as zeros), the trap terms
// differentiated as TermSlopes::kFormed.
template <int N>
void assembleSystem(Device& d, std::span<const double> iterate, int count, std::span<double> cn,
                    std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                    std::span<double> lower, std::span<double> diagonal, std::span<double> upper,
                    double deltaV, const ContactVelocities& s);
// The same with the caller's defects and w, and the storage term at the same iterate
// (storage.h): the trapped-charge slopes from the very trap terms Poisson's row holds, then
// the free carriers' part (assembleStorage). slopes (kFormed or kExact) says how the trap terms
// are differentiated (TermSlopes).
template <int N>
void assembleSystem(Device& d, std::span<const double> iterate, int count, std::span<double> cn,
                    std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                    std::span<double> lower, std::span<double> diagonal, std::span<double> upper,
                    double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                    AssemblyWork& w, StorageWork<N>& storage, TermSlopes slopes);

// One Newton step's system, each node's block row handed to the elimination as soon as it is
// formed (the residual array serves as the elimination's right-hand side, so on return it
// holds the eliminated one): no Jacobian block is stored beyond what the back substitution
// reads. The device is refreshed as by assembleResidual. True when every residual entry was
// finite; only then may elimination.solve follow.
template <int N>
bool assembleNewtonStep(Device& d, std::span<const double> iterate, int count, std::span<double> cn,
                        std::span<double> cp, bool fieldTermsOff, std::span<double> residual,
                        double deltaV, const ContactVelocities& s, DefectStateTable& defects,
                        AssemblyWork& w, BlockElimination<N>& elimination);

// The current slopes of interval i (0 <= i < count-1) at the iterate, from the coefficients
// and the exponentials that an assembly left; the same numbers the Jacobian is built from.
template <int N>
CurrentSlopes intervalCurrentSlopes(const Device& d, std::span<const double> iterate,
                                    std::span<const double> cn, std::span<const double> cp,
                                    const AssemblyWork& w, int i);

}  // namespace pvstack
