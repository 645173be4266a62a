// SPDX-License-Identifier: MIT
#include "io/device_file.h"

#include <tinyxml2.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

#include "io/diagnostics.h"
#include "io/text_file.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;

// The range a material value must lie in; every value must be finite as well.
enum class Allowed {
  kAnyFinite,    // affinity, energies measured from a band edge, mesh sizes (checked later)
  kPositive,     // permittivity, band gap, Nc, Nv, mobilities, thickness, wavelengths
  kNonNegative,  // densities, cross-sections, widths, absorption and radiative coefficients
};

std::string numberText(double value) {
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << value;
  return out.str();
}

// One value element of a group: its name in the messages, where it goes, its range.
struct Field {
  std::string_view name;
  TextValue* target;
  Allowed allowed;
};

// Positional walker over the document. Every lookup names what it looks for, so that a
// missing piece is reported with its place; the first problem found is kept. Warnings
// (texts that go on after their number) are collected in document order.
struct PositionalReader {
  std::string problem;
  std::vector<std::string> warnings;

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
      fail(where, "element <" + std::string(e->Name()) + "> has no attribute " + std::to_string(k) +
                      " (" + std::string(name) + ")");
      return nullptr;
    }
    return a->Value();
  }

  // Checks a value read with the atof rules: a text that goes on after its number keeps the
  // number with a warning; a non-finite number or one outside its range is a problem.
  // subject names the value in the messages, e.g. "element <Nd> (donorDensity)".
  void check(const TextValue& v, const std::string& where, const std::string& subject,
             Allowed allowed) {
    if (!parseWholeCDouble(v.text)) {
      const std::string_view rest = textAfterNumber(v.text);
      warnings.push_back(
          where + ": " + subject + ": the text \"" + v.text + "\" is read as " +
          numberText(v.value) +
          (rest.empty() ? std::string() : "; \"" + std::string(rest) + "\" is ignored"));
    }
    const std::string reads = " (it reads \"" + v.text + "\")";
    if (!std::isfinite(v.value)) {
      fail(where, subject + " is not a finite number" + reads);
    } else if (allowed == Allowed::kPositive && !(v.value > 0.0)) {
      fail(where, subject + " must be positive" + reads);
    } else if (allowed == Allowed::kNonNegative && v.value < 0.0) {
      fail(where, subject + " must not be negative" + reads);
    }
  }

  // The text of an element: the value of its first child node, which must be text.
  TextValue text(const XMLElement* e, const std::string& where, std::string_view name,
                 Allowed allowed) {
    if (e == nullptr) return {};
    const tinyxml2::XMLNode* first = e->FirstChild();
    const std::string subject =
        "element <" + std::string(e->Name()) + "> (" + std::string(name) + ")";
    if (first == nullptr || first->ToText() == nullptr) {
      fail(where, subject + " holds no value text");
      return {};
    }
    TextValue v = makeTextValue(first->Value());
    check(v, where, subject, allowed);
    return v;
  }

  // Children 1..fields.size() of parent, each a value text.
  template <std::size_t Count>
  void texts(const XMLElement* parent, const std::string& where,
             const std::array<Field, Count>& fields) {
    int k = 1;
    for (const Field& f : fields) {
      *f.target = text(child(parent, k, where, f.name), where, f.name, f.allowed);
      ++k;
    }
  }

  // A state that captures neither carrier exchanges no charge with the bands, and its SRH
  // denominator vanishes: reject it rather than divide by zero later.
  void requireCapture(const TextValue& sigmaN, const TextValue& sigmaP, const std::string& where) {
    if (!failed() && sigmaN.value == 0.0 && sigmaP.value == 0.0) {
      fail(where, "both capture cross-sections are zero; give at least one a positive value");
    }
  }
};

void readDefect(PositionalReader& r, const XMLElement* e, const std::string& where, DefectSpec& d) {
  TextValue chargeType, distribution;
  r.texts<7>(e, where,
             {{{"chargeType", &chargeType, Allowed::kAnyFinite},
               {"distribution", &distribution, Allowed::kAnyFinite},
               {"density", &d.density, Allowed::kNonNegative},
               {"energyLevel", &d.energyLevel, Allowed::kAnyFinite},
               {"width", &d.width, Allowed::kNonNegative},
               {"sigmaN", &d.sigmaN, Allowed::kNonNegative},
               {"sigmaP", &d.sigmaP, Allowed::kNonNegative}}});
  d.chargeType = parseCInt(chargeType.text);
  d.distribution = parseCInt(distribution.text);
  r.requireCapture(d.sigmaN, d.sigmaP, where);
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

void readStates(PositionalReader& r, const XMLElement* states, const std::string& where, Layer& l) {
  const char* flag = r.attribute(states, 1, where + ", states element", "tail-state flag");
  if (flag == nullptr) return;
  l.hasTailStates = parseCInt(flag) != 0;
  l.hasMidgapStates = false;
  if (!l.hasTailStates) return;
  const std::string tails = where + ", states element";
  const std::string cbWhere = tails + ", conduction-band tail";
  const std::string vbWhere = tails + ", valence-band tail";
  r.texts<4>(r.child(states, 1, tails, "conduction-band tail"), cbWhere,
             {{{"cbTailEnergy", &l.cbTailEnergy, Allowed::kNonNegative},
               {"cbTailDensity", &l.cbTailDensity, Allowed::kNonNegative},
               {"cbTailSigmaN", &l.cbTailSigmaN, Allowed::kNonNegative},
               {"cbTailSigmaP", &l.cbTailSigmaP, Allowed::kNonNegative}}});
  r.requireCapture(l.cbTailSigmaN, l.cbTailSigmaP, cbWhere);
  r.texts<4>(r.child(states, 2, tails, "valence-band tail"), vbWhere,
             {{{"vbTailEnergy", &l.vbTailEnergy, Allowed::kNonNegative},
               {"vbTailDensity", &l.vbTailDensity, Allowed::kNonNegative},
               {"vbTailSigmaN", &l.vbTailSigmaN, Allowed::kNonNegative},
               {"vbTailSigmaP", &l.vbTailSigmaP, Allowed::kNonNegative}}});
  r.requireCapture(l.vbTailSigmaN, l.vbTailSigmaP, vbWhere);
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
             {{{"midgapSplit", &l.midgapSplit, Allowed::kAnyFinite},
               {"midgapAcceptorDensity", &l.midgapAcceptorDensity, Allowed::kNonNegative},
               {"midgapAcceptorSigmaN", &l.midgapAcceptorSigmaN, Allowed::kNonNegative},
               {"midgapAcceptorSigmaP", &l.midgapAcceptorSigmaP, Allowed::kNonNegative},
               {"midgapDonorDensity", &l.midgapDonorDensity, Allowed::kNonNegative},
               {"midgapDonorSigmaN", &l.midgapDonorSigmaN, Allowed::kNonNegative},
               {"midgapDonorSigmaP", &l.midgapDonorSigmaP, Allowed::kNonNegative}}});
  r.requireCapture(l.midgapAcceptorSigmaN, l.midgapAcceptorSigmaP,
                   midWhere + ", acceptor-like states");
  r.requireCapture(l.midgapDonorSigmaN, l.midgapDonorSigmaP, midWhere + ", donor-like states");
}

void readOptics(PositionalReader& r, const XMLElement* optics, const std::string& where, Layer& l) {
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
    const char* wavelengthText = r.attribute(e, 1, entry, "wavelength in nm");
    if (wavelengthText == nullptr) return;
    const TextValue wavelength = makeTextValue(wavelengthText);
    r.check(wavelength, entry,
            "element <" + std::string(e->Name()) + ">, attribute 1 (wavelength in nm)",
            Allowed::kPositive);
    const TextValue alpha =
        r.text(e, entry, "absorption coefficient in 1/m", Allowed::kNonNegative);
    if (r.failed()) return;
    const double lambda = wavelength.value * kMetresPerNanometre;
    if (!l.opticalWavelength.empty() && !(lambda > l.opticalWavelength.back())) {
      r.fail(entry, "the wavelength \"" + wavelength.text + "\" nm does not rise above the one " +
                        "before; the wavelengths of the table must be strictly ascending");
      return;
    }
    l.opticalWavelength.push_back(lambda);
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
  if (!(l.thickness.value > 0.0) || !std::isfinite(l.thickness.value)) {
    r.fail(where, "the thickness \"" + l.thickness.text + "\" is not a positive number of µm");
    return false;
  }
  r.check(l.thickness, where, "element <Material>, attribute 2 (thickness in µm)",
          Allowed::kPositive);
  const std::string basicWhere = where + ", basic values";
  r.texts<9>(r.child(e, 1, where, "basic values"), basicWhere,
             {{{"epsR", &l.epsR, Allowed::kPositive},
               {"bandGap", &l.bandGap, Allowed::kPositive},
               {"affinity", &l.affinity, Allowed::kAnyFinite},
               {"nc", &l.nc, Allowed::kPositive},
               {"nv", &l.nv, Allowed::kPositive},
               {"muN", &l.muN, Allowed::kPositive},
               {"muP", &l.muP, Allowed::kPositive},
               {"donorDensity", &l.donorDensity, Allowed::kNonNegative},
               {"acceptorDensity", &l.acceptorDensity, Allowed::kNonNegative}}});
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
  // A count larger than the defects that are there has failed in the loop; only then can the
  // states element's position (count + 1) overflow.
  if (r.failed()) return false;
  readStates(r, r.child(block, count + 1, defectWhere, "states element"), where, l);
  readOptics(r, r.child(e, 3, where, "optics"), where, l);
  l.meshMin =
      r.text(r.child(e, 4, where, "mesh minimum"), where, "meshMin in nm", Allowed::kAnyFinite);
  l.meshMax =
      r.text(r.child(e, 5, where, "mesh maximum"), where, "meshMax in nm", Allowed::kAnyFinite);
  const XMLElement* radiative = e->FirstChildElement();
  for (int i = 1; radiative != nullptr && i < 6; ++i) radiative = radiative->NextSiblingElement();
  if (radiative != nullptr) {
    l.radiativeCoefficient =
        r.text(radiative, where, "radiative coefficient in cm^3/s", Allowed::kNonNegative);
  }
  return !r.failed();
}

// Counts the elements called "Material" after e among its siblings.
int materialElementsAfter(const XMLElement* e) {
  int count = 0;
  for (e = e->NextSiblingElement(); e != nullptr; e = e->NextSiblingElement()) {
    if (std::string_view(e->Name()) == "Material") ++count;
  }
  return count;
}

// A regular file above kMaxInputFileBytes is refused before the XML parser loads it whole.
bool tooLarge(const std::string& path) {
  std::error_code error;
  return std::filesystem::is_regular_file(path, error) &&
         std::filesystem::file_size(path, error) > kMaxInputFileBytes && !error;
}

}  // namespace

bool readDeviceFile(const std::string& path, std::vector<Layer>& layers) {
  tinyxml2::XMLDocument document;
  if (tooLarge(path)) {
    std::cout << kDeviceFileUnreadableText << '\n';
    reportInputError(path, tooLargeProblem());
    return false;
  }
  if (document.LoadFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    std::cout << kDeviceFileUnreadableText << '\n';
    const char* detail = document.ErrorStr();
    reportInputError(path,
                     detail != nullptr && *detail != '\0' ? detail : "cannot be loaded as XML");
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
    r.fail("root element",
           "the number of layers \"" + std::string(countText) + "\" must be at least 1");
  }
  const XMLElement* last = nullptr;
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
    last = e;
  }
  if (!r.failed() && last != nullptr) {
    if (const int extra = materialElementsAfter(last); extra > 0) {
      r.warnings.push_back("the root element announces " + std::to_string(count) + " layers, but " +
                           std::to_string(extra) +
                           " further <Material> element(s) follow; they are not read");
    }
  }
  for (const std::string& warning : r.warnings) reportInputWarning(path, warning);
  if (r.failed()) {
    reportInputError(path, r.problem);
    return false;
  }
  return true;
}

}  // namespace pvstack
