// SPDX-License-Identifier: MIT
#pragma once

#include <string>

#include "io/c_number.h"
#include "io/layer.h"

// Layers for the device-model tests, built as the device-file reader would build them:
// texts with their numbers.

namespace pvstack::test {

// The nine basic material texts of a layer, in device-file order.
struct MaterialTexts {
  std::string epsR, bandGap, affinity, nc, nv, muN, muP, donorDensity, acceptorDensity;
};

// A crystalline-silicon absorber; the band gap carries its unit, as users write it.
inline const MaterialTexts kSilicon{"11.9", "1.12eV", "4.05", "2.8e19", "1.04e19",
                                    "1400", "450",    "0",    "1e16"};
// A cadmium-sulfide window: every value differs from the silicon ones.
inline const MaterialTexts kCadmiumSulfide{"9",   "2.4", "4.2",  "2.2e18", "1.8e19",
                                           "100", "25",  "1e18", "0"};

inline Layer makeLayer(const std::string& thicknessUm, const std::string& meshMinNm,
                       const std::string& meshMaxNm, const MaterialTexts& m = kSilicon) {
  Layer l;
  l.thickness = makeTextValue(thicknessUm);
  l.meshMin = makeTextValue(meshMinNm);
  l.meshMax = makeTextValue(meshMaxNm);
  l.epsR = makeTextValue(m.epsR);
  l.bandGap = makeTextValue(m.bandGap);
  l.affinity = makeTextValue(m.affinity);
  l.nc = makeTextValue(m.nc);
  l.nv = makeTextValue(m.nv);
  l.muN = makeTextValue(m.muN);
  l.muP = makeTextValue(m.muP);
  l.donorDensity = makeTextValue(m.donorDensity);
  l.acceptorDensity = makeTextValue(m.acceptorDensity);
  return l;
}

}  // namespace pvstack::test
