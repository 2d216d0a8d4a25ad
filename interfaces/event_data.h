#pragma once
// EventData: the record that travels through the agent's event queue, and
// Attachment, a file travelling with it. Every event the module receives or
// sends is one EventData. Its persistent and transport form is the text
// archive of module/event_codec.h.
//
// The queue library and the module both create, copy and destroy records, so
// the layout and every operation are defined here, inline: each library
// compiles the same code and neither links the other's sources.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
  static Attachment FromPath(std::u16string_view path, uint32_t kind = kFile) {
    Attachment attachment;
    attachment.kind = kind;
    const size_t cut = path.rfind(kPathSeparator);
    if (cut == std::u16string_view::npos) {
      attachment.fileName = std::u16string(path);
    } else {
      attachment.directory = std::u16string(path.substr(0, cut + 1));
      attachment.fileName = std::u16string(path.substr(cut + 1));
    }
    return attachment;
  }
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
  EventData(std::u16string category, std::u16string name, std::u16string dataText)
      : category(std::move(category)), name(std::move(name)), dataText(std::move(dataText)) {}
  virtual ~EventData() = default;

  // Copies are deep: the copy owns a private payload buffer.
  EventData(const EventData& other)
      : category(other.category),
        name(other.name),
        code(other.code),
        sender(other.sender),
        extraCode(other.extraCode),
        extraText1(other.extraText1),
        extraText2(other.extraText2),
        extraValue(other.extraValue),
        dataText(other.dataText),
        attachments(other.attachments) {
    SetPayload(other.payload_.get(), other.payloadSize_);
  }
  EventData& operator=(const EventData& other) {
    if (this != &other) {
      EventData copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  // A moved-from record is left at its defaults.
  EventData(EventData&& other) noexcept
      : category(std::move(other.category)),
        name(std::move(other.name)),
        code(other.code),
        sender(std::move(other.sender)),
        extraCode(other.extraCode),
        extraText1(std::move(other.extraText1)),
        extraText2(std::move(other.extraText2)),
        payloadSize_(other.payloadSize_),
        payload_(std::move(other.payload_)),
        extraValue(other.extraValue),
        dataText(std::move(other.dataText)),
        attachments(std::move(other.attachments)) {
    other.Reset();
  }
  EventData& operator=(EventData&& other) noexcept {
    if (this != &other) {
      category = std::move(other.category);
      name = std::move(other.name);
      code = other.code;
      sender = std::move(other.sender);
      extraCode = other.extraCode;
      extraText1 = std::move(other.extraText1);
      extraText2 = std::move(other.extraText2);
      payloadSize_ = other.payloadSize_;
      payload_ = std::move(other.payload_);
      extraValue = other.extraValue;
      dataText = std::move(other.dataText);
      attachments = std::move(other.attachments);
      other.Reset();
    }
    return *this;
  }

  // Back to the defaults: payload released, strings empty, codes 2, count and
  // extraValue 0, no attachments.
  void Reset() {
    category.clear();
    name.clear();
    code = kDefaultCode;
    sender.clear();
    extraCode = kDefaultCode;
    extraText1.clear();
    extraText2.clear();
    payload_.reset();
    payloadSize_ = 0;
    extraValue = 0;
    dataText.clear();
    attachments.clear();
  }

  // Replaces the payload with a copy of `count` bytes (no buffer when 0).
  void SetPayload(const void* bytes, uint32_t count) {
    std::unique_ptr<uint8_t[]> buffer;
    if (count != 0) {
      // Value-initialised: zero-filled, so the byte after the count is zero.
      buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(count) + 1);
      if (bytes != nullptr) std::memcpy(buffer.get(), bytes, count);
    }
    payload_ = std::move(buffer);
    payloadSize_ = count;
  }
  void SetPayload(std::string_view bytes) { SetPayload(bytes.data(), static_cast<uint32_t>(bytes.size())); }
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
  std::u16string FullName() const {
    std::u16string full;
    full.reserve(category.size() + 1 + name.size());
    full += category;
    full += u'.';
    full += name;
    return full;
  }
  // Splits a full name at its last '.'; a name without any '.' gives the
  // whole text to both parts.
  static void SplitFullName(std::u16string_view fullName, std::u16string& category, std::u16string& name) {
    const size_t dot = fullName.rfind(u'.');
    if (dot == std::u16string_view::npos) {
      category = std::u16string(fullName);
      name = std::u16string(fullName);
      return;
    }
    category = std::u16string(fullName.substr(0, dot));
    name = std::u16string(fullName.substr(dot + 1));
  }

  friend bool operator==(const EventData& a, const EventData& b) {
    if (a.payloadSize_ != b.payloadSize_) return false;
    if (a.payloadSize_ != 0 && std::memcmp(a.payload_.get(), b.payload_.get(), a.payloadSize_) != 0) return false;
    return a.category == b.category && a.name == b.name && a.code == b.code && a.sender == b.sender &&
           a.extraCode == b.extraCode && a.extraText1 == b.extraText1 && a.extraText2 == b.extraText2 &&
           a.extraValue == b.extraValue && a.dataText == b.dataText && a.attachments == b.attachments;
  }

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
