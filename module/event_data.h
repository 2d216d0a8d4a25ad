#pragma once
// EventData: the record that travels through the agent's event queue, and
// Attachment, a file travelling with it. Every event the module receives or
// sends is one EventData. Its persistent and transport form is the text
// archive of module/event_codec.h.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// A file travelling with an event: `directory` holds the folder including its
// trailing separator (empty when the path has none), `fileName` the rest.
struct Attachment {
  // The only kind the module uses.
  static constexpr uint32_t kFile = 2;
  // Separator of the paths of this machine at which FromPath splits.
  static constexpr char16_t kPathSeparator = u'/';

  uint32_t kind = kFile;
  std::u16string fileName;
  std::u16string directory;

  // Splits `path` at its last separator: the part up to and including it
  // becomes `directory`, the rest `fileName`; without a separator `directory`
  // is empty and `fileName` is the whole path.
  static Attachment FromPath(std::u16string_view path, uint32_t kind = kFile);
  // directory + fileName.
  std::u16string Path() const { return directory + fileName; }

  friend bool operator==(const Attachment&, const Attachment&) = default;
};

// The event record. A full event name is `category` + "." + `name`; a full
// name is split at its last '.' (SplitFullName).
//
// The payload is opaque bytes. In memory the record always keeps one zero
// byte after the payload's last byte (not part of the count), so a payload
// that carries 8-bit text (the policy document) can be read as a
// zero-terminated string whatever produced the record: a poster, a copy or
// a loaded archive.
class EventData {
 public:
  static constexpr int32_t kDefaultCode = 2;

  // All fields at their defaults.
  EventData() = default;
  // Defaults, then the three fields.
  EventData(std::u16string category, std::u16string name, std::u16string dataText);
  virtual ~EventData() = default;

  // Copies are deep: the copy owns a private payload buffer.
  EventData(const EventData& other);
  EventData& operator=(const EventData& other);
  // A moved-from record is left at its defaults.
  EventData(EventData&& other) noexcept;
  EventData& operator=(EventData&& other) noexcept;

  // Back to the defaults: payload released, strings empty, codes 2, count and
  // extraValue 0, no attachments.
  void Reset();

  // Replaces the payload with a copy of `count` bytes (no buffer when 0).
  void SetPayload(const void* bytes, uint32_t count);
  void SetPayload(std::string_view bytes);
  void ClearPayload() { SetPayload(nullptr, 0); }
  // Byte count of the payload.
  uint32_t PayloadSize() const { return payloadSize_; }
  // The payload bytes followed by a zero byte; null when the count is 0.
  const uint8_t* PayloadData() const { return payload_.get(); }
  // The payload bytes for writing in place; the zero byte after them stays.
  uint8_t* MutablePayloadData() { return payload_.get(); }
  std::span<const uint8_t> PayloadBytes() const { return {payload_.get(), payloadSize_}; }
  // The payload as 8-bit text (empty when there is none).
  std::string_view PayloadText() const {
    return {reinterpret_cast<const char*>(payload_.get()), payloadSize_};
  }

  // category + "." + name.
  std::u16string FullName() const;
  // Splits a full name at its last '.'; a name without any '.' gives the
  // whole text to both parts.
  static void SplitFullName(std::u16string_view fullName, std::u16string& category, std::u16string& name);

  friend bool operator==(const EventData& a, const EventData& b);

  // Fields, in the order of the text form.
  std::u16string category;
  std::u16string name;
  int32_t code = kDefaultCode;
  std::u16string sender;
  int32_t extraCode = kDefaultCode;
  std::u16string extraText1;
  std::u16string extraText2;

 private:
  uint32_t payloadSize_ = 0;
  std::unique_ptr<uint8_t[]> payload_;  // payloadSize_ + 1 bytes, or null

 public:
  uint32_t extraValue = 0;
  std::u16string dataText;
  std::vector<Attachment> attachments;
};
