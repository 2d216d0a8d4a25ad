#include "logs/writer.h"

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "logs/field_names.h"
#include "logs/file_transformation.h"
#include "logs/kry_dynamic.h"
#include "logs/line_parser.h"
#include "logs/parser_format.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

namespace {

constexpr std::size_t kGuidBytes = 16;
constexpr std::size_t kDigestBytes = 32;
// A time with seven fractional digits ("2024-01-02 03:04:05.1234567") is cut
// to three ("2024-01-02 03:04:05.123").
constexpr std::size_t kLongTimeLength = 27;
constexpr std::size_t kShortTimeLength = 23;

constexpr char16_t kCloseDocument[] = u"</logs>";
constexpr char16_t kReplacementCharacter = 0xFFFD;
// A value is escaped and written in pieces of about this many characters, so
// that a huge value never exists a second time, escaped, in memory.
constexpr std::size_t kValueChunk = 32 * 1024;

constexpr std::uint32_t kRandomBlock = 4096;

struct RandomBlock {
  const KryBinding* owner = nullptr;  // the binding the bytes came from
  std::uint8_t bytes[kRandomBlock];
  std::uint32_t used = kRandomBlock;  // bytes already handed out
};

class ProviderCrypto final : public RecordCrypto {
 public:
  explicit ProviderCrypto(KryBinding& binding) : binding_(binding) {}

  // Record guids are drawn from a per-thread block of provider bytes: one
  // provider call per kRandomBlock bytes instead of one per record. A block
  // is used only while the provider is bound (when it is not, or the draw
  // fails, the caller's zeros stay), and every byte is handed out once, by
  // the binding it came from.
  void GenerateRandomBytes(std::uint8_t* buffer, std::uint32_t length) override {
    thread_local RandomBlock block;
    if (block.owner != &binding_) {
      block.owner = &binding_;
      block.used = kRandomBlock;
    }
    if (length > kRandomBlock / 4 || !binding_.IsBound()) {
      block.used = kRandomBlock;  // drops what was drawn before an unbind
      binding_.GenerateRandomBytes(buffer, length);
      return;
    }
    if (kRandomBlock - block.used < length) {
      std::memset(block.bytes, 0, sizeof block.bytes);
      if (binding_.GenerateRandomBytes(block.bytes, kRandomBlock) != KryResult::kSuccess) {
        block.used = kRandomBlock;
        return;
      }
      block.used = 0;
    }
    std::memcpy(buffer, block.bytes + block.used, length);
    block.used += length;
  }
  void ComputeSha256(const void* data, std::uint32_t length, std::uint8_t (&digest)[32]) override {
    binding_.ComputeHash(kKryHashSha256, data, length, digest, sizeof digest);
  }

 private:
  KryBinding& binding_;
};

bool IsTimeField(std::int32_t id) { return id == 2 || id == 3 || id == 4; }

// Cuts an escaped time value to kShortTimeLength characters, backing up to
// the start of an entity that the cut would split: half an entity ("&am")
// would make the whole document malformed.
void CutTime(std::u16string& value) {
  std::size_t cut = kShortTimeLength;
  const std::size_t amp = value.rfind(u'&', cut - 1);
  if (amp != std::u16string::npos) {
    const std::size_t semicolon = value.find(u';', amp);
    if (semicolon != std::u16string::npos && semicolon >= cut) cut = amp;
  }
  value.resize(cut);
}

// The bytes of `text` as UTF-16LE code units, on any host.
void HashUtf16Le(RecordCrypto& crypto, const std::u16string& text, std::uint8_t (&digest)[32]) {
  std::memset(digest, 0, sizeof digest);
  if constexpr (std::endian::native == std::endian::little) {
    crypto.ComputeSha256(text.data(), static_cast<std::uint32_t>(text.size() * sizeof(char16_t)), digest);
  } else {
    const std::string bytes = qv::platform::Utf16ToLeBytes(text);
    crypto.ComputeSha256(bytes.data(), static_cast<std::uint32_t>(bytes.size()), digest);
  }
}

std::u16string Timestamp(qv::platform::Clock& clock) {
  const qv::platform::SystemTime now = clock.NowUtc();
  return qv::platform::FormatU16(u"%04d-%02d-%02d %02d:%02d:%02d", now.year, now.month, now.day,
                                 now.hour, now.minute, now.second);
}

// "%d" of a signed 32-bit id.
void AppendDecimal(std::int32_t value, std::u16string& out) {
  char digits[16];
  const int length = std::snprintf(digits, sizeof digits, "%d", value);
  for (int i = 0; i < length; ++i) out.push_back(static_cast<char16_t>(digits[i]));
}

// Two upper-case hex digits per byte, high nibble first, into `out`: the
// text of CKryDynamic::ToHex(bytes, count, false, false) without a string.
void ToUpperHex(const std::uint8_t* bytes, std::size_t count, char16_t* out) {
  constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<char16_t>(kDigits[bytes[i] >> 4]);
    out[2 * i + 1] = static_cast<char16_t>(kDigits[bytes[i] & 0xF]);
  }
}

void ThrowWriteError(int error, const char* what) {
  throw OutputWriteError(error != 0 ? error : EIO, what);
}

}  // namespace

RecordCrypto& DefaultRecordCrypto() {
  static ProviderCrypto provider(CKryDynamic::Process());
  return provider;
}

std::unique_ptr<RecordCrypto> NewProviderCrypto(KryBinding& binding) {
  return std::make_unique<ProviderCrypto>(binding);
}

bool IsLogAttributeId(std::int32_t id) {
  for (const std::int32_t attributeId : kLogAttributeIds) {
    if (attributeId == id) return true;
  }
  return false;
}

void AppendEscapedXml(std::u16string_view text, std::u16string& out) {
  const std::size_t size = text.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'&':
        out.append(u"&amp;");
        continue;
      case u'<':
        out.append(u"&lt;");
        continue;
      case u'>':
        out.append(u"&gt;");
        continue;
      case u'"':
        out.append(u"&quot;");
        continue;
      case u'\'':
        out.append(u"&apos;");
        continue;
      // A reader normalises a literal CR, LF or TAB in an attribute value to
      // a blank; a character reference comes back as the character itself.
      case u'\r':
        out.append(u"&#xD;");
        continue;
      case u'\n':
        out.append(u"&#xA;");
        continue;
      case u'\t':
        out.append(u"&#x9;");
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) {
      out.push_back(kReplacementCharacter);
    } else if (c >= 0xD800 && c <= 0xDBFF) {
      // A pair is kept whole; a high surrogate without its low half is not
      // a character.
      if (i + 1 < size && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
        out.push_back(c);
        out.push_back(text[++i]);
      } else {
        out.push_back(kReplacementCharacter);
      }
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      out.push_back(kReplacementCharacter);
    } else {
      out.push_back(c);
    }
  }
}

std::u16string EscapeXml(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  AppendEscapedXml(text, out);
  return out;
}

// ---- WriterBase ----

WriterBase::WriterBase() = default;

WriterBase::~WriterBase() {
  // The base part only: a derived writer's Close has already run in its own
  // destructor, and virtual calls from here would not reach it anyway.
  if (attached != nullptr) {
    Xpf::EpsXpfFile* file = attached;
    attached = nullptr;
    file->Close();
  }
}

void WriterBase::Close() {
  if (attached == nullptr) return;
  Xpf::EpsXpfFile* file = attached;
  attached = nullptr;
  file->Close();
}

int WriterBase::Open(Xpf::EpsXpfFile& file) {
  Close();
  if (!file.IsOpen()) return EINVAL;
  attached = &file;
  return attached->Flush();
}

std::FILE* WriterBase::Detach() {
  if (attached == nullptr) return nullptr;
  std::FILE* stream = attached->GetStream();
  attached = nullptr;
  return stream;
}

int WriterBase::WriteText(std::u16string_view text) {
  if (attached == nullptr) return EINVAL;
  if (text.empty()) return 0;
  // The document is UTF-16LE: on a little-endian host the code units are
  // already those bytes.
  const void* bytes = text.data();
  std::size_t size = text.size() * sizeof(char16_t);
  if constexpr (std::endian::native != std::endian::little) {
    formatBuffer.clear();
    qv::platform::AppendUtf16LeBytes(text, formatBuffer);
    bytes = formatBuffer.data();
    size = formatBuffer.size();
  }
  // EpsXpfFile::Write hands the stream every byte or none, so one call takes
  // the whole line; a refusal or a failed flush means the bytes did not reach
  // the file, and retrying would only spin on a full disk.
  std::size_t written = 0;
  if (const int error = attached->Write(bytes, size, written); error != 0 || written != size) {
    ThrowWriteError(error, "writing the processed log failed");
  }
  // Every line reaches the operating system before the next is formatted.
  if (const int error = attached->Flush(); error != 0) {
    ThrowWriteError(error, "flushing the processed log failed");
  }
  return 0;
}

int WriterBase::Write(std::u16string_view format, std::span<const qv::platform::FormatArg> args) {
  if (attached == nullptr) return EINVAL;
  return WriteText(qv::platform::VFormatU16(format, args));
}

int WriterBase::WriteAnsi(std::u16string_view format, std::span<const qv::platform::FormatArg> args) {
  if (attached == nullptr) return EINVAL;
  const std::string text = qv::platform::Utf16ToUtf8(qv::platform::VFormatU16(format, args));
  if (text.empty()) return 0;
  std::size_t written = 0;
  if (const int error = attached->Write(text.data(), text.size(), written);
      error != 0 || written != text.size()) {
    ThrowWriteError(error, "writing the processed log failed");
  }
  return 0;
}

// ---- XmlWriter ----

XmlWriter::XmlWriter(RecordCrypto* crypto, const qv::platform::Env& env)
    : crypto(crypto != nullptr ? *crypto : DefaultRecordCrypto()), clock(env.clock()), computerName(env.computerName()) {}

XmlWriter::~XmlWriter() {
  // Writes nothing: a document left open is closed unfinished.
  WriterBase::Close();
}

void XmlWriter::Close() {
  if (attached == nullptr) return;
  try {
    WriteText(kCloseDocument);
  } catch (...) {
    WriterBase::Close();
    throw;
  }
  WriterBase::Close();
}

int XmlWriter::Open(Xpf::EpsXpfFile& file) {
  int result = WriterBase::Open(file);
  if (attached == nullptr) return result;
  if (endpointId.empty()) SetHeader();
  std::u16string head;
  head.push_back(kByteOrderMark);
  head.append(u"\r\n<logs version=\"1\" endpointid=\"");
  AppendEscapedXml(endpointId, head);
  head.append(u"\" endpoint=\"");
  AppendEscapedXml(endpointName, head);
  head.append(u"\" timestamp=\"");
  AppendEscapedXml(timestamp, head);
  head.append(u"\">\r\n");
  result = WriteText(head);
  return result;
}

std::FILE* XmlWriter::Detach() {
  if (attached == nullptr) return nullptr;
  try {
    WriteText(kCloseDocument);
  } catch (...) {
    WriterBase::Detach();
    throw;
  }
  return WriterBase::Detach();
}

void XmlWriter::SetHeader(const char16_t* newEndpointId, const char16_t* newEndpointName,
                          const char16_t* newTimestamp) {
  endpointId = newEndpointId != nullptr ? newEndpointId : u"";
  endpointName = newEndpointName != nullptr ? std::u16string(newEndpointName)
                                            : computerName.DnsFullyQualified();
  timestamp = newTimestamp != nullptr ? std::u16string(newTimestamp) : Timestamp(clock);
}

void XmlWriter::AppendValue(std::u16string_view value) {
  while (!value.empty()) {
    std::size_t take = value.size() < kValueChunk ? value.size() : kValueChunk;
    // Never between the halves of a surrogate pair: each half alone would be
    // replaced.
    if (take < value.size() && value[take - 1] >= 0xD800 && value[take - 1] <= 0xDBFF) ++take;
    AppendEscapedXml(value.substr(0, take), line);
    value.remove_prefix(take);
    if (line.size() >= kValueChunk) {
      WriteText(line);
      line.clear();
    }
  }
}

void XmlWriter::WriteRecord(const LineParser& record) {
  std::uint8_t guidBytes[kGuidBytes] = {};
  crypto.GenerateRandomBytes(guidBytes, sizeof guidBytes);
  char16_t guid[kGuidBytes * 2];
  ToUpperHex(guidBytes, kGuidBytes, guid);
  const std::u16string_view guidText(guid, kGuidBytes * 2);

  // The whole record is assembled here and handed to the stream in one
  // write: the same text as "  <log %s>", the data line format and the
  // closing line, at a fraction of the cost, since every record of every raw
  // log passes here. Only a record with a long value goes out in pieces, as
  // the value is escaped (AppendValue), so that it is never held whole.
  line.assign(u"  <log guid=\"");
  line.append(guidText);
  line.append(u"\" ");
  for (const auto& [id, value] : record.GetFields()) {
    if (!IsLogAttributeId(id)) continue;
    // Every character escapes to at least one: only an empty value is empty
    // escaped.
    if (value.empty()) continue;
    AppendEscapedXml(GetFieldName(id), line);
    line.append(u"=\"");
    // Only a value of at most 27 characters can escape to exactly 27.
    if (IsTimeField(id) && value.size() <= kLongTimeLength) {
      escaped.clear();
      AppendEscapedXml(value, escaped);
      if (escaped.size() == kLongTimeLength) CutTime(escaped);
      line.append(escaped);
    } else {
      AppendValue(value);
    }
    line.append(u"\" ");
  }
  line.append(u">\r\n");

  for (const auto& [id, value] : record.GetFields()) {
    if (IsLogAttributeId(id)) continue;
    // An empty value escapes to empty text and writes no line.
    if (value.empty()) continue;
    // The hash is that of the raw value, whatever escaping or replacement
    // the written value went through.
    std::uint8_t digest[kDigestBytes];
    HashUtf16Le(crypto, value, digest);
    char16_t hash[kDigestBytes * 2];
    ToUpperHex(digest, kDigestBytes, hash);
    line.append(u"    <data guid=\"");
    line.append(guidText);
    line.append(u"\" id=\"");
    AppendDecimal(id, line);
    line.append(u"\" hash=\"");
    line.append(hash, kDigestBytes * 2);
    line.append(u"\" value=\"");
    AppendValue(value);
    line.append(u"\" />\r\n");
  }
  line.append(u"  </log>\r\n");
  WriteText(line);
}

}  // namespace Quarvelon::Logs
