/*
 * Reads and writes EventData in the text archive format described in the header, and also offers
 * standalone Base64. EventArchiveWriter appends tokens to one in-memory string and chooses a space
 * or a line feed before each item through Separator and the afterBinary_ flag. EventArchiveReader
 * walks a string_view with one cursor, pos_; each Get step skips white space, parses one token and
 * calls Fail on anything malformed. Both sides write or expect the class information once per
 * writer or reader, before the first record. The whole-archive helpers wrap one writer or reader
 * around a single record, and the stream versions add bounded reading and stream error checks.
 */
#include "module/event_codec.h"

#include <istream>
#include <limits>
#include <ostream>

namespace {

// The standard Base64 alphabet, indexed by 6-bit value; Base64Value is its inverse.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Payload lines hold this many Base64 characters.
constexpr size_t kBase64LineLength = 72;
// The shortest attachment: " 0 0  0 " (kind, two empty strings).
constexpr size_t kMinAttachmentBytes = 8;

// The six white-space characters of the C locale, tested directly on char so that no locale or
// cast is involved.
bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; }

// 6-bit value of a Base64 character, or -1.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Number of Base64 characters that carry `count` bytes, without padding.
uint64_t Base64Chars(uint64_t count) {
  // Each full group of 3 bytes takes 4 characters; 1 leftover byte takes 2 and 2 leftover bytes
  // take 3. Example: 5 bytes are one group plus 2, so 4 + 3 = 7 characters.
  static constexpr uint64_t kTail[] = {0, 2, 3};
  return count / 3 * 4 + kTail[count % 3];
}

// Calls put(char) for the significant Base64 characters of `bytes` (no
// padding); the caller adds "=" for a partial last group.
template <typename Put>
void ForEachBase64Char(std::span<const uint8_t> bytes, Put put) {
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
    put(kBase64Alphabet[v & 63]);
  }
  // A partial group is zero-extended to 24 bits, and only the characters that hold real bits are
  // emitted: 1 byte (8 bits) needs 2 characters and 2 bytes (16 bits) need 3.
  const size_t tail = bytes.size() - i;
  if (tail == 1) {
    const uint32_t v = uint32_t{bytes[i]} << 16;
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
  } else if (tail == 2) {
    const uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
    put(kBase64Alphabet[(v >> 18) & 63]);
    put(kBase64Alphabet[(v >> 12) & 63]);
    put(kBase64Alphabet[(v >> 6) & 63]);
  }
}

std::string_view Padding(size_t count) {
  // Indexed by the byte count modulo 3: a remainder of 1 leaves two characters missing and a
  // remainder of 2 leaves one. Example: 4 bytes give a remainder of 1 and "==".
  static constexpr std::string_view kPad[] = {"", "==", "="};
  return kPad[count % 3];
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

EventArchiveWriter::EventArchiveWriter() {
  // The first token gets no leading separator because out_ is still empty, so the archive begins
  // with the length 22, a space, the signature and the version.
  PutUnsigned(kSignature.size());
  out_ += ' ';
  out_ += kSignature;
  PutUnsigned(kLibraryVersion);
}

void EventArchiveWriter::Separator() {
  // Nothing precedes the archive's first token. After payload bytes the next item starts with a
  // line feed, elsewhere with a space, and only that one item consumes the flag.
  if (out_.empty()) return;
  out_ += afterBinary_ ? '\n' : ' ';
  afterBinary_ = false;
}

void EventArchiveWriter::PutUnsigned(uint64_t value) {
  Separator();
  out_ += std::to_string(value);
}

void EventArchiveWriter::PutSigned(int64_t value) {
  Separator();
  out_ += std::to_string(value);
}

void EventArchiveWriter::PutWide(std::u16string_view text) {
  // The length and one space come before the raw bytes, which may themselves contain spaces or
  // line feeds, so the reader takes exactly 2 * length bytes instead of scanning for a delimiter.
  PutUnsigned(text.size());
  out_ += ' ';
  for (const char16_t unit : text) {
    // Low byte first, then high byte, so each code unit becomes a little-endian pair.
    out_ += static_cast<char>(unit & 0xFF);
    out_ += static_cast<char>(unit >> 8);
  }
}

void EventArchiveWriter::PutBinary(std::span<const uint8_t> bytes) {
  // Written directly and not through Separator: the two line feeds replace the usual space before
  // the payload.
  out_ += "\n\n";
  size_t written = 0;
  ForEachBase64Char(bytes, [&](char c) {
    // A line feed goes before characters 73, 145 and so on: written is 72 when the 73rd character
    // arrives, and 72 % 72 is 0. The padding is appended after the loop, with no break.
    if (written != 0 && written % kBase64LineLength == 0) out_ += '\n';
    out_ += c;
    ++written;
  });
  out_ += Padding(bytes.size());
  afterBinary_ = true;
}

void EventArchiveWriter::Save(const EventData& record) {
  // Class information is written once per writer, and a reader expects it only before its first
  // record, so records saved with one writer must be read back by one reader in the same order.
  if (!classInfoWritten_) {
    PutUnsigned(0);  // tracking: records are archived by value only
    PutUnsigned(kClassVersion);
    classInfoWritten_ = true;
  }
  PutWide(record.category);
  PutWide(record.name);
  PutSigned(record.code);
  PutSigned(record.extraCode);
  PutWide(record.sender);
  PutWide(record.extraText1);
  PutWide(record.extraText2);
  PutUnsigned(record.PayloadSize());
  // An empty payload writes only its count, 0, and no binary section; Load mirrors this by calling
  // GetBinary only for a nonzero count.
  if (record.PayloadSize() != 0) PutBinary(record.PayloadBytes());
  PutUnsigned(record.extraValue);
  PutWide(record.dataText);
  PutUnsigned(record.attachments.size());
  for (const Attachment& attachment : record.attachments) {
    PutUnsigned(attachment.kind);
    PutWide(attachment.fileName);
    PutWide(attachment.directory);
  }
}

// ---------------------------------------------------------------------------
// Reader

EventArchiveReader::EventArchiveReader(std::string_view archive) : in_(archive) {
  const std::string_view signature = EventArchiveWriter::kSignature;
  // The widest limit lets any digit string parse. The value is then compared with the expected
  // length, and the signature is matched byte for byte after exactly one space.
  const uint64_t length = GetUnsigned(std::numeric_limits<uint64_t>::max(), "signature length");
  if (length != signature.size() || pos_ >= in_.size() || in_[pos_] != ' ' ||
      in_.substr(pos_ + 1, signature.size()) != signature) {
    throw ArchiveException(ArchiveException::kInvalidSignature, "event archive: invalid signature");
  }
  pos_ += 1 + signature.size();
  const uint64_t version = GetUnsigned(std::numeric_limits<uint32_t>::max(), "library version");
  // Older archives are accepted; only a library version above the writer's own is refused.
  if (version > EventArchiveWriter::kLibraryVersion) {
    throw ArchiveException(ArchiveException::kUnsupportedVersion,
                           "event archive: unsupported library version " + std::to_string(version));
  }
}

void EventArchiveReader::Fail(const char* what) const {
  // Every structural error reports kStreamError with the item's name and the cursor offset where
  // reading stopped.
  throw ArchiveException(ArchiveException::kStreamError,
                         std::string("event archive: bad or missing ") + what + " at byte " + std::to_string(pos_));
}

void EventArchiveReader::SkipSpace() {
  while (pos_ < in_.size() && IsSpace(in_[pos_])) ++pos_;
}

bool EventArchiveReader::AtEnd() const {
  // Scans a local copy, so the cursor stays where it is.
  size_t at = pos_;
  while (at < in_.size() && IsSpace(in_[at])) ++at;
  return at == in_.size();
}

uint64_t EventArchiveReader::GetUnsigned(uint64_t max, const char* what) {
  SkipSpace();
  const size_t start = pos_;
  uint64_t value = 0;
  while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
    const uint64_t digit = static_cast<uint64_t>(in_[pos_] - '0');
    // Overflow test before multiplying: value * 10 + digit exceeds max exactly when value > (max -
    // digit) / 10. Example: with max 4294967295 and value 429496729, digit 6 gives 4294967289 / 10
    // = 429496728 and fails, while digit 5 gives 429496729 and passes, yielding 4294967295.
    if (value > (max - digit) / 10) Fail(what);
    value = value * 10 + digit;
    ++pos_;
  }
  // At least one digit, and the number ends the token.
  if (pos_ == start || (pos_ < in_.size() && !IsSpace(in_[pos_]))) Fail(what);
  return value;
}

int64_t EventArchiveReader::GetSigned(int64_t min, int64_t max, const char* what) {
  SkipSpace();
  const bool negative = pos_ < in_.size() && in_[pos_] == '-';
  if (negative) {
    ++pos_;
    // Only digits may follow the sign.
    if (pos_ >= in_.size() || IsSpace(in_[pos_])) Fail(what);
  }
  // The limit for a negative value is -(min + 1) + 1, which avoids negating min itself; for the
  // int32 minimum that is 2147483648. The result is built as -(magnitude - 1) - 1 for the same
  // reason, so "-2147483648" becomes -2147483647 - 1.
  const uint64_t limit = negative ? static_cast<uint64_t>(-(min + 1)) + 1 : static_cast<uint64_t>(max);
  const uint64_t magnitude = GetUnsigned(limit, what);
  return negative ? -static_cast<int64_t>(magnitude - 1) - 1 : static_cast<int64_t>(magnitude);
}

std::u16string EventArchiveReader::GetWide(const char* what) {
  const uint64_t length = GetUnsigned(std::numeric_limits<uint64_t>::max(), what);
  // One separating space, then two bytes per code unit, all within the input.
  if (pos_ >= in_.size() || in_[pos_] != ' ') Fail(what);
  ++pos_;
  // Dividing the remaining bytes, rather than multiplying the length, means a huge length cannot
  // overflow and is rejected before the string is allocated.
  if (length > (in_.size() - pos_) / 2) Fail(what);
  std::u16string text(static_cast<size_t>(length), u'\0');
  for (char16_t& unit : text) {
    const auto lo = static_cast<uint8_t>(in_[pos_]);
    const auto hi = static_cast<uint8_t>(in_[pos_ + 1]);
    unit = static_cast<char16_t>(lo | (hi << 8));
    pos_ += 2;
  }
  return text;
}

void EventArchiveReader::GetBinary(uint32_t count, EventData& record) {
  const uint64_t needed = Base64Chars(count);
  SkipSpace();
  // A bound checked before allocating: the needed characters must fit in what remains, since white
  // space between them only adds to the size.
  if (needed > in_.size() - pos_) Fail("payload");
  record.SetPayload(nullptr, count);  // zero-filled, exactly the count
  uint8_t* out = record.MutablePayloadData();
  uint32_t bits = 0;
  int bitCount = 0;
  size_t produced = 0;
  // taken counts Base64 characters only, and line breaks are skipped without being counted. Each
  // character adds 6 bits and every full 8 bits yield one byte, so the needed characters produce
  // exactly count bytes. For count 2, 3 characters give 18 bits: two bytes and 2 leftover bits,
  // which are dropped.
  for (uint64_t taken = 0; taken < needed;) {
    if (pos_ >= in_.size()) Fail("payload");
    const char c = in_[pos_++];
    if (IsSpace(c)) continue;
    const int value = Base64Value(c);
    if (value < 0) Fail("payload");
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    if (bitCount >= 8) {
      bitCount -= 8;
      out[produced++] = static_cast<uint8_t>(bits >> bitCount);
      // Keeps only the bits not yet emitted (at most 4), so bits stays small.
      bits &= (1u << bitCount) - 1;
    }
    ++taken;
  }
  // The padding of a partial last group; tolerated when missing.
  for (size_t pad = Padding(count).size(); pad > 0 && pos_ < in_.size() && in_[pos_] == '='; --pad) ++pos_;
}

void EventArchiveReader::Load(EventData& record) {
  // Reset first, so payload and attachments are built from empty and nothing of the previous
  // contents remains.
  record.Reset();
  try {
    if (!classInfoRead_) {
      // The tracking value must be 0, as the writer always writes it. Class information is read
      // only before this reader's first record.
      if (GetUnsigned(std::numeric_limits<uint32_t>::max(), "tracking") != 0) Fail("tracking");
      const uint64_t version = GetUnsigned(std::numeric_limits<uint32_t>::max(), "class version");
      if (version > EventArchiveWriter::kClassVersion) {
        throw ArchiveException(ArchiveException::kUnsupportedClassVersion,
                               "event archive: unsupported class version " + std::to_string(version));
      }
      classInfoRead_ = true;
    }
    constexpr int64_t kMin32 = std::numeric_limits<int32_t>::min();
    constexpr int64_t kMax32 = std::numeric_limits<int32_t>::max();
    constexpr uint64_t kMaxU32 = std::numeric_limits<uint32_t>::max();
    record.category = GetWide("category");
    record.name = GetWide("name");
    // The narrowing casts are exact because GetSigned and GetUnsigned have already limited each
    // value to the 32-bit range.
    record.code = static_cast<int32_t>(GetSigned(kMin32, kMax32, "code"));
    record.extraCode = static_cast<int32_t>(GetSigned(kMin32, kMax32, "extraCode"));
    record.sender = GetWide("sender");
    record.extraText1 = GetWide("extraText1");
    record.extraText2 = GetWide("extraText2");
    const auto count = static_cast<uint32_t>(GetUnsigned(kMaxU32, "payload count"));
    if (count != 0) GetBinary(count, record);
    record.extraValue = static_cast<uint32_t>(GetUnsigned(kMaxU32, "extraValue"));
    record.dataText = GetWide("dataText");
    // Read with the widest limit, then bounded by the remaining input: each attachment needs at
    // least kMinAttachmentBytes, so 80 remaining bytes allow at most 10.
    const uint64_t attachments = GetUnsigned(std::numeric_limits<uint64_t>::max(), "attachment count");
    // Never trust the count for memory: each attachment takes input bytes.
    if (attachments > (in_.size() - pos_) / kMinAttachmentBytes) Fail("attachment count");
    for (uint64_t i = 0; i < attachments; ++i) {
      Attachment attachment;
      attachment.kind = static_cast<uint32_t>(GetUnsigned(kMaxU32, "attachment kind"));
      attachment.fileName = GetWide("attachment fileName");
      attachment.directory = GetWide("attachment directory");
      record.attachments.push_back(std::move(attachment));
    }
  } catch (...) {
    // Leaves the record at its defaults instead of half filled, then rethrows the original
    // exception.
    record.Reset();
    throw;
  }
}

// ---------------------------------------------------------------------------
// Whole archives

std::string SaveEventText(const EventData& record) {
  EventArchiveWriter writer;
  writer.Save(record);
  return writer.TakeText();
}

EventData LoadEventText(std::string_view archive) {
  // The reader's constructor checks the signature and version before any record is touched;
  // content after the first record is not examined.
  EventArchiveReader reader(archive);
  EventData record;
  reader.Load(record);
  return record;
}

void SaveEvent(std::ostream& out, const EventData& record) {
  const std::string text = SaveEventText(record);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // Checking after the flush covers failures of both the write and the flush.
  if (!out) throw ArchiveException(ArchiveException::kStreamError, "event archive: write failed");
}

EventData LoadEvent(std::istream& in, size_t maxBytes) {
  std::string text;
  char buffer[8192];
  // Reads in 8 KiB chunks until the stream reports end or failure. The limit is checked after each
  // chunk, so up to maxBytes plus one chunk can be held before it throws.
  while (in) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<size_t>(in.gcount()));
    if (text.size() > maxBytes) throw ArchiveException(ArchiveException::kStreamError, "event archive: too large");
  }
  // Only bad() counts as an error: reaching the end also sets failbit on the last short read,
  // which is the normal way out of the loop.
  if (in.bad()) throw ArchiveException(ArchiveException::kStreamError, "event archive: read failed");
  return LoadEventText(text);
}

// ---------------------------------------------------------------------------
// Base64

std::string EncodeBase64(std::span<const uint8_t> bytes) {
  std::string text;
  // The exact padded length: every started group of three bytes takes four characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  ForEachBase64Char(bytes, [&](char c) { text += c; });
  text += Padding(bytes.size());
  return text;
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t>& bytes) {
  bytes.clear();
  uint32_t bits = 0;
  int bitCount = 0;
  size_t chars = 0;
  size_t padding = 0;
  for (const char c : text) {
    if (IsSpace(c)) continue;
    // Padding is counted wherever it appears; any significant character after it fails below.
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    if (value < 0 || padding != 0) return false;  // nothing may follow the padding
    bits = (bits << 6) | static_cast<uint32_t>(value);
    bitCount += 6;
    ++chars;
    if (bitCount >= 8) {
      bitCount -= 8;
      bytes.push_back(static_cast<uint8_t>(bits >> bitCount));
      bits &= (1u << bitCount) - 1;
    }
  }
  // Checks the count of significant characters: a remainder of 1 cannot hold a whole byte, 2 calls
  // for "==" and 3 for "=". Missing padding is accepted but a wrong amount is not. Example: a last
  // group of 2 characters passes with "==" or with no padding at all.
  const size_t tail = chars % 4;
  if (tail == 1) return false;  // a lone character carries no whole byte
  const size_t expectedPadding = tail == 0 ? 0 : 4 - tail;
  return padding == 0 || padding == expectedPadding;
}
