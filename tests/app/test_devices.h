// SPDX-License-Identifier: MIT
#pragma once

// Small input files for the end-to-end tests.

#include <string>

namespace pvstack::testing {

// One layer element; defects is the inner XML of the defect block after its count.
inline std::string layerXml(const std::string& thickness, const std::string& donors,
                            const std::string& acceptors, const std::string& meshMin = "10",
                            const std::string& meshMax = "10", int defectCount = 0,
                            const std::string& defects = "", const std::string& tag = "Material") {
  return "  <" + tag + " name=\"layer\" thickness=\"" + thickness + "\">\n" +
         "    <Basic><EpsR>11.7</EpsR><Eg>1.12</Eg><Chi>4.05</Chi><Nc>2.8e19</Nc>"
         "<Nv>1.04e19</Nv><MuN>1000</MuN><MuP>400</MuP><Nd>" +
         donors + "</Nd><Na>" + acceptors + "</Na></Basic>\n" + "    <Defects count=\"" +
         std::to_string(defectCount) + "\">" + defects + "<States tails=\"0\"/></Defects>\n" +
         "    <Optics><A/><B/><Table><P wl=\"300\">1e7</P><P wl=\"1100\">1e2</P></Table></Optics>\n"
         "    <MeshMin>" +
         meshMin + "</MeshMin><MeshMax>" + meshMax + "</MeshMax>\n" + "  </" + tag + ">\n";
}

inline std::string deviceXml(const std::string& layers, const std::string& count) {
  return "<?xml version=\"1.0\"?>\n<Device layers=\"" + count + "\">\n" + layers + "</Device>\n";
}

// A 1 µm n-type layer, uniform 10 nm mesh (101 nodes).
inline std::string uniformDevice() { return deviceXml(layerXml("1", "1e16", "0"), "1"); }

// An n+/p junction: 0.2 µm with Nd 1e18 on 1 µm with Na 1e16.
inline std::string junctionDevice() {
  return deviceXml(layerXml("0.2", "1e18", "0", "1", "10") + layerXml("1", "0", "1e16", "1", "20"),
                   "2");
}

inline const char* kDarkAmbient = "0\n300\n0\n0\n1e7 1e7 0.1 1e7 1e7 0.9\n";

}  // namespace pvstack::testing
