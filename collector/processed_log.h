#pragma once
// Reads a processed log (the UTF-16LE XML document of logs/writer.h) back
// into JSON lines, one per record:
//
//   {"endpoint":E,"file":F,"guid":G,"code":..,"utc":..,"local":..,
//    "machine":..,"user":..,"ntuser":..,"aduser":..,
//    "fields":{"<id>":"<value>",...},"hashOk":true|false}
//
// The named keys are the record line's attributes (absent ones are left
// out); `fields` holds every field of the record by decimal id, the record
// line's attributes (code, utc, local, transferred, machine, user, ntuser,
// aduser = 1, 2, 3, 4, 5, 6, 25, 26) and every data line alike. hashOk is
// false when a data line's hash is not the SHA-256 (64 upper-case hex) of
// the value read back, as UTF-16LE code units. Values are read as real XML
// (entities and character references decoded, no line-end or white-space
// folding), so a value comes back exactly as written.
#include <cstddef>
#include <string>
#include <string_view>

namespace qv::collector {

struct ReadResult {
  bool ok = false;
  std::string reason;       // why not, when !ok
  std::string lines;        // the JSON lines, each ending in '\n'
  std::size_t records = 0;
  std::size_t badHashes = 0;  // records with hashOk false
};

// `document`: the decompressed bytes. `endpoint` and `file` are the sender's
// endpoint id and file name (from the message, never from the document).
ReadResult ReadProcessedLog(std::string_view document, const std::string& endpoint, const std::string& file);

}  // namespace qv::collector
