// SPDX-License-Identifier: MIT
#pragma once

#include <optional>
#include <span>

#include "device/device.h"
#include "device/profile.h"
#include "io/console.h"
#include "io/contacts.h"
#include "physics/defect_states.h"

// Thermal equilibrium: one Fermi level, EF = 0, and the local vacuum level E0(x) that
// satisfies Poisson's equation with the charge of free carriers, dopants and trapped
// carriers, found by a damped Newton iteration on the shared-node mesh.
//
// Unknowns: E0 at every node. Row i of the system is the box-method Poisson equation of
// node i (interior), or a contact condition (rows 0 and N-1): charge neutrality, or a fixed
// Ec - EF when the contacts have barriers. The Jacobian is tridiagonal and is assembled
// straight into band storage.

namespace pvstack {

inline constexpr const char* kEquilibriumFailureText =
    "too many iterations, optimize algorithm parameters\n";

// Solves for equilibrium from the starting guess in eqVacuumLevel. On success writes
// eqVacuumLevel, vacuumLevel, efn = efp = 0, ec, ev, n, p, the trapped-charge arrays, field,
// the field-dependent mobilities muN, muP (raised where |field| > 5e5 V/cm), nEq, pEq, the
// contact densities nLeft, nRight, pLeft, pRight and the reference solution, and returns
// the equilibrium Profile (voltage 0, with the field).
// On failure (more than 500 Newton steps, or a non-finite iterate) prints the failure text on
// console and returns nothing; eqVacuumLevel, field, the contact values and the reference solution
// keep their values, while n, p and the charge arrays hold those of the last iterate.
// halfBoxes says where a layer boundary node's half boxes take their carriers and trapped
// charge: at their centres, as the coupled solver's boxes do, or at the node (kNode), the
// equilibrium of the split-interface solvers, whose layer end nodes sample there. Of the
// contacts only the barriers are read (contact rows: neutrality, or Ec - EF held).
std::optional<Profile> solveEquilibrium(Device& d, const Contacts& contacts,
                                        HalfBoxSampling halfBoxes, Console& console);

// Residual F of the equilibrium system at the vacuum level e0 (C/cm^3 in the Poisson rows,
// C/cm^3 or eV in the contact rows). Also writes n, p and the trapped charge of d.
void equilibriumResidual(Device& d, std::span<const double> e0, const Contacts& contacts,
                         std::span<double> residual,
                         HalfBoxSampling halfBoxes = HalfBoxSampling::kCentre);
// The same with the defect-model entries of table (prepared for d's layers and kT if need be).
void equilibriumResidual(Device& d, std::span<const double> e0, const Contacts& contacts,
                         std::span<double> residual, DefectStateTable& table,
                         HalfBoxSampling halfBoxes = HalfBoxSampling::kCentre);

// Jacobian dF/dE0 at e0 in band storage (4 entries per row), exact; reads the charge
// derivatives that equilibriumResidual has just written for the same e0.
void equilibriumJacobian(Device& d, std::span<const double> e0, const Contacts& contacts,
                         std::span<double> band,
                         HalfBoxSampling halfBoxes = HalfBoxSampling::kCentre);

// Trapped charge at every node of the shared-node mesh from the densities n and p (the
// layer advances after each node listed in layerEnd).
void equilibriumCharges(Device& d, std::span<const double> n, std::span<const double> p, int count);
// The same with the defect-model entries of table (prepared for d's layers and kT if need be).
void equilibriumCharges(Device& d, std::span<const double> n, std::span<const double> p, int count,
                        DefectStateTable& table);

}  // namespace pvstack
