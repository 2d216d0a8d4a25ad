/*
 * Keeps a Windows-style registry in one text file, with bracketed key lines each followed by
 * quoted value lines; ParseRegistryText and FormatRegistryText convert between the file text and a
 * hive. FileRegistryStore reuses a cached hive while the file's inode, size and times are
 * unchanged. It applies each update under a mutex and an exclusive flock on a sibling ".lock"
 * file: it rereads the file, edits it, and rewrites it atomically only if the text changed.
 * MemoryRegistryStore holds the hive in memory. RegistryKey is the handle layer on top; every
 * query or change goes back through its store, and names match case-insensitively through
 * FoldUnit.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/system_info.h"
#include "platform/utf.h"

namespace qv::platform {

namespace {

// A hive is small; anything bigger is not one of ours.
constexpr size_t kMaxRegistryFileBytes = 16u << 20;
constexpr uint32_t kErrorInvalidParameterValue = 87;
constexpr char kFileHeader[] =
    "# QvAgent local-machine registry. Rewritten whole on every change; edit it with qvreg.\n"
    "version 1\n";

// Upper-cases one UTF-16 unit for case-blind matching. It covers ASCII, Latin-1, Greek and
// Cyrillic lower case only. For example, 0x451 folds to 0x401 by the -0x50 step, while 0x3C2 and
// every unit outside these ranges stay as they are.
char16_t FoldUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  // Latin-1 letters (not the division sign), Greek and Cyrillic lower case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  return c;
}

// Compares unit by unit after folding. Folding never changes the length, so different sizes end
// the comparison at once.
bool NamesEqual(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (FoldUnit(a[i]) != FoldUnit(b[i])) return false;
  }
  return true;
}

bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// ---------------------------------------------------------------------------
// Text form.

const char* TypeName(uint32_t type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    default: return nullptr;
  }
}

// Accepts one of the five names or any decimal number. This lets a type without a name round-trip,
// because FormatRegistryText prints such a type as a number.
bool TypeFromName(std::string_view name, uint32_t* type) {
  for (uint32_t t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD}) {
    if (name == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), *type);
  // The whole word must be consumed, so "4x" fails, and an empty word fails as well.
  return ec == std::errc() && end == name.data() + name.size() && !name.empty();
}

void AppendUnitEscape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Quoted UTF-8 text; every code unit that UTF-8 cannot carry on one line
// exactly (controls, NUL, unpaired surrogates) is written as \uXXXX.
void AppendQuoted(std::string& out, std::u16string_view text) {
  out += '"';
  size_t runStart = 0;
  // Plain text is copied in runs and converted to UTF-8 in one step. Each escape flushes the run
  // before it.
  auto flush = [&](size_t end) {
    if (end > runStart) out += Utf16ToUtf8(text.substr(runStart, end - runStart));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    // A valid surrogate pair stays in the run and is converted as one character.
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case u'"': escape = "\\\""; break;
      case u'\\': escape = "\\\\"; break;
      case u'\n': escape = "\\n"; break;
      case u'\r': escape = "\\r"; break;
      case u'\t': escape = "\\t"; break;
      default: break;
    }
    const bool needsUnitEscape = c < 0x20 || c == 0x7F || IsHighSurrogate(c) || IsLowSurrogate(c);
    if (escape == nullptr && !needsUnitEscape) continue;
    flush(i);
    if (escape != nullptr) {
      out += escape;
    } else {
      AppendUnitEscape(out, c);
    }
    runStart = i + 1;
  }
  flush(text.size());
  out += '"';
}

// Lower-case hex, two digits per byte: bytes 0x0A and 0xFF give "hex:0aff".
void AppendHex(std::string& out, const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "hex:";
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

// String data that the quoted form carries exactly: whole UTF-16 units with
// one terminating zero at the end.
bool IsQuotableString(const RegValue& value) {
  // "A" is stored as 41 00 00 00 and passes. An odd length or a missing final zero unit falls back
  // to the hex form.
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  const auto& d = value.data;
  return d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 2] == 0 && d[d.size() - 1] == 0;
}

// A cursor over one trimmed line. Every reader skips blanks first, so spaces and tabs around '='
// and the type word are optional.
class LineParser {
 public:
  explicit LineParser(std::string_view line) : line_(line) {}

  void SkipBlanks() {
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= line_.size();
  }
  bool Consume(char c) {
    SkipBlanks();
    if (pos_ < line_.size() && line_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Returns the next run of characters up to a blank. It is empty at the end of the line.
  std::string_view Word() {
    SkipBlanks();
    const size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t') ++pos_;
    return line_.substr(start, pos_ - start);
  }
  bool PeekIs(char c) {
    SkipBlanks();
    return pos_ < line_.size() && line_[pos_] == c;
  }

  // A quoted text (the opening quote is next). False with `*error` set.
  bool Quoted(std::u16string* text, std::string* error) {
    // Bytes between escapes are collected and converted from UTF-8 as one run; the caller has
    // already checked that the line is valid UTF-8.
    text->clear();
    if (!Consume('"')) {
      *error = "expected '\"'";
      return false;
    }
    size_t runStart = pos_;
    auto flush = [&] {
      if (pos_ > runStart) *text += Utf8ToUtf16(line_.substr(runStart, pos_ - runStart));
    };
    while (pos_ < line_.size()) {
      const unsigned char c = static_cast<unsigned char>(line_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      // Raw control bytes are refused. AppendQuoted writes every code unit below 0x20, and 0x7F,
      // as an escape.
      if (c < 0x20 || c == 0x7F) {
        *error = "control character inside quoted text";
        return false;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flush();
      // A backslash as the last byte leaves the loop, which reports the text as unterminated.
      if (pos_ + 1 >= line_.size()) break;
      const char e = line_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': *text += u'"'; break;
        case '\\': *text += u'\\'; break;
        case 'n': *text += u'\n'; break;
        case 'r': *text += u'\r'; break;
        case 't': *text += u'\t'; break;
        case 'u': {
          uint16_t unit = 0;
          if (pos_ + 4 > line_.size()) {
            *error = "short \\u escape";
            return false;
          }
          auto [end, ec] = std::from_chars(line_.data() + pos_, line_.data() + pos_ + 4, unit, 16);
          if (ec != std::errc() || end != line_.data() + pos_ + 4) {
            *error = "bad \\u escape";
            return false;
          }
          *text += static_cast<char16_t>(unit);
          pos_ += 4;
          break;
        }
        default:
          *error = std::string("unknown escape \\") + e;
          return false;
      }
      runStart = pos_;
    }
    *error = "unterminated quoted text";
    return false;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// Two digits per byte, in either case: "hex:0aFF" gives 0x0A and 0xFF, and "hex:" alone gives
// empty data.
bool ParseHexBytes(std::string_view word, std::vector<uint8_t>* data) {
  if (!word.starts_with("hex:")) return false;
  word.remove_prefix(4);
  if (word.size() % 2 != 0) return false;
  data->clear();
  data->reserve(word.size() / 2);
  for (size_t i = 0; i < word.size(); i += 2) {
    uint8_t byte = 0;
    auto [end, ec] = std::from_chars(word.data() + i, word.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != word.data() + i + 2) return false;
    data->push_back(byte);
  }
  return true;
}

// Decimal, or hex after "0x". from_chars reports a value above 0xFFFFFFFF as an error, so
// "4294967296" fails.
bool ParseDword(std::string_view word, uint32_t* value) {
  int base = 10;
  if (word.starts_with("0x") || word.starts_with("0X")) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return ec == std::errc() && end == word.data() + word.size();
}

// One value line: "name" = TYPE payload.
bool ParseValueLine(std::string_view line, RegValue* value, std::string* error) {
  LineParser p(line);
  if (!p.Quoted(&value->name, error)) return false;
  if (!p.Consume('=')) {
    *error = "expected '=' after the value name";
    return false;
  }
  uint32_t type = 0;
  const std::string_view typeWord = p.Word();
  if (!TypeFromName(typeWord, &type)) {
    *error = "unknown value type '" + std::string(typeWord) + "'";
    return false;
  }
  value->type = static_cast<RegType>(type);
  // Quoted data is allowed only for the string types. Any other payload must be a hex word or, for
  // REG_DWORD, a number.
  if (p.PeekIs('"')) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      *error = "quoted data for a type that is not a string";
      return false;
    }
    std::u16string text;
    if (!p.Quoted(&text, error)) return false;
    value->data = StringToRegData(text);
  } else {
    const std::string_view payload = p.Word();
    // The hex form is accepted for every type. The formatter uses it for data that the quoted or
    // numeric form cannot carry.
    if (payload.starts_with("hex:")) {
      if (!ParseHexBytes(payload, &value->data)) {
        *error = "bad hexadecimal data";
        return false;
      }
    } else if (type == REG_DWORD) {
      uint32_t number = 0;
      if (!ParseDword(payload, &number)) {
        *error = "bad REG_DWORD number '" + std::string(payload) + "'";
        return false;
      }
      value->data = DwordToRegData(number);
    } else {
      *error = "missing or bad data";
      return false;
    }
  }
  if (!p.AtEnd()) {
    *error = "unexpected text after the data";
    return false;
  }
  return true;
}

// Removes trailing blanks and CR, so files with CRLF line ends read the same, and removes leading
// blanks.
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

// Access errors map to access denied before the general errno mapping is used.
uint32_t ErrorFromErrno(int errnum) {
  if (errnum == EACCES || errnum == EPERM || errnum == EROFS) return kErrorAccessDenied;
  return WindowsErrorFromErrno(errnum);
}

// ---------------------------------------------------------------------------
// Stores.

std::atomic<RegistryStore*> gTestStore{nullptr};

// Identity of the file a cached hive was read from: a rename-replace gives a
// new inode, and size and change time catch the rest.
struct FileIdentity {
  bool exists = false;
  FileId id;
  uint64_t size = 0;
  int64_t ctimeNs = 0;
  int64_t mtimeNs = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A missing file is not an error. It gives an identity with exists false, which matches a cache
// built while the file was also absent.
int IdentityOf(FileSystem& fs, const std::string& path, FileIdentity* id) {
  FileInfo info;
  *id = FileIdentity{};
  if (const int rc = fs.Lstat(path, &info); rc != 0) return rc == ENOENT ? 0 : rc;
  id->exists = true;
  id->id = info.id;
  id->size = info.size;
  id->ctimeNs = info.changedNs;
  id->mtimeNs = info.modifiedNs;
  return 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// Recurses toward the root first, then creates each missing folder with mode 0755. EEXIST from a
// concurrent creator counts as success.
int MakeFolders(FileSystem& fs, const std::string& folder) {
  if (folder.empty() || folder == "/" || folder == ".") return 0;
  FileInfo info;
  if (fs.Lstat(folder, &info) == 0) {
    // A link to a folder (an /etc that is a link) is used as it stands; what
    // it names is checked by the open that follows.
    return info.type == FileType::kDirectory || info.type == FileType::kSymlink ? 0 : ENOTDIR;
  }
  const int rc = MakeFolders(fs, FolderOf(folder));
  if (rc != 0) return rc;
  if (const int made = fs.CreateFolder(folder, 0755); made != 0 && made != EEXIST) return made;
  return 0;
}

// Works on one file path plus a sibling ".lock" file. fs_ is a reference and must outlive the
// store.
class FileRegistryStore final : public RegistryStore {
 public:
  FileRegistryStore(std::string path, FileSystem& fs) : path_(std::move(path)), lockPath_(path_ + ".lock"), fs_(fs) {}

  // The file is statted before the cache lock is taken, and the cached hive is shared only when
  // the identity matches exactly. Loading happens outside the lock, so two readers may both parse
  // the file, and the last one to store sets the cache.
  uint32_t Read(std::shared_ptr<const RegistryHive>* hive, std::string* message) override {
    FileIdentity id;
    int rc = IdentityOf(fs_, path_, &id);
    if (rc != 0) return ErrorFromErrno(rc);
    {
      std::lock_guard<std::mutex> lock(cacheMutex_);
      if (cache_ && cacheId_ == id) {
        *hive = cache_;
        return kErrorSuccess;
      }
    }
    auto fresh = std::make_shared<RegistryHive>();
    std::string bytes;
    const uint32_t result = Load(fresh.get(), &bytes, message);
    if (result != kErrorSuccess) return result;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    cache_ = fresh;
    cacheId_ = id;
    *hive = std::move(fresh);
    return kErrorSuccess;
  }

  // The order is fixed: the in-process mutex, then the folders, then the exclusive flock on the
  // separate lock file. The data file is replaced by rename, so it gets a new inode and could not
  // carry the lock itself.
  uint32_t Update(const std::function<uint32_t(RegistryHive&)>& edit, std::string* message) override {
    std::lock_guard<std::mutex> writer(writeMutex_);
    int rc = MakeFolders(fs_, FolderOf(path_));
    if (rc != 0) return ErrorFromErrno(rc);
    std::unique_ptr<File> lockFile;
    rc = fs_.Open(lockPath_, OpenMode::kCreateOrOpen, 0644, &lockFile);
    if (rc != 0) return ErrorFromErrno(rc);
    rc = lockFile->Lock(LockKind::kExclusive);
    if (rc != 0) return ErrorFromErrno(rc);
    // Under the lock the file is read again: the cache may predate another
    // process's change.
    auto hive = std::make_shared<RegistryHive>();
    std::string before;
    uint32_t result = Load(hive.get(), &before, message);
    if (result == kErrorSuccess) result = edit(*hive);
    if (result == kErrorSuccess) {
      std::string after = FormatRegistryText(*hive);
      // When the text is unchanged the write is skipped, so setting a value to what it already
      // holds leaves the file and its times untouched.
      if (after != before) {
        rc = ReplaceFileAtomically(fs_, path_, 0644, after);
        if (rc != 0) result = ErrorFromErrno(rc);
      }
      if (result == kErrorSuccess) {
        FileIdentity id;
        // The cache takes the hive that was just written. If this stat fails, the old cache stays,
        // and the next Read compares its identity with the file again.
        if (IdentityOf(fs_, path_, &id) == 0) {
          std::lock_guard<std::mutex> lock(cacheMutex_);
          cache_ = hive;
          cacheId_ = id;
        }
      }
    }
    lockFile.reset();  // drops the flock
    return result;
  }

  bool IsWritable() const override {
    // The folder must take the new file (the nearest existing folder when it
    // is still to be made), and existing files must be writable.
    std::string folder = FolderOf(path_);
    // Climbs to the nearest folder that exists: for /etc/q/registry with /etc/q missing, it tests
    // /etc.
    struct stat st {};
    while (::stat(folder.c_str(), &st) != 0 && folder != "/" && folder != ".") folder = FolderOf(folder);
    // AT_EACCESS checks with the effective user and group ids.
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    for (const std::string* file : {&path_, &lockPath_}) {
      // An absent file does not count against writability; only one that exists and denies writing
      // does.
      if (::lstat(file->c_str(), &st) == 0 && ::faccessat(AT_FDCWD, file->c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  // Reads and parses the file; a missing file is an empty hive.
  uint32_t Load(RegistryHive* hive, std::string* bytes, std::string* message) {
    // `bytes` keeps the raw text so that Update can compare it with the rewritten form. A missing
    // file gives empty text and an empty hive.
    const int rc = ReadWholeFile(fs_, path_, bytes, kMaxRegistryFileBytes);
    if (rc == ENOENT) {
      bytes->clear();
      return kErrorSuccess;
    }
    // These three errors become invalid data with a message, instead of going through the errno
    // mapping.
    if (rc == EFBIG || rc == EINVAL || rc == ELOOP) {
      if (message != nullptr) {
        *message = path_ + (rc == EFBIG ? ": larger than a registry file can be" : ": not a regular file");
      }
      return kErrorInvalidData;
    }
    if (rc != 0) return ErrorFromErrno(rc);
    std::string error;
    if (!ParseRegistryText(*bytes, hive, &error)) {
      if (message != nullptr) *message = path_ + ": " + error;
      return kErrorInvalidData;
    }
    return kErrorSuccess;
  }

  const std::string path_;
  const std::string lockPath_;
  FileSystem& fs_;
  // Serialises this process's updates before they compete for the flock.
  std::mutex writeMutex_;
  // Guards only cache_ and cacheId_. It is held briefly and never across file I/O.
  std::mutex cacheMutex_;
  std::shared_ptr<const RegistryHive> cache_;
  // The identity of the file that cache_ was read from, or the identity recorded just after Update
  // wrote it.
  FileIdentity cacheId_;
};

}  // namespace

// ---------------------------------------------------------------------------

RegValueChange RegValueChange::Set(std::u16string_view name, RegType type, std::vector<uint8_t> data) {
  RegValueChange change;
  change.name = std::u16string(name);
  change.type = type;
  change.data = std::move(data);
  return change;
}

RegValueChange RegValueChange::String(std::u16string_view name, std::u16string_view text, RegType type) {
  return Set(name, type, StringToRegData(text));
}

RegValueChange RegValueChange::Dword(std::u16string_view name, uint32_t value) {
  return Set(name, REG_DWORD, DwordToRegData(value));
}

RegValueChange RegValueChange::Delete(std::u16string_view name) {
  RegValueChange change;
  change.name = std::u16string(name);
  change.remove = true;
  return change;
}

// UTF-16 little-endian with a two-byte zero terminator: u"A" gives 41 00 00 00.
std::vector<uint8_t> StringToRegData(std::u16string_view text) {
  std::vector<uint8_t> data;
  data.reserve(text.size() * 2 + 2);
  for (char16_t c : text) {
    data.push_back(static_cast<uint8_t>(c & 0xFF));
    data.push_back(static_cast<uint8_t>(c >> 8));
  }
  data.push_back(0);
  data.push_back(0);
  return data;
}

// Stops at the first zero unit, so anything after the terminator is dropped. Data without a
// terminator is taken whole, and an odd byte count is refused.
bool RegDataToString(std::span<const uint8_t> data, std::u16string* text) {
  text->clear();
  if (data.size() % 2 != 0) return false;
  for (size_t i = 0; i < data.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(data[i] | data[i + 1] << 8);
    if (c == 0) break;
    *text += c;
  }
  return true;
}

// Little-endian: 0x12345678 gives 78 56 34 12.
std::vector<uint8_t> DwordToRegData(uint32_t value) {
  return {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value >> 16),
          static_cast<uint8_t>(value >> 24)};
}

// The folded path is the key in the hive's map, so "Software\X" and "SOFTWARE\x" find the same
// key.
std::u16string FoldRegistryName(std::u16string_view name) {
  std::u16string folded(name);
  for (char16_t& c : folded) c = FoldUnit(c);
  return folded;
}

// Linear search using the folded comparison. It returns the first match, and the parser refuses
// duplicate names.
const RegValue* RegKeyData::FindValue(std::u16string_view name) const {
  for (const RegValue& value : values) {
    if (NamesEqual(value.name, name)) return &value;
  }
  return nullptr;
}

RegValue* RegKeyData::FindValue(std::u16string_view name) {
  return const_cast<RegValue*>(static_cast<const RegKeyData*>(this)->FindValue(name));
}

const RegKeyData* RegistryHive::FindKey(std::u16string_view path) const {
  auto it = keys_.find(FoldRegistryName(path));
  return it == keys_.end() ? nullptr : &it->second;
}

RegKeyData* RegistryHive::FindKey(std::u16string_view path) {
  auto it = keys_.find(FoldRegistryName(path));
  return it == keys_.end() ? nullptr : &it->second;
}

bool RegistryHive::KeyExists(std::u16string_view path) const { return FindKey(path) != nullptr; }

// "A\B\C" inserts "A", "A\B" and "A\B\C" under their folded forms. A prefix that already exists
// keeps the case it was stored with, and the returned key is the full path.
RegKeyData& RegistryHive::CreateKey(std::u16string_view path) {
  // Parents first, each keeping the case it was first written with.
  RegKeyData* key = nullptr;
  size_t end = 0;
  while (end != std::u16string_view::npos) {
    // The first pass searches from the start; later passes search from just after the previous
    // backslash. When find returns npos, substr takes the whole path and the loop ends.
    end = path.find(u'\\', end == 0 ? 0 : end + 1);
    const std::u16string_view prefix = path.substr(0, end);
    auto [it, inserted] = keys_.try_emplace(FoldRegistryName(prefix));
    if (inserted) it->second.path = std::u16string(prefix);
    key = &it->second;
  }
  return *key;
}

bool IsValidKeyPath(std::u16string_view path) {
  if (path.empty() || path.front() == u'\\' || path.back() == u'\\') return false;
  for (size_t i = 0; i < path.size(); ++i) {
    const char16_t c = path[i];
    if (c < 0x20 || c == 0x7F) return false;
    // Refuses an empty name between two backslashes. path[i + 1] exists because a trailing
    // backslash was refused above.
    if (c == u'\\' && path[i + 1] == u'\\') return false;
    // A high surrogate must be followed by a low one, and the pair is skipped as a unit. A low
    // surrogate on its own is refused.
    if (IsHighSurrogate(c)) {
      if (i + 1 >= path.size() || !IsLowSurrogate(path[i + 1])) return false;
      ++i;
    } else if (IsLowSurrogate(c)) {
      return false;
    }
  }
  return true;
}

// Keys are written in the iteration order of keys(), each under its stored case, with values in
// the order they were added.
std::string FormatRegistryText(const RegistryHive& hive) {
  std::string out = kFileHeader;
  for (const auto& [folded, key] : hive.keys()) {
    out += "\n[";
    out += Utf16ToUtf8(key.path);
    out += "]\n";
    for (const RegValue& value : key.values) {
      AppendQuoted(out, value.name);
      out += " = ";
      const char* typeName = TypeName(value.type);
      out += typeName != nullptr ? typeName : std::to_string(static_cast<uint32_t>(value.type));
      out += ' ';
      if (IsQuotableString(value)) {
        std::u16string text;
        // The condition i + 2 < size stops before the final zero unit, so the terminator is not
        // written.
        for (size_t i = 0; i + 2 < value.data.size(); i += 2) {
          text += static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8);
        }
        AppendQuoted(out, text);
      } else if (value.type == REG_DWORD && value.data.size() == 4) {
        const uint32_t number = static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
                                static_cast<uint32_t>(value.data[2]) << 16 | static_cast<uint32_t>(value.data[3]) << 24;
        out += std::to_string(number);
      } else {
        AppendHex(out, value.data);
      }
      out += '\n';
    }
  }
  return out;
}

// Starts from an empty hive and empties it again on any failure, so the caller never sees a
// partial parse. Blank lines and lines starting with '#' are skipped before the UTF-8 check.
bool ParseRegistryText(std::string_view text, RegistryHive* hive, std::string* error) {
  *hive = RegistryHive();
  RegKeyData* key = nullptr;
  bool versionSeen = false;
  size_t lineNumber = 0;
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(lineNumber) + ": " + what;
    *hive = RegistryHive();
    return false;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ++lineNumber;
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (!IsValidUtf8(line)) return fail("not valid UTF-8 text");
    if (line.front() == '[') {
      if (line.back() != ']') return fail("key line without a closing ']'");
      // Key paths pass the same validation as RegistryKey::Open. A repeated section for the same
      // key continues that key through CreateKey.
      const std::u16string path = Utf8ToUtf16(std::string_view(line).substr(1, line.size() - 2));
      if (!IsValidKeyPath(path)) return fail("bad key path");
      key = &hive->CreateKey(path);
      continue;
    }
    // The version line may appear at most once and only before the first key. A file without a
    // version line is accepted.
    if (line.starts_with("version")) {
      if (versionSeen || key != nullptr) return fail("'version' must come once, before the first key");
      if (Trim(std::string_view(line).substr(7)) != "1") return fail("unsupported version (this build reads 1)");
      versionSeen = true;
      continue;
    }
    if (line.front() != '"') return fail("unrecognised line");
    if (key == nullptr) return fail("value before the first [key] line");
    RegValue value;
    std::string what;
    if (!ParseValueLine(line, &value, &what)) return fail(what);
    // Duplicates are found with the folded comparison, so "A" and "a" in one key clash.
    if (key->FindValue(value.name) != nullptr) return fail("duplicate value '" + Utf16ToUtf8(value.name) + "'");
    key->values.push_back(std::move(value));
  }
  return true;
}

// ---------------------------------------------------------------------------

struct MemoryRegistryStore::State {
  mutable std::mutex mutex;
  std::shared_ptr<const RegistryHive> hive = std::make_shared<RegistryHive>();
  bool writable = true;
  // When not empty, every Read and Update fails with this message.
  std::string damage;
};

MemoryRegistryStore::MemoryRegistryStore() : state_(std::make_unique<State>()) {}
MemoryRegistryStore::~MemoryRegistryStore() = default;

// Readers get the current shared hive. Update swaps in an edited copy, so a hive handed out
// earlier never changes under its holder.
uint32_t MemoryRegistryStore::Read(std::shared_ptr<const RegistryHive>* hive, std::string* message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->damage.empty()) {
    if (message != nullptr) *message = state_->damage;
    return kErrorInvalidData;
  }
  *hive = state_->hive;
  return kErrorSuccess;
}

uint32_t MemoryRegistryStore::Update(const std::function<uint32_t(RegistryHive&)>& edit, std::string* message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->damage.empty()) {
    if (message != nullptr) *message = state_->damage;
    return kErrorInvalidData;
  }
  // A failed edit drops the copy and leaves the stored hive as it was.
  auto copy = std::make_shared<RegistryHive>(*state_->hive);
  const uint32_t result = edit(*copy);
  if (result == kErrorSuccess) state_->hive = std::move(copy);
  return result;
}

bool MemoryRegistryStore::IsWritable() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writable;
}

void MemoryRegistryStore::SetWritable(bool writable) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->writable = writable;
}

void MemoryRegistryStore::SetDamagedForTesting(std::string message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->damage = std::move(message);
}

std::unique_ptr<RegistryStore> NewFileRegistryStore(std::string path, FileSystem& fs) {
  return std::make_unique<FileRegistryStore>(std::move(path), fs);
}

// Trailing slashes are removed first: "/mnt/" gives "/mnt/etc/quarvelon/registry", and both "" and
// "/" give "/etc/quarvelon/registry".
std::string RegistryPathForRoot(std::string_view root) {
  std::string path(root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/etc/quarvelon/registry";
}

std::string DefaultRegistryPath() { return PathUnderRoot("etc/quarvelon/registry"); }

// A store set for testing takes priority. Otherwise a file store at the default path is built on
// first use and kept.
RegistryStore& DefaultRegistryStore() {
  if (RegistryStore* test = gTestStore.load(std::memory_order_acquire)) return *test;
  static const std::unique_ptr<RegistryStore> store = NewFileRegistryStore(DefaultRegistryPath(), PosixFileSystem());
  return *store;
}

// The release store pairs with the acquire load in DefaultRegistryStore.
void SetRegistryStoreForTesting(RegistryStore* store) { gTestStore.store(store, std::memory_order_release); }

// ---------------------------------------------------------------------------

RegistryKey::RegistryKey() = default;
RegistryKey::RegistryKey(RegistryStore* store) : explicitStore_(store) {}
RegistryKey::~RegistryKey() = default;

RegistryStore* RegistryKey::Store() const {
  return explicitStore_ != nullptr ? explicitStore_ : &DefaultRegistryStore();
}

// Reads a snapshot only to check that the key exists and to take its stored case. The handle keeps
// the store and the path, not the hive.
uint32_t RegistryKey::Open(std::u16string_view keyPath, RegAccess access) {
  Close();
  if (!IsValidKeyPath(keyPath)) return kErrorBadPathname;
  RegistryStore* store = Store();
  std::shared_ptr<const RegistryHive> hive;
  message_.clear();
  const uint32_t rc = store->Read(&hive, &message_);
  if (rc != kErrorSuccess) return rc;
  const RegKeyData* key = hive->FindKey(keyPath);
  if (key == nullptr) return kErrorFileNotFound;
  // Full access is refused before the handle opens if the store reports it cannot write.
  if (access == RegAccess::kFull && !store->IsWritable()) return kErrorAccessDenied;
  store_ = store;
  path_ = key->path;
  open_ = true;
  writable_ = access == RegAccess::kFull;
  return kErrorSuccess;
}

// Creates the key and any missing parents in one Update. The returned path keeps the case of keys
// that already existed.
uint32_t RegistryKey::Create(std::u16string_view keyPath) {
  Close();
  if (!IsValidKeyPath(keyPath)) return kErrorBadPathname;
  RegistryStore* store = Store();
  if (!store->IsWritable()) return kErrorAccessDenied;
  std::u16string path;
  message_.clear();
  const uint32_t rc = store->Update(
      [&](RegistryHive& hive) {
        path = hive.CreateKey(keyPath).path;
        return kErrorSuccess;
      },
      &message_);
  if (rc != kErrorSuccess) return rc;
  store_ = store;
  path_ = std::move(path);
  open_ = true;
  writable_ = true;
  return kErrorSuccess;
}

void RegistryKey::Close() {
  store_ = nullptr;
  path_.clear();
  open_ = false;
  writable_ = false;
}

// Each call reads through the store again, so queries see changes made since the key was opened.
uint32_t RegistryKey::Snapshot(std::shared_ptr<const RegistryHive>* hive) const {
  if (!open_) return kErrorInvalidHandle;
  message_.clear();
  return store_->Read(hive, &message_);
}

uint32_t RegistryKey::QueryValue(std::u16string_view name, RegType* type, std::vector<uint8_t>* data) const {
  std::shared_ptr<const RegistryHive> hive;
  const uint32_t rc = Snapshot(&hive);
  if (rc != kErrorSuccess) return rc;
  // The key may have been removed since Open. In that case every value reads as not found.
  const RegKeyData* key = hive->FindKey(path_);
  const RegValue* value = key != nullptr ? key->FindValue(name) : nullptr;
  if (value == nullptr) return kErrorFileNotFound;
  if (type != nullptr) *type = value->type;
  if (data != nullptr) *data = value->data;
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryValueBuffer(std::u16string_view name, RegType* type, uint8_t* buffer,
                                       uint32_t* size) const {
  std::vector<uint8_t> data;
  const uint32_t rc = QueryValue(name, type, &data);
  if (rc != kErrorSuccess) return rc;
  // A buffer without a size is invalid, while a null buffer and null size only test that the value
  // exists. Ten bytes of data with *size 8 give kErrorMoreData and set *size to 10.
  if (size == nullptr) return buffer == nullptr ? kErrorSuccess : kErrorInvalidParameterValue;
  const uint32_t needed = static_cast<uint32_t>(data.size());
  if (buffer == nullptr) {
    *size = needed;
    return kErrorSuccess;
  }
  if (*size < needed) {
    *size = needed;
    return kErrorMoreData;
  }
  std::copy(data.begin(), data.end(), buffer);
  *size = needed;
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryString(std::u16string_view name, std::u16string* text, RegType* type) const {
  RegType actual = REG_NONE;
  std::vector<uint8_t> data;
  const uint32_t rc = QueryValue(name, &actual, &data);
  if (rc != kErrorSuccess) return rc;
  // Only REG_SZ and REG_EXPAND_SZ are accepted. A zero unit inside the data ends the returned
  // text.
  if (actual != REG_SZ && actual != REG_EXPAND_SZ) return kErrorInvalidData;
  std::u16string result;
  if (!RegDataToString(data, &result)) return kErrorInvalidData;
  if (type != nullptr) *type = actual;
  if (text != nullptr) *text = std::move(result);
  return kErrorSuccess;
}

uint32_t RegistryKey::QueryDword(std::u16string_view name, uint32_t* value) const {
  RegType type = REG_NONE;
  std::vector<uint8_t> data;
  const uint32_t rc = QueryValue(name, &type, &data);
  if (rc != kErrorSuccess) return rc;
  // Requires REG_DWORD with exactly four bytes, read little-endian.
  if (type != REG_DWORD || data.size() != 4) return kErrorInvalidData;
  if (value != nullptr) {
    *value = static_cast<uint32_t>(data[0]) | static_cast<uint32_t>(data[1]) << 8 |
             static_cast<uint32_t>(data[2]) << 16 | static_cast<uint32_t>(data[3]) << 24;
  }
  return kErrorSuccess;
}

uint32_t RegistryKey::ListValues(std::vector<RegValue>* values) const {
  std::shared_ptr<const RegistryHive> hive;
  const uint32_t rc = Snapshot(&hive);
  if (rc != kErrorSuccess) return rc;
  const RegKeyData* key = hive->FindKey(path_);
  if (values != nullptr) {
    if (key != nullptr) {
      *values = key->values;
    } else {
      values->clear();
    }
  }
  return kErrorSuccess;
}

uint32_t RegistryKey::Edit(const std::function<uint32_t(RegKeyData&)>& edit) {
  if (!open_) return kErrorInvalidHandle;
  if (!writable_) return kErrorAccessDenied;
  message_.clear();
  // Goes through CreateKey on the stored path, so a key removed since Open is created again by the
  // change.
  return store_->Update([&](RegistryHive& hive) { return edit(hive.CreateKey(path_)); }, &message_);
}

uint32_t RegistryKey::SetValue(std::u16string_view name, RegType type, std::span<const uint8_t> data) {
  const RegValueChange change = RegValueChange::Set(name, type, std::vector<uint8_t>(data.begin(), data.end()));
  return SetValues(std::span<const RegValueChange>(&change, 1));
}

uint32_t RegistryKey::SetString(std::u16string_view name, std::u16string_view text, RegType type) {
  const RegValueChange change = RegValueChange::String(name, text, type);
  return SetValues(std::span<const RegValueChange>(&change, 1));
}

uint32_t RegistryKey::SetDword(std::u16string_view name, uint32_t value) {
  const RegValueChange change = RegValueChange::Dword(name, value);
  return SetValues(std::span<const RegValueChange>(&change, 1));
}

uint32_t RegistryKey::DeleteValue(std::u16string_view name) {
  return Edit([&](RegKeyData& key) {
    auto it = std::find_if(key.values.begin(), key.values.end(),
                           [&](const RegValue& value) { return NamesEqual(value.name, name); });
    // A missing value fails the whole Update, so the file is not rewritten.
    if (it == key.values.end()) return kErrorFileNotFound;
    key.values.erase(it);
    return kErrorSuccess;
  });
}

// The changes apply in order within one Update, so the file is written at most once for the batch,
// and the last change to a given name wins.
uint32_t RegistryKey::SetValues(std::span<const RegValueChange> changes) {
  return Edit([&](RegKeyData& key) {
    for (const RegValueChange& change : changes) {
      if (change.remove) {
        // Removing a value that does not exist is not an error.
        std::erase_if(key.values, [&](const RegValue& value) { return NamesEqual(value.name, change.name); });
      } else if (RegValue* value = key.FindValue(change.name)) {
        value->type = change.type;
        value->data = change.data;
      } else {
        key.values.push_back(RegValue{change.name, change.type, change.data});
      }
    }
    return kErrorSuccess;
  });
}

}  // namespace qv::platform
