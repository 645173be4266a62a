// SPDX-License-Identifier: MIT
#pragma once

// The two contacts of a device as the ambient file describes them: front (x = 0, "left") and
// back (the last node, "right").

namespace pvstack {

// Surface recombination velocities of the two contacts, cm/s: the current a carrier density
// away from its equilibrium contact value drives across the surface, q s (n - n_contact).
struct ContactVelocities {
  double snLeft = 0.0;
  double spLeft = 0.0;
  double snRight = 0.0;
  double spRight = 0.0;
};

// Everything the ambient file says about the contacts. Without barriers the contacts are
// charge neutral (the equilibrium's contact rows hold the net charge at 0); with them the
// equilibrium holds Ec - EF at barrierLeft and barrierRight. The reflectances are the optical
// surfaces' own, at the front and at the back of the layer stack.
struct Contacts {
  ContactVelocities velocities;
  bool hasBarriers = false;
  double barrierLeft = 0.0;       // eV, Ec - EF at node 0 (only with hasBarriers)
  double barrierRight = 0.0;      // eV, Ec - EF at the last node
  double frontReflectance = 0.0;  // 0..1
  double backReflectance = 0.0;   // 0..1
};

}  // namespace pvstack
