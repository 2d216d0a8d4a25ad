#include "logs/filter_factory.h"

#include <tinyxml.h>

#include "logs/filters.h"
#include "logs/process_and_filter.h"
#include "platform/case_fold.h"
#include "platform/utf.h"
#include "platform/xml_depth.h"
#include "xpf/text_conversion.h"

namespace Quarvelon::Logs {

namespace {

bool EqualsIgnoringCase(const char* text, const char* expected) {
  return text != nullptr && qv::platform::EqualsAsciiNoCase(text, expected);
}

}  // namespace

void ReadFilterList(const TiXmlElement& filters, std::vector<FilterSpec>& out,
                    const std::function<void()>& onWrongType) {
  for (const TiXmlNode* node = filters.FirstChild(); node != nullptr; node = node->NextSibling()) {
    const TiXmlElement* element = node->ToElement();
    if (element == nullptr) continue;
    const char* type = element->Attribute("type");
    if (type == nullptr) continue;
    FilterSpec spec;
    const char* text = nullptr;
    if (EqualsIgnoringCase(type, "regex")) {
      spec.kind = kFilterRegex;
      text = element->Attribute("regex");
    } else if (EqualsIgnoringCase(type, "programmatic")) {
      spec.kind = kFilterProgrammatic;
      text = element->Attribute("filepath");
    } else {
      if (onWrongType) onWrongType();
      continue;
    }
    if (text == nullptr) continue;
    if (!Xpf::Utf8ToWide(spec.value, text)) continue;
    out.push_back(std::move(spec));
  }
}

bool ReadProcessAndFilterSettings(std::string_view document, ProcessAndFilterSettings& out,
                                  std::string* error) {
  // TinyXML in UTF-8 mode steps over multi-byte sequences by their lead
  // byte and reads past the end of a document whose bytes are not UTF-8.
  if (!qv::platform::IsValidUtf8(document)) {
    if (error != nullptr) *error = "the document is not UTF-8 text";
    return false;
  }
  if (!qv::platform::XmlDepthAllowed(document)) {
    if (error != nullptr) *error = "the document is nested deeper than 256 elements";
    return false;
  }
  TiXmlDocument xml;
  const std::string text(document);  // TinyXML reads up to a NUL
  // Attribute values are UTF-8 text. Left to detect the encoding, TinyXML
  // falls back to its legacy mode for a document without a declaration and
  // decodes a character reference such as "&#xE9;" into one Latin-1 byte,
  // which no longer reads as UTF-8; raw UTF-8 bytes read the same either way.
  xml.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  const TiXmlElement* root = xml.RootElement();
  if (root == nullptr) {
    if (error != nullptr) {
      *error = xml.Error() ? std::string("not an XML document: ") + xml.ErrorDesc()
                           : std::string("the document has no root element");
    }
    return false;
  }
  if (!EqualsIgnoringCase(root->Value(), "logmgr")) {
    if (error != nullptr) *error = std::string("the root element is not logmgr: ") + root->Value();
    return false;
  }

  ProcessAndFilterSettings settings;
  if (const char* extension = root->Attribute("errorextension"); extension != nullptr) {
    std::u16string wide;
    if (Xpf::Utf8ToWide(wide, extension)) settings.errorExtension = std::move(wide);
  }
  if (const TiXmlElement* stage = root->FirstChildElement("processandfilter"); stage != nullptr) {
    if (const TiXmlElement* filters = stage->FirstChildElement("filters"); filters != nullptr) {
      ReadFilterList(*filters, settings.filters, [&settings] { ++settings.wrongTypes; });
    }
  }
  out = std::move(settings);
  return true;
}

std::shared_ptr<FilterBase> MakeFilter(const FilterSpec& spec, std::string* error) {
  switch (spec.kind) {
    case kFilterProgrammatic: {
      auto filter = std::make_shared<ProgrammaticFilter>();
      if (!filter->Load(spec.value, error)) return nullptr;
      return filter;
    }
    case kFilterRegex: {
      std::string document;
      if (!Xpf::WideToUtf8(document, spec.value)) {
        if (error != nullptr) *error = "the rule document is not convertible text";
        return nullptr;
      }
      auto filter = std::make_shared<RegExFilter>();
      if (!filter->Load(document, error)) return nullptr;
      return filter;
    }
    default:
      if (error != nullptr) *error = "unknown filter kind " + std::to_string(spec.kind);
      return nullptr;
  }
}

std::size_t AddPolicyFilters(ProcessAndFilter& stage, const std::vector<FilterSpec>& specs) {
  std::size_t added = 0;
  for (const FilterSpec& spec : specs) {
    if (std::shared_ptr<FilterBase> filter = MakeFilter(spec); filter && stage.AddFilter(filter)) ++added;
  }
  return added;
}

}  // namespace Quarvelon::Logs
