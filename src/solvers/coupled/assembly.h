// SPDX-License-Identifier: MIT
#pragma once

#include <span>
#include <vector>

#include "device/device.h"
#include "solvers/coupled/trap_terms.h"
#include "solvers/decoupled/defect_model.h"

// Residual and Jacobian of the coupled drift-diffusion system on the shared-node mesh.
//
// Layout: node vector i = (E0, Efn, Efp) at [3i, 3i+3) of the iterate and of the residual;
// residual rows in the order Poisson, electron continuity, hole continuity. Jacobian blocks
// L_i (coupling to node i-1), D_i (node i), U_i (node i+1): 3x3 row-major at [9i, 9i+9),
// rows = equations, columns = unknowns in the node-vector order. Interval values (dx, the
// Scharfetter-Gummel coefficients Cn, Cp and the currents jn, jp) are stored at their left
// node; entry N-1 copies entry N-2.
//
// Contacts: node 0 carries the applied voltage (E0 = E0ref - dV) and node N-1 stays at its
// reference; at both, carriers in excess of equilibrium leave at their surface
// recombination velocities.

namespace pvstack {

// Surface recombination velocities of the two contacts, cm/s.
struct ContactVelocities {
  double snLeft = 0.0;
  double spLeft = 0.0;
  double snRight = 0.0;
  double spRight = 0.0;
};

// The exponentials of one iterate that both assemblies need, formed once per iterate: per node
// u = safeExp((Efn - Ec)/kT) and v = safeExp((Ev - Efp)/kT); per interval (at its left node) the
// Bernoulli factors bn = B((Ec_(i+1) - Ec_i)/kT), bp = B((Ev_i - Ev_(i+1))/kT), the
// quasi-Fermi factors en = safeExp((Efn_(i+1) - Efn_i)/kT), ep = safeExp((Efp_i - Efp_(i+1))/kT),
// the band-edge factors edgeN = e^((Ec_(i+1) - Ec_i)/kT), edgeP = e^((Ev_i - Ev_(i+1))/kT) (from
// the Bernoulli evaluation) and the Bernoulli log-slopes gn, gp of the current derivatives.
//
// It also holds the factors that depend on the mesh, the materials and kT only, formed by
// formMeshFactors before the first assembly with a device and again after any change of its
// mesh, materials or temperature: per interval the Scharfetter-Gummel coefficients without
// their Bernoulli factor, scaleN = q <mu_n> sqrt(Nc_i Nc_(i+1)) kT/h_i and scaleP the same
// for holes with -q (so Cn_i = scaleN_i B_n, Cp_i = scaleP_i B_p); per interior node the box
// coefficients of Poisson's row (left, right) and the width factor 2/(h_(i-1) + h_i).
struct AssemblyWork {
  std::vector<double> u, v;
  std::vector<double> bn, bp, en, ep, edgeN, edgeP, gn, gp;
  // Per interval: 1 when u_i en_i (electrons), v_i ep_i (holes) equal the single guarded
  // exponential of their combined exponent as a product (no exponent above the cap's
  // threshold), 0 when the current slopes must form that exponential themselves.
  std::vector<unsigned char> productN, productP;
  std::vector<double> scaleN, scaleP, boxLeft, boxRight, boxWidth;
  bool meshFactorsFormed = false;  // checked by the assemblies in builds with assertions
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

// Fills w for the iterate (nodes 0..count-1, intervals 0..count-2).
void formExponentials(const Device& d, std::span<const double> iterate, int count,
                      AssemblyWork& w);

// Writes the residual at the iterate for the voltage step deltaV (V) from the reference
// solution, and refreshes in d: n, p, field, jn, jp, the trapped charge, donorDensity,
// acceptorDensity, recombination and every derivative array. cn and cp (N entries each)
// receive the interval coefficients for the Jacobian.
void assembleResidual(Device& d, std::span<const double> iterate, int count,
                      std::span<double> cn, std::span<double> cp, bool fieldTermsOff,
                      std::span<double> residual, double deltaV, const ContactVelocities& s);
// The same with the trap terms' entries of defects (see computeCoupledTrapTerms), kept by the
// caller for a whole solve.
void assembleResidual(Device& d, std::span<const double> iterate, int count,
                      std::span<double> cn, std::span<double> cp, bool fieldTermsOff,
                      std::span<double> residual, double deltaV, const ContactVelocities& s,
                      DefectStateTable& defects);
// The same, leaving the exponentials of the iterate in w for assembleJacobian; w's mesh
// factors must be those of d (formMeshFactors). With TermSlopes::kSkipped the trap terms'
// derivative arrays are left as they were (no Jacobian may follow).
void assembleResidual(Device& d, std::span<const double> iterate, int count,
                      std::span<double> cn, std::span<double> cp, bool fieldTermsOff,
                      std::span<double> residual, double deltaV, const ContactVelocities& s,
                      DefectStateTable& defects, AssemblyWork& w,
                      TermSlopes slopes = TermSlopes::kFormed);

// Writes the Jacobian blocks of the residual at the same iterate; must follow
// assembleResidual, whose currents, coefficients and derivative arrays it reads.
void assembleJacobian(Device& d, std::span<const double> iterate, int count,
                      std::span<const double> cn, std::span<const double> cp,
                      std::span<double> lower, std::span<double> diagonal,
                      std::span<double> upper, const ContactVelocities& s);
// The same from the exponentials and mesh factors that assembleResidual used in w.
void assembleJacobian(Device& d, std::span<const double> iterate, int count,
                      std::span<const double> cn, std::span<const double> cp,
                      std::span<double> lower, std::span<double> diagonal,
                      std::span<double> upper, const ContactVelocities& s, const AssemblyWork& w);

// The current slopes of interval i (0 <= i < count-1) at the iterate, from the coefficients
// and the exponentials that assembleResidual left; the same numbers the Jacobian is built from.
CurrentSlopes intervalCurrentSlopes(const Device& d, std::span<const double> iterate,
                                    std::span<const double> cn, std::span<const double> cp,
                                    const AssemblyWork& w, int i);

}  // namespace pvstack
