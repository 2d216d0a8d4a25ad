// Fuzz target for the event record text form (the archive of one record).
// Input: archive bytes. A record that loads is saved and loaded again; besides
// memory errors it traps when the saved form does not load or does not come
// back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "module/event_codec.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view archive(reinterpret_cast<const char*>(data), size);
  std::string saved;
  try {
    saved = SaveEventText(LoadEventText(archive));
  } catch (const ArchiveException&) {
    return 0;
  }
  std::string again;
  try {
    again = SaveEventText(LoadEventText(saved));
  } catch (const ArchiveException&) {
    Check(false);
  }
  Check(again == saved);
  return 0;
}
