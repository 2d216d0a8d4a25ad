/*
 * Implements the event record's value semantics and its name and path splitting. Copies duplicate
 * the payload through SetPayload, which allocates count + 1 zero-filled bytes, so the trailing
 * zero byte survives each copy. Moves transfer the buffer and then reset the source, and copy
 * assignment is a copy followed by a move. Attachment::FromPath and EventData::SplitFullName both
 * cut a string at its last separator.
 */
#include "module/event_data.h"

#include <cstring>
#include <utility>

Attachment Attachment::FromPath(std::u16string_view path, uint32_t kind) {
  Attachment attachment;
  attachment.kind = kind;
  // Cuts at the last separator, so "/tmp/a/b.txt" gives directory "/tmp/a/" (separator kept) and
  // fileName "b.txt"; a path that ends in the separator gives an empty fileName.
  const size_t cut = path.rfind(kPathSeparator);
  if (cut == std::u16string_view::npos) {
    attachment.fileName = std::u16string(path);
  } else {
    attachment.directory = std::u16string(path.substr(0, cut + 1));
    attachment.fileName = std::u16string(path.substr(cut + 1));
  }
  return attachment;
}

EventData::EventData(std::u16string category, std::u16string name, std::u16string dataText)
    : category(std::move(category)), name(std::move(name)), dataText(std::move(dataText)) {}

EventData::EventData(const EventData& other)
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
  // Copied through SetPayload rather than by pointer, so the copy owns a fresh buffer with its own
  // trailing zero; a source of size 0 yields no buffer.
  SetPayload(other.payload_.get(), other.payloadSize_);
}

EventData& EventData::operator=(const EventData& other) {
  if (this != &other) {
    // If the copy throws, *this is untouched; only the noexcept move then changes it.
    EventData copy(other);
    *this = std::move(copy);
  }
  return *this;
}

EventData::EventData(EventData&& other) noexcept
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
  // The Reset puts the source back to the defaults (codes 2, counts 0), so it is not left with
  // moved-from strings of unspecified content.
  other.Reset();
}

EventData& EventData::operator=(EventData&& other) noexcept {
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

void EventData::Reset() {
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

void EventData::SetPayload(const void* bytes, uint32_t count) {
  std::unique_ptr<uint8_t[]> buffer;
  if (count != 0) {
    // Value-initialised: zero-filled, so the byte after the count is zero.
    buffer = std::make_unique<uint8_t[]>(static_cast<size_t>(count) + 1);
    // Null bytes with a nonzero count leave a zero-filled buffer, which the archive reader fills
    // in place. The new buffer is complete before the old one is released.
    if (bytes != nullptr) std::memcpy(buffer.get(), bytes, count);
  }
  payload_ = std::move(buffer);
  payloadSize_ = count;
}

void EventData::SetPayload(std::string_view bytes) {
  SetPayload(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

std::u16string EventData::FullName() const {
  std::u16string full;
  full.reserve(category.size() + 1 + name.size());
  full += category;
  full += u'.';
  full += name;
  return full;
}

void EventData::SplitFullName(std::u16string_view fullName, std::u16string& category, std::u16string& name) {
  // Example: "a.b.c" gives category "a.b" and name "c". "abc" gives "abc" to both parts, so
  // FullName then yields "abc.abc" and not the input.
  const size_t dot = fullName.rfind(u'.');
  if (dot == std::u16string_view::npos) {
    category = std::u16string(fullName);
    name = std::u16string(fullName);
    return;
  }
  category = std::u16string(fullName.substr(0, dot));
  name = std::u16string(fullName.substr(dot + 1));
}

bool operator==(const EventData& a, const EventData& b) {
  if (a.payloadSize_ != b.payloadSize_) return false;
  // Sizes are compared first, so memcmp runs only when both buffers exist and have the same
  // nonzero size.
  if (a.payloadSize_ != 0 && std::memcmp(a.payload_.get(), b.payload_.get(), a.payloadSize_) != 0) return false;
  return a.category == b.category && a.name == b.name && a.code == b.code && a.sender == b.sender &&
         a.extraCode == b.extraCode && a.extraText1 == b.extraText1 && a.extraText2 == b.extraText2 &&
         a.extraValue == b.extraValue && a.dataText == b.dataText && a.attachments == b.attachments;
}
