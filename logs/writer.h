#pragma once
// The processed-log writer: turns records into the processed log, a UTF-16LE
// XML document, and nothing else. It never opens, names or deletes a file: it
// is handed an open file, writes through that file's stream and gives the
// stream back at the end.
//
// The document, byte for byte (UTF-16LE, every line ends with CR LF except
// the last):
//
//   U+FEFF
//   <logs version="1" endpointid="ID" endpoint="NAME" timestamp="TIME">
//     <log guid="G" code="7" utc="..." ... >          one per record
//       <data guid="G" id="17" hash="H" value="V" />  one per other field
//     </log>
//   </logs>
//
// The record line carries the fields of kLogAttributeIds (code, utc, local,
// transferred, machine, user, ntuser, aduser) as named attributes, in id
// order, each followed by one blank; every other field becomes one data line
// whose hash is the SHA-256 of the raw (unescaped) value as UTF-16LE code
// units, in 64 upper-case hex digits. G is a fresh 16-byte random record guid
// in 32 upper-case hex digits. Fields whose escaped value is empty are left
// out. Values escape & < > " ' as entities and CR, LF, TAB as character
// references (&#xD; &#xA; &#x9;), so that a reader gets them back exactly;
// every other character XML 1.0 cannot carry (U+0000-U+001F but those three,
// an unpaired surrogate, U+FFFE, U+FFFF) is written as U+FFFD. The hash is
// always that of the raw value, so a reader can tell a value was replaced.
// A time field (utc, local, transferred) whose escaped value is exactly 27
// characters long is cut to 23 (seven fractional digits down to three), or
// to the start of an entity that the cut would split. The head values are
// escaped like every other value.
//
// Errors: a write or flush that the stream refuses throws OutputWriteError
// (logs/file_transformation.h) carrying the errno, so that the caller can
// tell a full disk from a bad input; a bad format throws
// qv::platform::FormatError. What was written before the failure stays in
// the stream. Each record reaches the stream in one write and one flush, so
// a refusal shows at the record it hits and never later. A crypto provider
// that fails does not stop the writer: the guid and the hash then read as
// "0" digits.
//
// A writer is used by one thread at a time and takes no locks.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "platform/u16_format.h"
#include "xpf/machine_env.h"

namespace Quarvelon::Xpf {
class EpsXpfFile;
}

namespace Quarvelon::Logs {

class LineParser;

// The random bytes and digests the writer needs. The default forwards to the
// agent's crypto provider (CKryDynamic); tests put a provider of known bytes
// in its place.
class RecordCrypto {
 public:
  virtual ~RecordCrypto() = default;
  // Fills `length` bytes with random data. The caller has zeroed the buffer
  // and ignores failures: what is left in it is used.
  virtual void GenerateRandomBytes(std::uint8_t* buffer, std::uint32_t length) = 0;
  // The SHA-256 of `length` bytes at `data` into `digest`. The caller has
  // zeroed the digest and ignores failures.
  virtual void ComputeSha256(const void* data, std::uint32_t length, std::uint8_t (&digest)[32]) = 0;
};

// The process-wide provider binding (CKryDynamic), safe from any thread.
RecordCrypto& DefaultRecordCrypto();
// The same over `binding`, which must outlive it.
class KryBinding;
std::unique_ptr<RecordCrypto> NewProviderCrypto(KryBinding& binding);

// Field ids written as attributes of the record line.
inline constexpr std::int32_t kLogAttributeIds[] = {1, 2, 3, 4, 5, 6, 25, 26};
bool IsLogAttributeId(std::int32_t id);

// Replaces & < > " ' by their entities and CR LF TAB by character references,
// and every character XML 1.0 cannot carry by U+FFFD; the rest stays.
std::u16string EscapeXml(std::u16string_view text);
void AppendEscapedXml(std::u16string_view text, std::u16string& out);

// Writes formatted UTF-16LE text to an attached stream.
//
// Attaching shares the stream of a file object that keeps owning it: the
// writer writes through that object and, when asked to close, closes it
// through that object too, so the stream is never closed twice.
// REQUIRES: an attached file object outlives its attachment.
class WriterBase {
 public:
  WriterBase();
  // Closes a stream that is still attached (see Close).
  virtual ~WriterBase();
  WriterBase(const WriterBase&) = delete;
  WriterBase& operator=(const WriterBase&) = delete;

  // Closes the attached stream (through the file object that owns it) and
  // detaches. Nothing happens when nothing is attached.
  virtual void Close();
  // Closes what is attached (through the virtual Close), attaches `file`'s
  // stream and flushes it. 0, or the errno of the flush; EINVAL when `file`
  // is not open (nothing is attached then).
  virtual int Open(Xpf::EpsXpfFile& file);
  // Forgets the attached stream without closing it and returns it (null
  // when none).
  virtual std::FILE* Detach();
  // Formats `format` by the wide printf rules (platform/u16_format.h) and
  // writes the text as UTF-16LE code units, then flushes. 0 when written
  // (an empty text writes nothing). Throws OutputWriteError when the stream
  // refuses the bytes or the flush, FormatError for a bad format; EINVAL
  // when nothing is attached.
  virtual int Write(std::u16string_view format, std::span<const qv::platform::FormatArg> args);
  // The same for narrow text: the text is written as UTF-8 in one write and
  // not flushed.
  virtual int WriteAnsi(std::u16string_view format, std::span<const qv::platform::FormatArg> args);

  template <typename... Args>
  int Write(std::u16string_view format, const Args&... args) {
    const qv::platform::FormatArg packed[] = {qv::platform::FormatArg(args)..., qv::platform::FormatArg(0)};
    return Write(format, std::span<const qv::platform::FormatArg>(packed, sizeof...(Args)));
  }
  template <typename... Args>
  int WriteAnsi(std::u16string_view format, const Args&... args) {
    const qv::platform::FormatArg packed[] = {qv::platform::FormatArg(args)..., qv::platform::FormatArg(0)};
    return WriteAnsi(format, std::span<const qv::platform::FormatArg>(packed, sizeof...(Args)));
  }

  bool IsAttached() const { return attached != nullptr; }

 protected:
  // Writes `text` as UTF-16LE and flushes; see Write.
  int WriteText(std::u16string_view text);

  Xpf::EpsXpfFile* attached = nullptr;
  // The encoded bytes of a line on a big-endian host; grows, never shrinks.
  std::string formatBuffer;
};

// The processed-log document on top of WriterBase.
class XmlWriter : public WriterBase {
 public:
  // `crypto` null: DefaultRecordCrypto(). A given provider must outlive the
  // writer, and so must the clock and computer name of `env` (the head's
  // defaults).
  explicit XmlWriter(RecordCrypto* crypto = nullptr, const qv::platform::Env& env = qv::MachineEnv());
  // Writes nothing; closes a stream still attached, as WriterBase does.
  ~XmlWriter() override;

  // When attached: writes "</logs>", then closes as WriterBase does (also
  // when that write throws; the exception is passed on).
  void Close() override;
  // As WriterBase::Open, then writes the head: U+FEFF, CR LF, the root start
  // tag, CR LF. When the endpoint identifier is empty, SetHeader() runs
  // first, so each document carries the time it was opened. The result is
  // that of the last write.
  int Open(Xpf::EpsXpfFile& file) override;
  // When attached: writes "</logs>" (no line break), then detaches as
  // WriterBase does (also when that write throws; the exception is passed
  // on).
  std::FILE* Detach() override;

  // The head values. Null keeps the default: empty identifier, the
  // computer's fully qualified DNS name, the current UTC time as
  // "YYYY-MM-DD hh:mm:ss". All three are escaped in the root tag.
  void SetHeader(const char16_t* endpointId = nullptr, const char16_t* endpointName = nullptr,
                 const char16_t* timestamp = nullptr);
  // Writes one record (record line, data lines, closing line) with a fresh
  // guid, in one write and one flush. Reads the record only.
  void WriteRecord(const LineParser& record);

  const std::u16string& GetEndpointId() const { return endpointId; }
  const std::u16string& GetEndpointName() const { return endpointName; }
  const std::u16string& GetTimestamp() const { return timestamp; }

 private:
  RecordCrypto& crypto;
  qv::platform::Clock& clock;
  qv::platform::ComputerName& computerName;
  std::u16string endpointId;
  std::u16string endpointName;
  std::u16string timestamp;
  // Escapes `value` onto `line`, writing `line` out whenever it has grown
  // past a piece, so that a long value is never held escaped whole.
  void AppendValue(std::u16string_view value);

  // Working storage of WriteRecord (the whole record's text, or the part of
  // a long record not yet written), reused from record to record.
  std::u16string line;
  std::u16string escaped;
};

}  // namespace Quarvelon::Logs
