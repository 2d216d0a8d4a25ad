#include "logmgr/upload_entries.h"

#include <charconv>
#include <limits>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace {

constexpr std::string_view kSignature = "serialization::archive";
// The ledger holds at most the files of about a day; a bigger file is damage.
constexpr std::size_t kMaxLedgerBytes = 256u << 20;
// Archives before this library version carry no item version for lists.
constexpr unsigned kFirstVersionWithItemVersion = 4;

// The archive as the program writes it, before the text-mode translation.
class LedgerWriter {
 public:
  void Unsigned(uint64_t value) {
    Separator();
    out_ += std::to_string(value);
  }
  void Wide(std::u16string_view text) {
    Unsigned(text.size());
    out_ += ' ';
    qv::platform::AppendUtf16LeBytes(text, out_);
  }
  void Counted(std::string_view text) {
    Unsigned(text.size());
    out_ += ' ';
    out_ += text;
  }
  std::string Finish() {
    out_ += '\n';
    return std::move(out_);
  }

 private:
  void Separator() {
    if (!out_.empty()) out_ += ' ';
  }
  std::string out_;
};

// Reads tokens the way a text input archive does: numbers after any
// whitespace, a string's bytes after exactly one separator character.
class LedgerReader {
 public:
  explicit LedgerReader(std::string_view text) : text_(text) {}

  bool Unsigned(uint64_t max, uint64_t* value) {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
    const char* first = text_.data() + pos_;
    const char* last = text_.data() + text_.size();
    uint64_t parsed = 0;
    const auto [end, ec] = std::from_chars(first, last, parsed);
    if (ec != std::errc() || end == first || parsed > max) return false;
    pos_ += static_cast<std::size_t>(end - first);
    *value = parsed;
    return true;
  }
  // `units` code units stored as 2 * units bytes after one separator.
  bool Wide(std::u16string* text) {
    uint64_t units = 0;
    if (!Unsigned(std::numeric_limits<uint32_t>::max(), &units)) return false;
    const std::string_view bytes = Bytes(units * 2);
    if (bytes.data() == nullptr) return false;
    *text = qv::platform::Utf16FromLeBytes(bytes);
    return true;
  }
  bool Counted(std::string* text) {
    uint64_t size = 0;
    if (!Unsigned(std::numeric_limits<uint32_t>::max(), &size)) return false;
    const std::string_view bytes = Bytes(size);
    if (bytes.data() == nullptr) return false;
    *text = std::string(bytes);
    return true;
  }

 private:
  static bool IsSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f'; }
  // Skips the separator, then takes `count` bytes; a null view when the
  // input ends first (checked before anything is allocated).
  std::string_view Bytes(uint64_t count) {
    if (pos_ >= text_.size() || text_.size() - pos_ - 1 < count) return {};
    ++pos_;
    const std::string_view bytes = text_.substr(pos_, static_cast<std::size_t>(count));
    pos_ += static_cast<std::size_t>(count);
    return bytes.data() != nullptr ? bytes : std::string_view("", 0);
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

// Text-mode output: every LF becomes CR LF.
std::string ToTextMode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 16 + 1);
  for (const char c : bytes) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// Text-mode input: CR LF reads as LF; a lone CR and every other byte (0x1A
// included) are data.
std::string FromTextMode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') continue;
    out += bytes[i];
  }
  return out;
}

// Tracking flag and class version; a class version above 0 is newer than
// this program and refused.
bool ReadPreamble(LedgerReader& in) {
  uint64_t tracking = 0;
  uint64_t version = 0;
  return in.Unsigned(std::numeric_limits<uint32_t>::max(), &tracking) &&
         in.Unsigned(std::numeric_limits<uint32_t>::max(), &version) && version == 0;
}

}  // namespace

std::u16string UploadEntriesPath(std::u16string_view persistFolder) {
  std::u16string path(persistFolder);
  path += u'/';
  path += kUploadEntriesFileName;
  return path;
}

std::string EncodeUploadEntries(const UploadEntries& entries) {
  LedgerWriter out;
  out.Counted(kSignature);
  out.Unsigned(kUploadEntriesArchiveVersion);
  out.Unsigned(0);  // ledger object: tracking flag, class version
  out.Unsigned(0);
  out.Unsigned(0);  // its list: tracking flag, class version
  out.Unsigned(0);
  out.Unsigned(entries.size());
  out.Unsigned(0);  // item version
  bool first = true;
  for (const UploadEntry& entry : entries) {
    if (first) {
      out.Unsigned(0);  // first entry: tracking flag, class version
      out.Unsigned(0);
      first = false;
    }
    out.Wide(entry.filePath);
    out.Wide(entry.batchId);
    out.Unsigned(entry.queuedTime);
  }
  return ToTextMode(out.Finish());
}

bool DecodeUploadEntries(std::string_view bytes, UploadEntries* entries) {
  const std::string text = FromTextMode(bytes);
  LedgerReader in(text);
  std::string signature;
  uint64_t version = 0;
  if (!in.Counted(&signature) || signature != kSignature) return false;
  if (!in.Unsigned(std::numeric_limits<uint32_t>::max(), &version) ||
      version > kUploadEntriesArchiveVersion) {
    return false;
  }
  entries->Clear();
  if (!ReadPreamble(in) || !ReadPreamble(in)) return false;
  uint64_t count = 0;
  if (!in.Unsigned(std::numeric_limits<uint64_t>::max(), &count)) return false;
  if (version >= kFirstVersionWithItemVersion) {
    uint64_t itemVersion = 0;
    if (!in.Unsigned(std::numeric_limits<uint32_t>::max(), &itemVersion)) return false;
  }
  for (uint64_t i = 0; i < count; ++i) {
    if (i == 0 && !ReadPreamble(in)) return false;
    UploadEntry entry;
    if (!in.Wide(&entry.filePath) || !in.Wide(&entry.batchId) ||
        !in.Unsigned(std::numeric_limits<uint64_t>::max(), &entry.queuedTime)) {
      return false;
    }
    entries->Append(std::move(entry));
  }
  return true;
}

bool LoadUploadEntries(qv::platform::FileSystem& fs, UploadEntries& entries, const std::u16string& path,
                       qv::platform::Clock& clock) {
  std::string bytes;
  if (qv::platform::ReadWholeFile(fs, qv::platform::Utf16ToUtf8(path), &bytes, kMaxLedgerBytes) != 0) {
    return false;
  }
  if (!DecodeUploadEntries(bytes, &entries)) return false;
  const uint64_t now = clock.NowFileTime();
  const uint64_t limit = now > kUploadEntryMaxAge ? now - kUploadEntryMaxAge : 0;
  entries.RemoveIf([limit](const UploadEntry& entry) { return entry.queuedTime < limit; });
  return true;
}

bool SaveUploadEntries(qv::platform::FileSystem& fs, const UploadEntries& entries, std::u16string_view persistFolder) {
  try {
    const std::string path = qv::platform::Utf16ToUtf8(UploadEntriesPath(persistFolder));
    return qv::platform::ReplaceFileAtomically(fs, path, 0644, EncodeUploadEntries(entries)) == 0;
  } catch (const std::exception&) {
    return false;
  }
}
