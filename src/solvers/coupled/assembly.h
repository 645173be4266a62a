// SPDX-License-Identifier: MIT
#pragma once

#include <span>

#include "device/device.h"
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

// Writes the Jacobian blocks of the residual at the same iterate; must follow
// assembleResidual, whose currents, coefficients and derivative arrays it reads.
void assembleJacobian(Device& d, std::span<const double> iterate, int count,
                      std::span<const double> cn, std::span<const double> cp,
                      std::span<double> lower, std::span<double> diagonal,
                      std::span<double> upper, const ContactVelocities& s);

}  // namespace pvstack
