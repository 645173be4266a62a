// SPDX-License-Identifier: MIT
#include "io/device_file.h"

#include <tinyxml2.h>

#include <array>
#include <iostream>
#include <string_view>

#include "io/diagnostics.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;


// Positional walker over the document. Every lookup names what it looks for, so that a
// missing piece is reported with its place; the first problem found is kept.
struct PositionalReader {
  std::string problem;

  bool failed() const { return !problem.empty(); }

  void fail(const std::string& where, const std::string& what) {
    if (problem.empty()) problem = where + ": " + what;
  }

  // Child element number k (1-based), or null with a report.
  const XMLElement* child(const XMLElement* parent, int k, const std::string& where,
                          std::string_view name) {
    if (parent == nullptr) return nullptr;
    const XMLElement* e = parent->FirstChildElement();
    for (int i = 1; e != nullptr && i < k; ++i) e = e->NextSiblingElement();
    if (e == nullptr) {
      fail(where, "missing element " + std::to_string(k) + " (" + std::string(name) + ")");
    }
    return e;
  }

  // Attribute number k (1-based) of an element, or null with a report.
  const char* attribute(const XMLElement* e, int k, const std::string& where,
                        std::string_view name) {
    if (e == nullptr) return nullptr;
    const XMLAttribute* a = e->FirstAttribute();
    for (int i = 1; a != nullptr && i < k; ++i) a = a->Next();
    if (a == nullptr) {
      fail(where, "element <" + std::string(e->Name()) + "> has no attribute " +
                      std::to_string(k) + " (" + std::string(name) + ")");
      return nullptr;
    }
    return a->Value();
  }

  // The text of an element: the value of its first child node, which must be text.
  TextValue text(const XMLElement* e, const std::string& where, std::string_view name) {
    if (e == nullptr) return {};
    const tinyxml2::XMLNode* first = e->FirstChild();
    if (first == nullptr || first->ToText() == nullptr) {
      fail(where, "element <" + std::string(e->Name()) + "> (" + std::string(name) +
                      ") holds no value text");
      return {};
    }
    return makeTextValue(first->Value());
  }

  // Children 1..fields.size() of parent, each a value text.
  template <std::size_t Count>
  void texts(const XMLElement* parent, const std::string& where,
             const std::array<std::pair<std::string_view, TextValue*>, Count>& fields) {
    int k = 1;
    for (const auto& [name, target] : fields) {
      *target = text(child(parent, k, where, name), where, name);
      ++k;
    }
  }
};

void readDefect(PositionalReader& r, const XMLElement* e, const std::string& where,
                DefectSpec& d) {
  TextValue chargeType, distribution;
  r.texts<7>(e, where,
             {{{"chargeType", &chargeType},
               {"distribution", &distribution},
               {"density", &d.density},
               {"energyLevel", &d.energyLevel},
               {"width", &d.width},
               {"sigmaN", &d.sigmaN},
               {"sigmaP", &d.sigmaP}}});
  d.chargeType = parseCInt(chargeType.text);
  d.distribution = parseCInt(distribution.text);
  // A state that captures neither carrier exchanges no charge with the bands, and its SRH
  // denominator vanishes: reject it rather than divide by zero later.
  if (!r.failed() && d.sigmaN.value == 0.0 && d.sigmaP.value == 0.0) {
    r.fail(where, "both capture cross-sections are zero; give at least one a positive value");
  }
}

void setMidgapDefaults(Layer& l) {
  l.midgapSplit = makeTextValue("0.56");
  l.midgapAcceptorDensity = makeTextValue("1e12");
  l.midgapAcceptorSigmaN = makeTextValue("1e-17");
  l.midgapAcceptorSigmaP = makeTextValue("1e-12");
  l.midgapDonorDensity = makeTextValue("1e12");
  l.midgapDonorSigmaN = makeTextValue("1e-12");
  l.midgapDonorSigmaP = makeTextValue("1e-17");
}

void readStates(PositionalReader& r, const XMLElement* states, const std::string& where,
                Layer& l) {
  const char* flag = r.attribute(states, 1, where + ", states element", "tail-state flag");
  if (flag == nullptr) return;
  l.hasTailStates = parseCInt(flag) != 0;
  l.hasMidgapStates = false;
  if (!l.hasTailStates) return;
  const std::string tails = where + ", states element";
  r.texts<4>(r.child(states, 1, tails, "conduction-band tail"), tails + ", conduction-band tail",
             {{{"cbTailEnergy", &l.cbTailEnergy},
               {"cbTailDensity", &l.cbTailDensity},
               {"cbTailSigmaN", &l.cbTailSigmaN},
               {"cbTailSigmaP", &l.cbTailSigmaP}}});
  r.texts<4>(r.child(states, 2, tails, "valence-band tail"), tails + ", valence-band tail",
             {{{"vbTailEnergy", &l.vbTailEnergy},
               {"vbTailDensity", &l.vbTailDensity},
               {"vbTailSigmaN", &l.vbTailSigmaN},
               {"vbTailSigmaP", &l.vbTailSigmaP}}});
  const std::string midWhere = tails + ", midgap element";
  const XMLElement* midgap = r.child(states, 3, tails, "midgap states");
  const char* midFlag = r.attribute(midgap, 1, midWhere, "midgap flag");
  if (midFlag == nullptr) return;
  l.hasMidgapStates = parseCInt(midFlag) != 0;
  if (!l.hasMidgapStates) {
    setMidgapDefaults(l);
    return;
  }
  r.texts<7>(midgap, midWhere,
             {{{"midgapSplit", &l.midgapSplit},
               {"midgapAcceptorDensity", &l.midgapAcceptorDensity},
               {"midgapAcceptorSigmaN", &l.midgapAcceptorSigmaN},
               {"midgapAcceptorSigmaP", &l.midgapAcceptorSigmaP},
               {"midgapDonorDensity", &l.midgapDonorDensity},
               {"midgapDonorSigmaN", &l.midgapDonorSigmaN},
               {"midgapDonorSigmaP", &l.midgapDonorSigmaP}}});
}

void readOptics(PositionalReader& r, const XMLElement* optics, const std::string& where,
                Layer& l) {
  const std::string opticsWhere = where + ", optics element";
  r.child(optics, 1, opticsWhere, "first placeholder");
  r.child(optics, 2, opticsWhere, "second placeholder");
  const XMLElement* table = r.child(optics, 3, opticsWhere, "optical table");
  l.opticalWavelength.clear();
  l.opticalValue.clear();
  if (table == nullptr) return;
  int k = 1;
  for (const XMLElement* e = table->FirstChildElement(); e != nullptr && !r.failed();
       e = e->NextSiblingElement(), ++k) {
    const std::string entry = opticsWhere + ", table entry " + std::to_string(k);
    const char* wavelength = r.attribute(e, 1, entry, "wavelength in nm");
    const TextValue alpha = r.text(e, entry, "absorption coefficient in 1/m");
    if (wavelength == nullptr || r.failed()) return;
    l.opticalWavelength.push_back(parseCDouble(wavelength) * kMetresPerNanometre);
    l.opticalValue.push_back(alpha.value);
  }
}

// Fills one layer record; returns false when the element is not a "Material" element (the
// record then holds only its thickness) or when the reader found a problem.
bool readLayer(PositionalReader& r, const XMLElement* e, int index, Layer& l) {
  const std::string where = "layer " + std::to_string(index);
  const char* thickness = r.attribute(e, 2, where, "thickness in µm");
  if (thickness != nullptr) l.thickness = makeTextValue(thickness);
  if (std::string_view(e->Name()) != "Material") {
    std::cout << kLayerTagErrorText << '\n';
    r.fail(where, "the layer element is <" + std::string(e->Name()) +
                      ">, but layer elements must be <Material>");
    return false;
  }
  if (r.failed()) return false;
  if (!(l.thickness.value > 0.0)) {
    r.fail(where, "the thickness \"" + l.thickness.text + "\" is not a positive number of µm");
    return false;
  }
  const std::string basicWhere = where + ", basic values";
  r.texts<9>(r.child(e, 1, where, "basic values"), basicWhere,
             {{{"epsR", &l.epsR},
               {"bandGap", &l.bandGap},
               {"affinity", &l.affinity},
               {"nc", &l.nc},
               {"nv", &l.nv},
               {"muN", &l.muN},
               {"muP", &l.muP},
               {"donorDensity", &l.donorDensity},
               {"acceptorDensity", &l.acceptorDensity}}});
  const std::string defectWhere = where + ", defect block";
  const XMLElement* block = r.child(e, 2, where, "defect block");
  const char* countText = r.attribute(block, 1, defectWhere, "number of defects");
  if (countText == nullptr) return false;
  const int count = parseCInt(countText);
  if (count < 0) {
    r.fail(defectWhere, "the number of defects is negative");
    return false;
  }
  l.defects.clear();
  for (int k = 1; k <= count && !r.failed(); ++k) {
    DefectSpec d;
    readDefect(r, r.child(block, k, defectWhere, "defect"),
               defectWhere + ", defect " + std::to_string(k), d);
    l.defects.push_back(d);
  }
  readStates(r, r.child(block, count + 1, defectWhere, "states element"), where, l);
  readOptics(r, r.child(e, 3, where, "optics"), where, l);
  l.meshMin = r.text(r.child(e, 4, where, "mesh minimum"), where, "meshMin in nm");
  l.meshMax = r.text(r.child(e, 5, where, "mesh maximum"), where, "meshMax in nm");
  const XMLElement* radiative = e->FirstChildElement();
  for (int i = 1; radiative != nullptr && i < 6; ++i) radiative = radiative->NextSiblingElement();
  if (radiative != nullptr) {
    l.radiativeCoefficient = r.text(radiative, where, "radiative coefficient in cm^3/s");
  }
  return !r.failed();
}

}  // namespace

bool readDeviceFile(const std::string& path, std::vector<Layer>& layers) {
  tinyxml2::XMLDocument document;
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    std::cout << kDeviceFileUnreadableText << '\n';
    const char* detail = document.ErrorStr();
    reportInputError(path, detail != nullptr && *detail != '\0' ? detail
                                                                 : "cannot be loaded as XML");
    return false;
  }
  layers.clear();
  PositionalReader r;
  const XMLElement* root = document.RootElement();
  if (root == nullptr) {
    reportInputError(path, "the document has no root element");
    return false;
  }
  const char* countText = r.attribute(root, 1, "root element", "number of layers");
  const int count = countText != nullptr ? parseCInt(countText) : 0;
  if (countText != nullptr && count < 1) {
    r.fail("root element", "the number of layers \"" + std::string(countText) +
                               "\" must be at least 1");
  }
  for (int i = 1; i <= count && !r.failed(); ++i) {
    const XMLElement* e = r.child(root, i, "root element", "layer");
    if (e == nullptr) {
      r.problem = "the root element announces " + std::to_string(count) +
                  " layers but holds only " + std::to_string(i - 1) + " layer elements";
      break;
    }
    Layer layer;
    readLayer(r, e, i, layer);
    layers.push_back(std::move(layer));
  }
  if (r.failed()) {
    reportInputError(path, r.problem);
    return false;
  }
  return true;
}

}  // namespace pvstack
