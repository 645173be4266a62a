// SPDX-License-Identifier: MIT
#include "io/device_file_writer.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cctype>
#include <string_view>

#include "io/layer_fields.h"

namespace pvstack {
namespace {

using tinyxml2::XMLElement;

// Child element number k (1-based), or null.
XMLElement* child(XMLElement* parent, int k) {
  if (parent == nullptr) return nullptr;
  XMLElement* e = parent->FirstChildElement();
  for (int i = 1; e != nullptr && i < k; ++i) e = e->NextSiblingElement();
  return e;
}

// Sets the text of children first.. of parent from the record's fields; false when one is
// missing.
template <typename Record, std::size_t Count>
bool setTexts(XMLElement* parent, const Record& record,
              const std::array<ValueField<Record>, Count>& fields, int first = 1) {
  int k = first;
  for (const ValueField<Record>& f : fields) {
    XMLElement* e = child(parent, k++);
    if (e == nullptr) return false;
    e->SetText((record.*f.member).text.c_str());
  }
  return true;
}

bool setText(XMLElement* e, const std::string& text) {
  if (e == nullptr) return false;
  e->SetText(text.c_str());
  return true;
}

bool writeStates(XMLElement* states, const Layer& l) {
  if (states == nullptr) return false;
  if (!l.hasTailStates) return true;
  if (!setTexts(child(states, 1), l, kConductionTailFields) ||
      !setTexts(child(states, 2), l, kValenceTailFields)) {
    return false;
  }
  return !l.hasMidgapStates || setTexts(child(states, 3), l, kMidgapFields);
}

// Tag names compare in any letter case, as the reader compares them.
bool sameTag(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The first child of parent with the tag, or a new one appended when there is none.
XMLElement* childByTag(XMLElement* parent, std::string_view tag) {
  for (XMLElement* c = parent->FirstChildElement(); c != nullptr; c = c->NextSiblingElement()) {
    if (sameTag(c->Name(), tag)) return c;
  }
  return parent->InsertNewChildElement(std::string(tag).c_str());
}

// The temperature parameters the layer gives, in its temperature element (made after the
// positional children when the file has none yet).
void writeTemperature(XMLElement* e, const Layer& l) {
  const bool any = std::any_of(kTemperatureFields.begin(), kTemperatureFields.end(),
                               [&](const LayerField& f) { return !(l.*f.member).text.empty(); });
  if (!any) return;
  XMLElement* element = childByTag(e, kTemperatureElementTag);
  for (const LayerField& f : kTemperatureFields) {
    if (!(l.*f.member).text.empty()) setText(childByTag(element, f.tag), (l.*f.member).text);
  }
}

bool writeLayer(XMLElement* e, const Layer& l) {
  const tinyxml2::XMLAttribute* first = e->FirstAttribute();
  const tinyxml2::XMLAttribute* second = first != nullptr ? first->Next() : nullptr;
  if (second == nullptr) return false;
  e->SetAttribute(second->Name(), l.thickness.text.c_str());
  if (!setTexts(child(e, 1), l, kBasicValueFields)) return false;
  XMLElement* block = child(e, 2);
  for (std::size_t k = 0; k < l.defects.size(); ++k) {
    const DefectSpec& d = l.defects[k];
    XMLElement* defect = child(block, static_cast<int>(k) + 1);
    if (!setText(child(defect, 1), std::to_string(d.chargeType)) ||
        !setText(child(defect, 2), std::to_string(d.distribution)) ||
        !setTexts(defect, d, kDefectValueFields, 3)) {
      return false;
    }
  }
  if (!writeStates(child(block, static_cast<int>(l.defects.size()) + 1), l)) return false;
  if (!setText(child(e, 4), l.meshMin.text) || !setText(child(e, 5), l.meshMax.text)) return false;
  writeTemperature(e, l);
  XMLElement* radiative = child(e, 6);
  if (radiative != nullptr && sameTag(radiative->Name(), kTemperatureElementTag)) return true;
  return radiative == nullptr || setText(radiative, l.radiativeCoefficient.text);
}

}  // namespace

bool writeDeviceFileWithValues(const std::string& sourcePath, const std::vector<Layer>& layers,
                               const std::string& path, std::string& problem) {
  tinyxml2::XMLDocument document;
  if (document.LoadFile(sourcePath.c_str()) != tinyxml2::XML_SUCCESS ||
      document.RootElement() == nullptr) {
    problem = sourcePath + ": cannot be read as a device file";
    return false;
  }
  XMLElement* root = document.RootElement();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    XMLElement* e = child(root, static_cast<int>(i) + 1);
    if (e == nullptr || !writeLayer(e, layers[i])) {
      problem = sourcePath + ": layer " + std::to_string(i + 1) +
                " does not have the layout of the values to write";
      return false;
    }
  }
  if (document.SaveFile(path.c_str()) != tinyxml2::XML_SUCCESS) {
    problem = path + ": cannot be written";
    return false;
  }
  return true;
}

}  // namespace pvstack
