#pragma once
// Text form of EventData: a text archive of library version 5, as written by
// the agents on the other platform, read and written byte for byte.
//
//   archive   := "22 serialization::archive 5" record...
//   record    := [" 0 0" (class information, before the first record only)]
//                category name code extraCode sender extraText1 extraText2
//                count [payload] extraValue dataText attachmentCount
//                {kind fileName directory}
//
// Every item starts with one space, except the archive's first token and the
// item after payload bytes, which starts with a line feed. Integers are
// decimal. A wide string is its length in UTF-16 code units, one space, then
// the code units as raw little-endian byte pairs (no escaping, no
// terminator). Payload bytes are two line feeds, then Base64 with a line feed
// before every 73rd character, then "=" padding.
//
// Reading is strict about structure and bounded by the input: a count or
// length is checked against the bytes that remain before anything is
// allocated for it, so a damaged archive fails with ArchiveException and
// never with a huge allocation.
#include <cstdint>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "interfaces/event_data.h"

class ArchiveException : public std::runtime_error {
 public:
  enum Code {
    kInvalidSignature,         // the input does not begin with the archive signature
    kUnsupportedVersion,       // the archive's library version is newer than 5
    kStreamError,              // an item is missing, malformed or cut short, or a write failed
    kUnsupportedClassVersion,  // the record's class version is higher than 0
  };
  ArchiveException(Code code, const std::string& what) : std::runtime_error(what), code_(code) {}
  Code code() const { return code_; }

 private:
  Code code_;
};

// Writes records into one archive held in memory.
class EventArchiveWriter {
 public:
  static constexpr std::string_view kSignature = "serialization::archive";
  static constexpr unsigned kLibraryVersion = 5;
  static constexpr unsigned kClassVersion = 0;

  // Starts the archive with its signature and library version.
  EventArchiveWriter();

  // Appends one record; the first is preceded by the class information.
  void Save(const EventData& record);

  // The archive so far.
  const std::string& Text() const { return out_; }
  std::string TakeText() { return std::move(out_); }

 private:
  void Separator();
  void PutUnsigned(uint64_t value);
  void PutSigned(int64_t value);
  void PutWide(std::u16string_view text);
  void PutBinary(std::span<const uint8_t> bytes);

  std::string out_;
  bool classInfoWritten_ = false;
  bool afterBinary_ = false;
};

// Reads records from one archive held in memory. The constructor checks the
// signature and the library version.
class EventArchiveReader {
 public:
  explicit EventArchiveReader(std::string_view archive);

  // Resets `record`, then reads the next record into it. On failure it
  // throws and `record` is left reset.
  void Load(EventData& record);

  // True when only white space remains.
  bool AtEnd() const;

 private:
  [[noreturn]] void Fail(const char* what) const;
  void SkipSpace();
  uint64_t GetUnsigned(uint64_t max, const char* what);
  int64_t GetSigned(int64_t min, int64_t max, const char* what);
  std::u16string GetWide(const char* what);
  void GetBinary(uint32_t count, EventData& record);

  std::string_view in_;
  size_t pos_ = 0;
  bool classInfoRead_ = false;
};

// One record as a whole archive.
std::string SaveEventText(const EventData& record);
// The first record of a whole archive. Throws ArchiveException.
EventData LoadEventText(std::string_view archive);

// Writes one record as a whole archive to `out`; a failing stream raises
// kStreamError.
void SaveEvent(std::ostream& out, const EventData& record);
// Reads the rest of `in` as an archive and loads its first record; at most
// `maxBytes` are read (kStreamError beyond).
EventData LoadEvent(std::istream& in, size_t maxBytes = 64u << 20);

// Standard Base64 without line breaks, with "=" padding.
std::string EncodeBase64(std::span<const uint8_t> bytes);
// Decodes standard Base64, ignoring white space; false on any other
// character, a misplaced "=" or a truncated group.
bool DecodeBase64(std::string_view text, std::vector<uint8_t>& bytes);
