#pragma once
// The filters of a log manager policy: reading the filter list of a policy
// document, and building and registering the filter objects it names.
//
// A policy document looks like
//
//   <logmgr errorextension="bad" ...>
//     <processandfilter nbthreads="2" timeout="300">
//       <filters>
//         <filter type="regex" regex="&lt;RegExFilter&gt;...&lt;/RegExFilter&gt;"/>
//         <filter type="programmatic" filepath="/opt/quarvelon/lib/libfilter.so"/>
//       </filters>
//     </processandfilter>
//   </logmgr>
//
// The root element's name and the "type" values compare without regard to
// case; every other name is exact. Each element child of the first "filters"
// of the first "processandfilter" is one filter, whatever its name.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class TiXmlElement;

namespace Quarvelon::Logs {

class FilterBase;
class ProcessAndFilter;

// What a filter entry of a policy is.
enum FilterKind : std::uint32_t {
  kFilterProgrammatic = 0,  // value: path of a library exporting LogFilter
  kFilterRegex = 1,         // value: a rule document (XML text)
};

// One filter entry of a policy, in document order.
struct FilterSpec {
  std::uint32_t kind = kFilterProgrammatic;
  std::u16string value;

  friend bool operator==(const FilterSpec&, const FilterSpec&) = default;
};

// Appends to `out`, in document order, one entry per element child of
// `filters`: type "regex" takes the "regex" attribute, type "programmatic"
// the "filepath" attribute (both converted from UTF-8). Elements without
// "type", or without the attribute their type needs, are skipped silently;
// an element of another type is skipped and reported to `onWrongType` (may
// be empty), so that the caller can log it.
void ReadFilterList(const TiXmlElement& filters, std::vector<FilterSpec>& out,
                    const std::function<void()>& onWrongType = {});

// What one process-and-filter run takes from a policy document.
struct ProcessAndFilterSettings {
  // Set when the root element has "errorextension" (possibly empty).
  std::optional<std::u16string> errorExtension;
  std::vector<FilterSpec> filters;
  // Filter elements skipped for an unknown type.
  std::size_t wrongTypes = 0;
};

// Reads a whole policy document (UTF-8, character references included). False,
// with a reason in `error` when given, when it has no root element or the
// root is not "logmgr"; `out` is then left as it was.
bool ReadProcessAndFilterSettings(std::string_view document, ProcessAndFilterSettings& out,
                                  std::string* error = nullptr);

// Builds and loads the filter an entry names: a ProgrammaticFilter loaded
// from the library path, or a RegExFilter loaded from the rule document
// (as UTF-8). Null when the kind is unknown or the load fails; `error` (when
// given) then says why.
std::shared_ptr<FilterBase> MakeFilter(const FilterSpec& spec, std::string* error = nullptr);

// Builds every entry of `specs` in order and registers those that loaded
// with `stage`; the others are dropped. Returns how many were registered.
std::size_t AddPolicyFilters(ProcessAndFilter& stage, const std::vector<FilterSpec>& specs);

}  // namespace Quarvelon::Logs
