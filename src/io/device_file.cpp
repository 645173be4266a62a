// SPDX-License-Identifier: MIT
#include "io/device_file.h"

#include <tinyxml2.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <locale>
#include <sstream>
#include <string_view>
#include <vector>

#include "io/c_number.h"
#include "io/diagnostics.h"
#include "io/layer_fields.h"
#include "io/text_file.h"
#include "numerics/physical_constants.h"

namespace pvstack {
namespace {

using tinyxml2::XMLAttribute;
using tinyxml2::XMLElement;

// An element as the documentation and the example files show it: its tag name and the name
// the reader's messages give its value.
struct DocumentedElement {
  std::string_view tag;
  std::string_view name;
};

// Tag names compare without regard to letter case: <donors> at the acceptors' place misleads
// as much as <Donors>.
bool sameTag(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The documented elements of a group read from a field table, after the leading ones.
template <typename Record, std::size_t Count>
std::vector<DocumentedElement> documented(const std::array<ValueField<Record>, Count>& fields,
                                          std::vector<DocumentedElement> leading = {}) {
  for (const ValueField<Record>& f : fields) leading.push_back({f.tag, f.name});
  return leading;
}

const std::vector<DocumentedElement>& layerChildren() {
  static const std::vector<DocumentedElement> group{{"Basic", "basic values"},
                                                    {"Defects", "defect block"},
                                                    {"Optics", "optics"},
                                                    {"MeshMin", kMeshMinField.name},
                                                    {"MeshMax", kMeshMaxField.name},
                                                    {"Radiative", kRadiativeField.name}};
  return group;
}
const std::vector<DocumentedElement>& basicChildren() {
  static const std::vector<DocumentedElement> group = documented(kBasicValueFields);
  return group;
}
const std::vector<DocumentedElement>& defectChildren() {
  static const std::vector<DocumentedElement> group = documented(
      kDefectValueFields, {{"ChargeType", "chargeType"}, {"Distribution", "distribution"}});
  return group;
}
const std::vector<DocumentedElement>& stateChildren() {
  static const std::vector<DocumentedElement> group{{"ConductionTail", "conduction-band tail"},
                                                    {"ValenceTail", "valence-band tail"},
                                                    {"Midgap", "midgap states"}};
  return group;
}
const std::vector<DocumentedElement>& conductionTailChildren() {
  static const std::vector<DocumentedElement> group = documented(kConductionTailFields);
  return group;
}
const std::vector<DocumentedElement>& valenceTailChildren() {
  static const std::vector<DocumentedElement> group = documented(kValenceTailFields);
  return group;
}
const std::vector<DocumentedElement>& midgapChildren() {
  static const std::vector<DocumentedElement> group = documented(kMidgapFields);
  return group;
}

// Positional walker over the document. Every lookup names what it looks for, so that a
// missing piece is reported with its place; the first problem found is kept. Warnings
// (texts that go on after their number) are collected in document order.
struct PositionalReader {
  // Empty means that no problem has been found; failed() tests just that, so a recorded problem
  // must have a non-empty text.
  std::string problem;
  std::vector<std::string> warnings;

  bool failed() const { return !problem.empty(); }

  void fail(const std::string& where, const std::string& what) {
    if (problem.empty()) problem = where + ": " + what;
  }

  // Child element number k (1-based), or null with a report.
  const XMLElement* child(const XMLElement* parent, int k, const std::string& where,
                          std::string_view name) {
    // A null parent passes through without a new report, because the lookup that produced it has
    // already recorded the problem. This lets callers nest lookups without testing each step.
    if (parent == nullptr) return nullptr;
    // Elements alone are counted, so comments and text between them do not shift positions. For k
    // = 3 the loop takes two steps from the first child; for k = 1 it takes none.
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
    // Attributes are found by their order in the tag and their names are not compared, so swapping
    // two attributes in a device file changes what is read.
    const XMLAttribute* a = e->FirstAttribute();
    for (int i = 1; a != nullptr && i < k; ++i) a = a->Next();
    if (a == nullptr) {
      fail(where, "element <" + std::string(e->Name()) + "> has no attribute " + std::to_string(k) +
                      " (" + std::string(name) + ")");
      return nullptr;
    }
    // The characters belong to the XML document, so the pointer is valid only as long as the
    // document exists; copy the text to keep it longer.
    return a->Value();
  }

  // Checks a value read with the atof rules: a text that goes on after its number keeps the
  // number with a warning; a non-finite number or one outside its range is a problem.
  // subject names the value in the messages, e.g. "element <Nd> (donorDensity)".
  void check(const TextValue& v, const std::string& where, const std::string& subject,
             Allowed allowed) {
    // The number is kept even when the whole text is not one number: "1,5e16" is read as 1 and the
    // warning names ",5e16" as ignored. A blank text is read as 0 and has no rest to name, so the
    // warning then ends after the number.
    if (!parseWholeCDouble(v.text)) {
      const std::string_view rest = textAfterNumber(v.text);
      warnings.push_back(
          where + ": " + subject + ": the text \"" + v.text + "\" is read as " +
          numberText(v.value) +
          (rest.empty() ? std::string() : "; \"" + std::string(rest) + "\" is ignored"));
    }
    // The range test runs after the warning and on the same number, so one text can give both a
    // warning and a problem.
    if (auto problem = valueRangeProblem(v, subject, allowed)) fail(where, *problem);
  }

  // The text of an element: the value of its first child node, which must be text. position
  // (1-based among its siblings, 0 when the place names it already) goes into the messages
  // with the tag, since the tag alone may belong to another element.
  TextValue text(const XMLElement* e, const std::string& where, std::string_view name,
                 Allowed allowed, int position = 0) {
    if (e == nullptr) return {};
    const tinyxml2::XMLNode* first = e->FirstChild();
    const std::string subject = "element " +
                                (position > 0 ? std::to_string(position) + " " : std::string()) +
                                "<" + std::string(e->Name()) + "> (" + std::string(name) + ")";
    if (first == nullptr || first->ToText() == nullptr) {
      fail(where, subject + " holds no value text");
      return {};
    }
    // A comment or an element inside the value splits its text: "1<!-- -->1.7" would be read
    // as 1. Only the first part is ever read, so a second text is refused.
    for (const tinyxml2::XMLNode* n = first->NextSibling(); n != nullptr; n = n->NextSibling()) {
      if (n->ToText() != nullptr &&
          std::string_view(n->Value()).find_first_not_of(" \t\r\n") != std::string_view::npos) {
        fail(where, subject +
                        " holds its value text in parts (split by a comment or an "
                        "element): give the value as one text");
        return {};
      }
    }
    TextValue v = makeTextValue(first->Value());
    check(v, where, subject, allowed);
    return v;
  }

  // Children first..first+fields.size()-1 of parent, each a value text, into record.
  template <typename Record, std::size_t Count>
  void texts(const XMLElement* parent, const std::string& where, Record& record,
             const std::array<ValueField<Record>, Count>& fields, int first = 1) {
    int k = first;
    for (const ValueField<Record>& f : fields) {
      record.*f.member = text(child(parent, k, where, f.name), where, f.name, f.allowed, k);
      ++k;
    }
  }

  // Elements are read by position, whatever their tags; a documented tag found at the
  // position of another element of the same group (<Donors> and <Acceptors> swapped, or a
  // missing element that shifts the ones after it) is almost surely a mistake that the
  // position rule would read silently into the wrong value, so it is warned about.
  // group[k - 1] is the element documented at position k among parent's children.
  void checkTags(const XMLElement* parent, const std::string& where,
                 const std::vector<DocumentedElement>& group) {
    if (parent == nullptr) return;
    int k = 1;
    for (const XMLElement* e = parent->FirstChildElement();
         e != nullptr && k <= static_cast<int>(group.size()); e = e->NextSiblingElement(), ++k) {
      const std::string_view tag = e->Name();
      if (sameTag(tag, group[k - 1].tag)) continue;
      for (int j = 1; j <= static_cast<int>(group.size()); ++j) {
        if (j == k || !sameTag(tag, group[j - 1].tag)) continue;
        warnings.push_back(where + ": element " + std::to_string(k) + " is <" + std::string(tag) +
                           ">, the tag of element " + std::to_string(j) + " (" +
                           std::string(group[j - 1].name) +
                           "); elements are read by position, so it is read as element " +
                           std::to_string(k) + " (" + std::string(group[k - 1].name) + ")");
        break;
      }
    }
  }

  void requireCapture(const TextValue& sigmaN, const TextValue& sigmaP, const std::string& where) {
    // After a failure the two values may be placeholders from text(), so comparing them would say
    // nothing about the file.
    if (failed()) return;
    if (auto problem = captureProblem(sigmaN, sigmaP)) fail(where, *problem);
  }
};

void readDefect(PositionalReader& r, const XMLElement* e, const std::string& where, DefectSpec& d) {
  r.checkTags(e, where, defectChildren());
  const TextValue chargeType =
      r.text(r.child(e, 1, where, "chargeType"), where, "chargeType", Allowed::kAnyFinite, 1);
  const TextValue distribution =
      r.text(r.child(e, 2, where, "distribution"), where, "distribution", Allowed::kAnyFinite, 2);
  r.texts(e, where, d, kDefectValueFields, 3);
  d.chargeType = parseCInt(chargeType.text);
  d.distribution = parseCInt(distribution.text);
  r.requireCapture(d.sigmaN, d.sigmaP, where);
}

// Used when the midgap flag is zero. Building the values with makeTextValue keeps text and number
// in step, as for values read from the file.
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
  r.checkTags(states, tails, stateChildren());
  const XMLElement* cbTail = r.child(states, 1, tails, "conduction-band tail");
  r.checkTags(cbTail, cbWhere, conductionTailChildren());
  r.texts(cbTail, cbWhere, l, kConductionTailFields);
  r.requireCapture(l.cbTailSigmaN, l.cbTailSigmaP, cbWhere);
  const XMLElement* vbTail = r.child(states, 2, tails, "valence-band tail");
  r.checkTags(vbTail, vbWhere, valenceTailChildren());
  r.texts(vbTail, vbWhere, l, kValenceTailFields);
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
  r.checkTags(midgap, midWhere, midgapChildren());
  r.texts(midgap, midWhere, l, kMidgapFields);
  r.requireCapture(l.midgapAcceptorSigmaN, l.midgapAcceptorSigmaP,
                   midWhere + ", acceptor-like states");
  r.requireCapture(l.midgapDonorSigmaN, l.midgapDonorSigmaP, midWhere + ", donor-like states");
}

void readOptics(PositionalReader& r, const XMLElement* optics, const std::string& where, Layer& l) {
  const std::string opticsWhere = where + ", optics element";
  // The results of these two lookups are dropped: the calls only require that both elements exist,
  // so that the table really is the third child.
  r.child(optics, 1, opticsWhere, "first placeholder");
  r.child(optics, 2, opticsWhere, "second placeholder");
  const XMLElement* table = r.child(optics, 3, opticsWhere, "optical table");
  l.opticalWavelength.clear();
  l.opticalValue.clear();
  if (table == nullptr) return;
  int k = 1;
  // Testing failed() here also skips the table when an earlier part of the layer, such as the
  // states element, has already failed. k counts along with e and serves only to name the entry in
  // messages.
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
    // Both checks above must have passed before the wavelength is compared or stored, so the two
    // vectors receive accepted numbers only.
    if (r.failed()) return;
    const double lambda = wavelength.value * kMetresPerNanometre;
    // Comparing with the last stored value is enough to keep the whole list rising. Equal
    // neighbours are refused too: 300 followed by 300 fails, 300 followed by 310 passes.
    if (!l.opticalWavelength.empty() && !(lambda > l.opticalWavelength.back())) {
      r.fail(entry, "the wavelength \"" + wavelength.text + "\" nm does not rise above the one " +
                        "before; the wavelengths of the table must be strictly ascending");
      return;
    }
    // The two vectors grow together, so index i in both belongs to the same table entry.
    l.opticalWavelength.push_back(lambda);
    l.opticalValue.push_back(alpha.value);
  }
}

// The optional temperature element of a layer: found by its tag name after the positional
// children (the mesh sizes and the optional radiative coefficient), its values by their tag
// names in any order. An unknown or repeated tag inside it is refused, since a misspelt
// parameter would otherwise be left at its default unseen.
void readTemperature(PositionalReader& r, const XMLElement* layer, const std::string& where,
                     Layer& l) {
  constexpr int kPositionalChildren = 5;  // basic values to mesh maximum
  const XMLElement* found = nullptr;
  int position = 1;
  for (const XMLElement* c = layer->FirstChildElement(); c != nullptr && !r.failed();
       c = c->NextSiblingElement(), ++position) {
    if (!sameTag(c->Name(), kTemperatureElementTag)) continue;
    if (position <= kPositionalChildren) {
      r.fail(where, "the temperature element <" + std::string(c->Name()) + "> is element " +
                        std::to_string(position) +
                        "; it must follow the mesh sizes (and the radiative coefficient), "
                        "whose elements are read by position");
    } else if (found != nullptr) {
      r.fail(where, "the layer holds more than one temperature element");
    }
    found = c;
  }
  if (found == nullptr || r.failed()) return;
  const std::string temperatureWhere = where + ", temperature element";
  std::vector<bool> seen(kTemperatureFields.size(), false);
  for (const XMLElement* c = found->FirstChildElement(); c != nullptr && !r.failed();
       c = c->NextSiblingElement()) {
    std::size_t k = 0;
    while (k < kTemperatureFields.size() && !sameTag(c->Name(), kTemperatureFields[k].tag)) ++k;
    if (k == kTemperatureFields.size()) {
      std::string tags;
      for (const LayerField& f : kTemperatureFields) {
        tags += (tags.empty() ? "<" : ", <") + std::string(f.tag) + ">";
      }
      r.fail(temperatureWhere, "element <" + std::string(c->Name()) +
                                   "> is not a temperature parameter; the parameters are " + tags);
      return;
    }
    const LayerField& f = kTemperatureFields[k];
    if (seen[k]) {
      r.fail(temperatureWhere, "element <" + std::string(c->Name()) + "> is given twice");
      return;
    }
    seen[k] = true;
    l.*f.member = r.text(c, temperatureWhere, f.name, f.allowed);
  }
}

// Fills one layer record; returns false when the element is not a "Material" element (the
// record then holds only its thickness) or when the reader found a problem.
bool readLayer(PositionalReader& r, const XMLElement* e, int index, Layer& l, Console& console) {
  const std::string where = "layer " + std::to_string(index);
  if (const XMLAttribute* label = e->FirstAttribute(); label != nullptr) l.name = label->Value();
  const char* thickness = r.attribute(e, 2, where, kThicknessField.name);
  if (thickness != nullptr) l.thickness = makeTextValue(thickness);
  if (std::string_view(e->Name()) != "Material") {
    console << kLayerTagErrorText << '\n';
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
          kThicknessField.allowed);
  r.checkTags(e, where, layerChildren());
  // First, so that a temperature element among the positional children is named as such.
  readTemperature(r, e, where, l);
  const std::string basicWhere = where + ", basic values";
  const XMLElement* basic = r.child(e, 1, where, "basic values");
  r.checkTags(basic, basicWhere, basicChildren());
  r.texts(basic, basicWhere, l, kBasicValueFields);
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
  l.meshMin = r.text(r.child(e, 4, where, "mesh minimum"), where, kMeshMinField.name,
                     kMeshMinField.allowed, 4);
  l.meshMax = r.text(r.child(e, 5, where, "mesh maximum"), where, kMeshMaxField.name,
                     kMeshMaxField.allowed, 5);
  const XMLElement* radiative = e->FirstChildElement();
  for (int i = 1; radiative != nullptr && i < 6; ++i) radiative = radiative->NextSiblingElement();
  if (radiative != nullptr && !sameTag(radiative->Name(), kTemperatureElementTag)) {
    l.radiativeCoefficient =
        r.text(radiative, where, kRadiativeField.name, kRadiativeField.allowed, 6);
  }
  return !r.failed();
}

// Counts the elements called "Material" after e among its siblings.
int materialElementsAfter(const XMLElement* e) {
  int count = 0;
  // Counting starts at the next sibling, so e itself is not included; elements with other names
  // are passed over.
  for (e = e->NextSiblingElement(); e != nullptr; e = e->NextSiblingElement()) {
    if (std::string_view(e->Name()) == "Material") ++count;
  }
  return count;
}

// A regular file above kMaxInputFileBytes is refused before the XML parser loads it whole.
bool tooLarge(const std::string& path) {
  std::error_code error;
  // The error_code overloads do not throw. A failed file_size returns the largest possible value,
  // which would look too large, so !error must be tested after it; such a file is left for
  // LoadFile to report, as is a missing one.
  return std::filesystem::is_regular_file(path, error) &&
         std::filesystem::file_size(path, error) > kMaxInputFileBytes && !error;
}

// What went wrong in loading the document, in words: a file that is not there or cannot be
// read, an empty file, or XML that is not well formed (with the line tinyxml2 stopped at).
std::string loadProblem(const tinyxml2::XMLDocument& document, tinyxml2::XMLError status) {
  switch (status) {
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND:
      return "the file does not exist or cannot be opened";
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED:
    case tinyxml2::XML_ERROR_FILE_READ_ERROR:
      return "the file cannot be read";
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT:
      return "the file is empty (an XML device description is expected)";
    default:
      return "not well-formed XML at line " + std::to_string(document.ErrorLineNum()) + " (" +
             tinyxml2::XMLDocument::ErrorIDToName(status) + ")";
  }
}

}  // namespace

bool readDeviceFile(const std::string& path, std::vector<Layer>& layers, Console& console,
                    Diagnostics& diagnostics) {
  tinyxml2::XMLDocument document;
  if (tooLarge(path)) {
    console << kDeviceFileUnreadableText << '\n';
    diagnostics.inputError(path, tooLargeProblem());
    return false;
  }
  if (const tinyxml2::XMLError status = document.LoadFile(path.c_str());
      status != tinyxml2::XML_SUCCESS) {
    console << kDeviceFileUnreadableText << '\n';
    diagnostics.inputError(path, loadProblem(document, status));
    return false;
  }
  layers.clear();
  PositionalReader r;
  const XMLElement* root = document.RootElement();
  if (root == nullptr) {
    diagnostics.inputError(path, "the document has no root element");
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
    readLayer(r, e, i, layer, console);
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
  for (const std::string& warning : r.warnings) diagnostics.inputWarning(path, warning);
  if (r.failed()) {
    diagnostics.inputError(path, r.problem);
    return false;
  }
  return true;
}

}  // namespace pvstack
