#include "logs/log_transformer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string_view>
#include <utility>

#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

using Xpf::EpsXpfFile;
using Xpf::FindData;
using qv::platform::FileInfo;
using qv::platform::FileSystem;
using qv::platform::FileType;

namespace {

constexpr int kExclusive = EpsXpfFile::kShareDenyReadWrite;

std::string Narrow(const std::u16string& path) { return qv::platform::Utf16ToUtf8(path); }

bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True while `path` still names the file that `file` holds open (and locked).
bool StillNames(FileSystem& fs, const EpsXpfFile& file, const std::string& path) {
  return file.GetFile() != nullptr && fs.StillNamedBy(*file.GetFile(), path);
}

// A failed folder sync is not reported: the renames stand, and the next
// pass that changes the folder syncs it again.
void SyncFolder(FileSystem& fs, const std::u16string& folder) { fs.SyncFolder(Narrow(folder)); }

// What the input of a temporary output says about that output.
enum class StageState {
  kComplete,    // input gone or marked: the output was finished (and fsynced)
  kIncomplete,  // input there, unmarked, nobody working on it: a crash cut the stage short
  kBusy,        // input locked (a stage is working), unreadable, or not a plain file
};

// Looks at the input under the same exclusive lock the stages take, so that
// the answer cannot change while a stage starts on it.
StageState InspectStageInput(FileSystem& fs, const std::u16string& inputPath) {
  EpsXpfFile input(fs);
  const int err = input.Open(inputPath, "r", kExclusive);
  if (err == ENOENT) return StageState::kComplete;
  if (err != 0) return StageState::kBusy;
  std::uint8_t first = 0;
  std::size_t got = 0;
  if (input.Read(&first, 1, got) != 0) return StageState::kBusy;
  if (got == 1 && first == kDoneMarker) return StageState::kComplete;
  return StageState::kIncomplete;
}

// Outcome of one entry.
struct EntryOutcome {
  bool renamed = false;
  bool folderChanged = false;
  bool leftEmpty = false;  // an empty ".raw", left for its producer
};

// How one operation renames its entries.
struct RenameRule {
  const char16_t* fromExtension;
  const char16_t* toExtension;
  // The raw step: a unique, budgeted name, never replacing a file, and an
  // empty entry is left alone.
  bool rawStep;
  // Not null: the entries are temporary outputs of the stage whose input is
  // the same stem plus this extension (crash-recovery rule of the contract).
  const char16_t* stageInputExtension;
};

bool IsEmpty(const EpsXpfFile& file) {
  FileInfo info;
  return file.GetFile() != nullptr && file.GetFile()->Stat(&info) == 0 && info.size == 0;
}

// Renames one regular file that matched, under its own lock (a producer or a
// stage that still holds it is never disturbed).
EntryOutcome RenameEntry(FileSystem& fs, const std::u16string& fullPath, const std::u16string& newPath,
                         const RenameRule& rule, const std::u16string* stageInputPath) {
  EntryOutcome outcome;
  EpsXpfFile entry(fs);
  if (entry.Open(fullPath, "r", kExclusive) != 0) return outcome;  // locked, gone, link, not regular
  const std::string from = Narrow(fullPath);

  if (rule.rawStep && IsEmpty(entry)) {
    outcome.leftEmpty = true;
    return outcome;
  }
  if (stageInputPath != nullptr) {
    switch (InspectStageInput(fs, *stageInputPath)) {
      case StageState::kBusy:
        return outcome;
      case StageState::kIncomplete:
        // Discarded so that the input is transformed again; never given a
        // final name.
        if (FileInfo info; StillNames(fs, entry, from) && entry.GetFile()->Stat(&info) == 0 &&
                           fs.UnlinkIfSame(from, info.id) == 0) {
          outcome.folderChanged = true;
        }
        return outcome;
      case StageState::kComplete:
        break;
    }
  }

  const std::string to = Narrow(newPath);
  if (!StillNames(fs, entry, from)) return outcome;
  if (!rule.rawStep) {
    // An older file of the final name is replaced, but not while someone
    // holds it open for exclusive use (a stage working on it).
    FileInfo existing;
    EpsXpfFile old(fs);
    if (fs.Lstat(to, &existing) == 0 && existing.type == FileType::kRegular &&
        old.Open(newPath, "r", kExclusive) != 0) {
      return outcome;
    }
    if (fs.Rename(from, to) != 0) return outcome;  // atomic replacement
  } else {
    // A unique name is never overwritten; the entry waits for the next pass.
    if (EpsXpfFile::Rename(fs, newPath, fullPath) != 0) return outcome;
  }
  outcome.renamed = true;
  outcome.folderChanged = true;
  return outcome;
}

// UTF-8 length of one UTF-16 code unit sequence starting at `i`; `units`
// receives how many code units the character takes.
std::size_t Utf8Bytes(const std::u16string& text, std::size_t i, std::size_t& units) {
  const char16_t c = text[i];
  units = 1;
  if (c < 0x80) return 1;
  if (c < 0x800) return 2;
  if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
    units = 2;
    return 4;
  }
  return 3;
}

std::size_t Utf8Length(const std::u16string& text) {
  std::size_t bytes = 0;
  for (std::size_t i = 0, units = 0; i < text.size(); i += units) bytes += Utf8Bytes(text, i, units);
  return bytes;
}

// Cuts `name` to at most `maxBytes` UTF-8 bytes at a character boundary, and
// drops dots the cut leaves at its end (they would only double the dot of the
// extension). True when it was cut.
bool CutToBytes(std::u16string& name, std::size_t maxBytes) {
  std::size_t bytes = 0;
  std::size_t end = 0;
  for (std::size_t units = 0; end < name.size(); end += units) {
    const std::size_t more = Utf8Bytes(name, end, units);
    if (bytes + more > maxBytes) break;
    bytes += more;
  }
  if (end == name.size()) return false;
  name.resize(end);
  while (name.size() > 1 && name.back() == u'.') name.pop_back();
  return true;
}

// `name` with each byte that is not part of a well-formed UTF-8 character
// replaced by `escape` followed by its two upper-case hex digits.
std::string EscapeNonUtf8(std::string_view name, std::string_view escape) {
  std::string out;
  std::size_t i = 0;
  while (i < name.size()) {
    const unsigned char lead = static_cast<unsigned char>(name[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                               : lead >= 0xF0 && lead <= 0xF4                ? 4
                                                                             : 0;
    if (length != 0 && i + length <= name.size() && qv::platform::IsValidUtf8(name.substr(i, length))) {
      out.append(name.substr(i, length));
      i += length;
      continue;
    }
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02X", lead);
    out.append(escape);
    out.append(hex, 2);
    ++i;
  }
  return out;
}

// Renames the ".raw" entries of `folder` (ending in a separator) whose names
// are not UTF-8, as RenameRawFiles says.
void RenameNonUtf8Raw(FileSystem& fs, const std::u16string& folder, const RenameNoticeSink& notices) {
  const std::string nativeFolder = Narrow(folder);
  std::vector<qv::platform::FolderEntry> entries;
  if (fs.List(nativeFolder, &entries) != 0) return;
  const std::string rawExtension = Narrow(kRawExtension);
  bool changed = false;
  for (const qv::platform::FolderEntry& entry : entries) {
    const std::string_view name(entry.name);
    if (qv::platform::IsValidUtf8(name) || name.size() <= rawExtension.size() ||
        name.substr(name.size() - rawExtension.size()) != rawExtension) {
      continue;
    }
    FileInfo info;
    if (fs.Lstat(nativeFolder + entry.name, &info) != 0 || info.type != FileType::kRegular) continue;
    std::u16string stem =
        qv::platform::Utf8ToUtf16(EscapeNonUtf8(name.substr(0, name.size() - rawExtension.size()), "%"));
    CutToBytes(stem, kMaxNameBytes - rawExtension.size());
    const std::u16string newName = stem + kRawExtension;
    const int err = fs.RenameNoReplace(nativeFolder + entry.name, nativeFolder + Narrow(newName));
    changed = changed || err == 0;
    if (notices) {
      notices({RenameNotice::Kind::kNameNotUtf8, folder + qv::platform::Utf8ToUtf16(EscapeNonUtf8(name, "\\x")),
               err == 0 ? folder + newName : std::u16string()});
    }
  }
  if (changed) SyncFolder(fs, folder);
}

bool RenameMatching(FileSystem& fs, const std::u16string& directory, const RenameRule& rule,
                    std::size_t maxRlNameBytes, const RenameNoticeSink& notices, qv::platform::Clock& clock) {
  if (directory.empty()) return false;
  std::u16string folder = directory;
  if (folder.back() != kPathSeparator) folder += kPathSeparator;
  const std::u16string fromExtension = rule.fromExtension;
  const std::u16string toExtension = rule.toExtension;

  const std::u16string pattern = folder + u"*" + fromExtension;
  std::vector<FindData> listing;
  if (EpsXpfFile::FindFiles(fs, listing, pattern, Xpf::kFindMaskAll | Xpf::kAttributeReparsePoint |
                                                      Xpf::kAttributeDevice) != 0) {
    return false;
  }

  bool renamed = false;
  bool folderChanged = false;
  for (const FindData& data : listing) {
    // Only regular files: never a folder (nothing under it is ever listed by
    // a stage), a link, a device or a FIFO.
    if ((data.attrib & Xpf::kAttributeArchive) == 0) continue;
    // The listing ignores case; the extension must match exactly (a name
    // that is only the extension has an empty stem).
    if (!EndsWith(data.name, fromExtension)) continue;
    const std::u16string fullPath = folder + data.name;

    std::u16string stem = data.name.substr(0, data.name.size() - fromExtension.size());
    std::u16string inputPath;
    if (rule.stageInputExtension != nullptr) inputPath = folder + stem + rule.stageInputExtension;
    bool shortened = false;
    std::u16string newPath;
    if (rule.rawStep) {
      // Room for the time suffix and the new extension within the budget.
      const std::size_t reserved = kUniqueSuffixLength + Utf8Length(toExtension);
      shortened = CutToBytes(stem, maxRlNameBytes > reserved ? maxRlNameBytes - reserved : 1);
      newPath = folder + stem;
      MakeUniqueName(newPath, clock);
    } else {
      newPath = folder + stem;
    }
    newPath += toExtension;

    const EntryOutcome outcome =
        RenameEntry(fs, fullPath, newPath, rule, rule.stageInputExtension != nullptr ? &inputPath : nullptr);
    if (notices) {
      if (outcome.leftEmpty) notices({RenameNotice::Kind::kEmptyRawLeft, fullPath, {}});
      if (outcome.renamed && shortened) notices({RenameNotice::Kind::kNameShortened, fullPath, newPath});
    }
    renamed = renamed || outcome.renamed;
    folderChanged = folderChanged || outcome.folderChanged;
  }

  // The new names survive a power cut before the next stage acts on them.
  if (folderChanged) SyncFolder(fs, folder);
  return renamed;
}

}  // namespace

void MakeUniqueName(std::u16string& path, qv::platform::Clock& clock) {
  const std::uint64_t fileTime = clock.NowFileTime();
  char text[24];
  std::snprintf(text, sizeof text, "_%08x%08x", static_cast<unsigned>(fileTime >> 32),
                static_cast<unsigned>(fileTime & 0xFFFFFFFFu));
  const std::u16string suffix(text, text + 17);  // "_" and 16 digits
  const std::size_t separator = path.rfind(kPathSeparator);
  const std::size_t dot = separator == std::u16string::npos ? std::u16string::npos : path.find(u'.', separator);
  if (dot != std::u16string::npos) {
    path.insert(dot, suffix);
  } else {
    path += suffix;
  }
}

std::size_t MaxRlNameBytes(const std::u16string& errorExtension) {
  std::size_t extension = Utf8Length(errorExtension);
  if (extension < kReservedErrorExtensionBytes) extension = kReservedErrorExtensionBytes;
  if (extension > kMaxReservedErrorExtensionBytes) extension = kMaxReservedErrorExtensionBytes;
  // ".pfl." + ext and ".pfl.held" in place of ".rl" (see the name budget).
  const std::size_t growth = std::max<std::size_t>(6, 2 + extension);
  return kMaxNameBytes - growth;
}

LogTransformer::LogTransformer(std::vector<std::u16string> directories, std::u16string errorExtension,
                               RenameNoticeSink notices, const qv::platform::Env& env)
    : directories(std::move(directories)),
      maxRlNameBytes(MaxRlNameBytes(errorExtension)),
      notices(std::move(notices)),
      env(env) {}

namespace {

constexpr RenameRule kRawRule = {kRawExtension, kRlExtension, true, nullptr};
constexpr RenameRule kProcessFilteredRule = {kPflTmpExtension, kPflExtension, false, kRlExtension};
constexpr RenameRule kCompressedRule = {kClTmpExtension, kClExtension, false, kPflExtension};

bool ForEachDirectory(FileSystem& fs, const std::vector<std::u16string>& directories, const RenameRule& rule,
                      std::size_t maxRlNameBytes, const RenameNoticeSink& notices, qv::platform::Clock& clock) {
  bool renamed = false;
  for (const std::u16string& directory : directories) {
    renamed = RenameMatching(fs, directory, rule, maxRlNameBytes, notices, clock) || renamed;
  }
  return renamed;
}

}  // namespace

bool LogTransformer::RenameRawFiles() {
  for (const std::u16string& directory : directories) {
    if (directory.empty()) continue;
    RenameNonUtf8Raw(env.fileSystem(), directory.back() == kPathSeparator ? directory : directory + kPathSeparator,
                     notices);
  }
  return ForEachDirectory(env.fileSystem(), directories, kRawRule, maxRlNameBytes, notices, env.clock());
}

bool LogTransformer::RenameProcessFiltered() {
  return ForEachDirectory(env.fileSystem(), directories, kProcessFilteredRule, maxRlNameBytes, notices, env.clock());
}

bool LogTransformer::RenameCompressed() {
  return ForEachDirectory(env.fileSystem(), directories, kCompressedRule, maxRlNameBytes, notices, env.clock());
}

}  // namespace Quarvelon::Logs
