// Fuzz target for the rule document of a regex filter. Input: the document
// bytes. A document that loads is run against a few records; besides memory
// errors it traps when a refused document leaves rules behind or gives no
// reason, or when a filter run fails or writes records it may not.
#include <cstdint>
#include <string>
#include <string_view>

#include "logs/filters.h"

namespace {

using namespace Quarvelon::Logs;

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  RegExFilter filter;
  std::string error;
  if (!filter.Load(document, &error)) {
    Check(filter.GetRules().empty() && !error.empty());
    return 0;
  }
  LineParser records[3];
  records[0].SetField(1, u"7");
  records[0].SetField(2, u"2024-01-02 03:04:05.123");
  records[0].SetField(11, u"C:\\Windows\\system32\\a.exe");
  records[1].SetField(17, u"word word word word word word word word word word word word word word!");
  records[2].SetField(17, std::u16string(u"\xD800 lone \xDC00 & <x>") + char16_t(0) + u"end");
  for (const LineParser& record : records) {
    RecordList output;
    bool handled = false;
    Check(filter.Filter(record, handled, output));
    // A regex filter writes at most the record itself, and only when it
    // handled it.
    Check(output.size() <= 1 && (output.empty() || (handled && output.front() == record)));
  }
  return 0;
}
