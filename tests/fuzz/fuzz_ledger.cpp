// Fuzz target for the upload ledger file. Input: the file bytes. Besides
// memory errors it traps when the entries read do not encode to bytes that
// read back the same.
#include <cstdint>
#include <string>
#include <string_view>

#include "logmgr/upload_entries.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  UploadEntries entries;
  // A damaged ledger keeps what was read before the damage: that part must
  // round-trip too.
  DecodeUploadEntries(bytes, &entries);
  const std::string encoded = EncodeUploadEntries(entries);
  UploadEntries again;
  Check(DecodeUploadEntries(encoded, &again));
  Check(EncodeUploadEntries(again) == encoded);
  return 0;
}
