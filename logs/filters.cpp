/*
 * Runs log records through a chain of filters and provides two kinds of filter: one driven by an
 * XML rule document of regular expressions, and one that calls the LogFilter export of a loaded
 * library. Filters::Apply hands the same record, handled flag and output list to each filter in
 * turn, then appends the record itself if the flag ends clear. RegExFilter::Load builds rules out
 * of RegExFilterObject tests, and RegExFilter::Filter acts on the first rule whose tests all pass.
 * ProgrammaticFilter::Load must succeed before its Filter does anything; records the library emits
 * reach the output list through EmitRecord.
 */
#include "logs/filters.h"

#include <cstdlib>
#include <cstring>
#include <locale>
#include <stdexcept>
#include <vector>

#include <boost/regex.hpp>
#include <rapidxml/rapidxml.hpp>

#include "logs/bstr.h"
#include "logs/field_names.h"
#include "platform/xml_depth.h"
#include "xpf/xpf.h"

namespace Quarvelon::Logs {

// ---------------------------------------------------------------- Filters

bool Filters::Add(std::shared_ptr<FilterBase> filter) {
  // A null filter is refused here, so Apply can dereference every entry without checking it.
  if (!filter) return false;
  filters_.push_back(std::move(filter));
  return true;
}

bool Filters::Apply(const LineParser& record, RecordList& output) {
  // The flag is cleared once per record, so each filter sees whatever value the filter before it
  // left.
  bool handled = false;
  for (const auto& filter : filters_) {
    // A failing filter ends the chain before the record is appended. Records that earlier filters
    // appended stay in `output`.
    if (!filter->Filter(record, handled, output)) return false;
  }
  // The record comes after any records the filters emitted for it.
  if (!handled) output.push_back(record);
  return true;
}

bool Filters::Apply(LineParser&& record, RecordList& output) {
  bool handled = false;
  for (const auto& filter : filters_) {
    if (!filter->Filter(record, handled, output)) return false;
  }
  // The record is moved only after the loop, because every filter reads it by const reference
  // while the loop runs.
  if (!handled) output.push_back(std::move(record));
  return true;
}

// ---------------------------------------------------------------- RegExFilter

namespace {

// Unicode classification and case folding for BMP characters where the
// system offers them; the classic locale (ASCII only) otherwise.
const std::locale& RegexLocale() {
  // A function-local static is built once, even with several threads. The std::locale constructor
  // throws std::runtime_error when the named locale is not installed.
  static const std::locale locale = [] {
    try {
      return std::locale("C.UTF-8");
    } catch (const std::runtime_error&) {
      return std::locale::classic();
    }
  }();
  return locale;
}

// One engine character per UTF-16 code unit (see the text model in the
// header): surrogates are widened unchanged, never combined.
void WidenUnits(std::u16string_view text, std::wstring& out) {
  // For example, u"a" followed by the surrogate pair 0xD83D 0xDE00 becomes three engine
  // characters: 0x61, 0xD83D and 0xDE00.
  out.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) out[i] = static_cast<wchar_t>(text[i]);
}

// Keep flags of the document: only the exact text "0" means false.
bool ReadKeep(const rapidxml::xml_node<char>* node) {
  const rapidxml::xml_attribute<char>* keep = node->first_attribute("keep");
  // A missing attribute, and any value other than exactly "0" (such as "" or "false"), means keep.
  return keep == nullptr || std::strcmp(keep->value(), "0") != 0;
}

}  // namespace

struct RegExFilterObject::Compiled {
  boost::basic_regex<wchar_t> regex;
};

RegExFilterObject::RegExFilterObject(int32_t fieldId, bool keep, std::u16string_view expression)
    : fieldId_(fieldId), keep_(keep), regex_(std::make_unique<Compiled>()) {
  std::wstring wide;
  WidenUnits(expression, wide);
  // The locale is set before the expression is compiled, so the compiled character classes and
  // case folding use it.
  regex_->regex.imbue(RegexLocale());
  // An invalid expression throws boost::regex_error out of the constructor; RegExFilter::Load
  // catches it.
  regex_->regex.assign(wide);
}

RegExFilterObject::~RegExFilterObject() = default;

bool RegExFilterObject::Passes(const LineParser& record) const {
  const auto& fields = record.GetFields();
  const auto found = fields.find(fieldId_);
  // When the field is missing, begin and end both point at this static array, which gives a valid
  // empty range.
  static const char16_t kEmpty[] = u"";
  // The engine walks the code units where they are, each read as one
  // wchar_t: a field may be as long as its raw log, and a widened copy would
  // take twice its size again.
  const char16_t* begin = found == fields.end() ? kEmpty : found->second.data();
  const char16_t* end = found == fields.end() ? kEmpty : begin + found->second.size();
  // regex_match must consume the whole range. For example, ".*\.tmp" matches "a.tmp" but not
  // "a.tmp.log".
  const bool matched = boost::regex_match(begin, end, regex_->regex);
  // For example, with keep clear and a field that does not match: false == false, so the test
  // passes.
  return matched == keep_;
}

void RegExFilterRule::AddObject(std::shared_ptr<RegExFilterObject> object) {
  objects_.push_back(std::move(object));
}

bool RegExFilterRule::Matches(const LineParser& record) const {
  for (const auto& object : objects_) {
    // The loop stops at the first failing object, so later objects are never run on that record
    // and cannot throw for it.
    if (!object->Passes(record)) return false;
  }
  return true;
}

bool RegExFilter::Load(std::string_view document, std::string* error) {
  // Rules are cleared first, so a failed Load never leaves the previous rules in place.
  rules_.clear();
  if (!qv::platform::XmlDepthAllowed(document)) {
    if (error != nullptr) *error = "the rule document is nested deeper than 256 elements";
    return false;
  }
  try {
    // rapidxml parses in place and needs a NUL-terminated, writable copy.
    std::vector<char> text(document.begin(), document.end());
    text.push_back('\0');
    rapidxml::xml_document<char> xml;
    xml.parse<rapidxml::parse_default>(text.data());

    // Only the first top-level RegExFilter element is read. Without one, Load returns true with no
    // rules, and Filter then passes every record on.
    const rapidxml::xml_node<char>* root = xml.first_node("RegExFilter");
    if (root == nullptr) return true;

    // Rules are built in a local vector and moved into rules_ only after the whole document has
    // been read.
    std::vector<std::shared_ptr<RegExFilterRule>> rules;
    for (auto* ruleNode = root->first_node("RegExRule"); ruleNode != nullptr;
         ruleNode = ruleNode->next_sibling("RegExRule")) {
      auto rule = std::make_shared<RegExFilterRule>(ReadKeep(ruleNode));
      for (auto* objectNode = ruleNode->first_node("RegExObject"); objectNode != nullptr;
           objectNode = objectNode->next_sibling("RegExObject")) {
        const auto* field = objectNode->first_attribute("field");
        const auto* expression = objectNode->first_attribute("expression");
        // atoi reads leading digits: "11abc" gives 11 and "abc" gives 0.
        const int32_t fieldId = field == nullptr ? -1 : std::atoi(field->value());
        std::u16string wide;
        // An absent or empty expression skips conversion and stays empty, so it matches only an
        // empty field.
        if (expression != nullptr && expression->value_size() != 0 &&
            !Xpf::Utf8ToWide(wide, expression->value())) {
          throw std::runtime_error("regex filter: expression is not convertible text");
        }
        rule->AddObject(std::make_shared<RegExFilterObject>(fieldId, ReadKeep(objectNode), wide));
      }
      rules.push_back(std::move(rule));
    }
    rules_ = std::move(rules);
    return true;
  } catch (const rapidxml::parse_error& e) {
    rules_.clear();
    if (error != nullptr) *error = std::string("the rule document is not well-formed XML: ") + e.what();
    return false;
  } catch (const std::exception& e) {
    // An invalid expression, a failed conversion, memory.
    rules_.clear();
    if (error != nullptr) *error = std::string("the rule document is refused: ") + e.what();
    return false;
  } catch (...) {
    rules_.clear();
    if (error != nullptr) *error = "the rule document is refused";
    return false;
  }
}

bool RegExFilter::Filter(const LineParser& record, bool& handled, RecordList& output) {
  // The flag is cleared on entry, so this filter's verdict replaces the one left by any filter
  // before it.
  handled = false;
  for (const auto& rule : rules_) {
    bool matches = false;
    try {
      // If the engine throws, `matches` stays false, the abandon is counted, and the next rule is
      // tried.
      matches = rule->Matches(record);
    } catch (const std::runtime_error&) {
      // The engine's complexity and stack limits (boost::regex_error): an
      // answer for this record would take longer than anyone can wait.
      ++abandoned_;
    }
    if (!matches) continue;
    // A drop rule appends nothing but still sets the flag, so the record is removed from the
    // output.
    if (rule->GetKeep()) output.push_back(record);
    handled = true;
    break;
  }
  // The answer is always true, so a regex filter never stops the chain.
  return true;
}

std::size_t RegExFilter::TakeAbandonedMatches() {
  const std::size_t count = abandoned_;
  abandoned_ = 0;
  return count;
}

// ---------------------------------------------------------------- ProgrammaticFilter

void EmitRecord(QvBstr* fields, int32_t count, void* context) {
  // A null context, a null array, or a count of zero or less emits nothing.
  if (context == nullptr || fields == nullptr || count <= 0) return;
  // Only the 39 field ids exist: an over-long array from a library must not
  // make records with ids that no reader of the record knows.
  const int32_t used = count < kFieldCount ? count : kFieldCount;
  LineParser emitted;
  for (int32_t i = 0; i < used; ++i) {
    // Null entries are skipped, so the emitted record lacks that field rather than holding an
    // empty value.
    if (fields[i] != nullptr) emitted.SetField(i, fields[i]);
  }
  static_cast<RecordList*>(context)->push_back(std::move(emitted));
}

ProgrammaticFilter::ProgrammaticFilter() : module_(std::make_unique<Xpf::EpsXpfModule>()) {}

ProgrammaticFilter::~ProgrammaticFilter() = default;

bool ProgrammaticFilter::Load(const std::u16string& path, std::string* error) {
  // The pointer is cleared before the module is freed, so a failed Load never keeps a pointer into
  // an unloaded library.
  logFilter_ = nullptr;
  module_->Free();
  auto fail = [error](std::string reason) {
    if (error != nullptr) *error = std::move(reason);
    return false;
  };

  std::string narrow;
  if (!Xpf::WideToUtf8(narrow, path.c_str())) return fail("the path is not convertible text");
  if (!module_->LoadVerified(narrow)) return fail(module_->LastError());
  logFilter_ = reinterpret_cast<QvLogFilterFn>(module_->GetProc(QV_LOG_FILTER_EXPORT_NAME));
  if (logFilter_ == nullptr) {
    // The library is released when the export is missing, so IsLoaded stays false and no library
    // is held.
    module_->Free();
    return fail("the library exports no " QV_LOG_FILTER_EXPORT_NAME);
  }
  return true;
}

bool ProgrammaticFilter::Filter(const LineParser& record, bool& handled, RecordList& output) {
  // An unloaded filter leaves the flag as the previous filter set it.
  if (logFilter_ == nullptr) return true;

  QvBstr fields[kFieldCount] = {};
  // Release is built before the strings are allocated, so they are freed on every return,
  // including the exception path.
  struct Release {
    QvBstr* fields;
    ~Release() {
      for (int32_t i = 0; i < kFieldCount; ++i) SysFreeString(fields[i]);
    }
  } release{fields};
  for (int32_t i = 0; i < kFieldCount; ++i) fields[i] = SysAllocString(record.GetField(i));

  int32_t result = 0;
  try {
    // `output` travels as the context pointer; EmitRecord casts it back and appends to it.
    result = logFilter_(fields, kFieldCount, &EmitRecord, &output);
  } catch (...) {
    return false;
  }
  if (result == QV_LOG_FILTER_HANDLED) {
    handled = true;
    return true;
  }
  if (result == QV_LOG_FILTER_PASS) {
    handled = false;
    return true;
  }
  // Any other result, such as 0 or 3, answers false and stops the chain.
  return false;
}

}  // namespace Quarvelon::Logs
