#include "logs/log_transformer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "platform/clock.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

using Xpf::EpsXpfFile;
using Xpf::FindData;

namespace {

constexpr int kExclusive = EpsXpfFile::kShareDenyReadWrite;

std::string Narrow(const std::u16string& path) { return qv::platform::Utf16ToUtf8(path); }

bool EndsWith(const std::u16string& text, const std::u16string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// True while `path` still names the file that `file` holds open (and locked).
bool StillNames(const EpsXpfFile& file, const std::string& path) {
  struct stat opened{};
  struct stat named{};
  if (file.GetStream() == nullptr) return false;
  if (fstat(fileno(file.GetStream()), &opened) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

void SyncFolder(const std::u16string& folder) {
  const int fd = open(Narrow(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  fsync(fd);
  close(fd);
}

// What the input of a temporary output says about that output.
enum class StageState {
  kComplete,    // input gone or marked: the output was finished (and fsynced)
  kIncomplete,  // input there, unmarked, nobody working on it: a crash cut the stage short
  kBusy,        // input locked (a stage is working), unreadable, or not a plain file
};

// Looks at the input under the same exclusive lock the stages take, so that
// the answer cannot change while a stage starts on it.
StageState InspectStageInput(const std::u16string& inputPath) {
  EpsXpfFile input;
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
};

// Renames one regular file that matched, under its own lock (a producer or a
// stage that still holds it is never disturbed).
EntryOutcome RenameEntry(const std::u16string& fullPath, const std::u16string& newPath, bool replace,
                         const std::u16string* stageInputPath) {
  EntryOutcome outcome;
  EpsXpfFile entry;
  if (entry.Open(fullPath, "r", kExclusive) != 0) return outcome;  // locked, gone, link, not regular
  const std::string from = Narrow(fullPath);

  if (stageInputPath != nullptr) {
    switch (InspectStageInput(*stageInputPath)) {
      case StageState::kBusy:
        return outcome;
      case StageState::kIncomplete:
        // Discarded so that the input is transformed again; never given a
        // final name.
        if (StillNames(entry, from) && unlink(from.c_str()) == 0) outcome.folderChanged = true;
        return outcome;
      case StageState::kComplete:
        break;
    }
  }

  const std::string to = Narrow(newPath);
  if (!StillNames(entry, from)) return outcome;
  if (replace) {
    // An older file of the final name is replaced, but not while someone
    // holds it open for exclusive use (a stage working on it).
    struct stat existing{};
    EpsXpfFile old;
    if (lstat(to.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
        old.Open(newPath, "r", kExclusive) != 0) {
      return outcome;
    }
    if (std::rename(from.c_str(), to.c_str()) != 0) return outcome;  // atomic replacement
  } else {
    // A unique name is never overwritten; the entry waits for the next pass.
    if (EpsXpfFile::Rename(newPath, fullPath) != 0) return outcome;
  }
  outcome.renamed = true;
  outcome.folderChanged = true;
  return outcome;
}

}  // namespace

void MakeUniqueName(std::u16string& path) {
  const std::uint64_t fileTime = qv::platform::DefaultClock().NowFileTime();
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

bool RenameMatching(const std::u16string& directory, const std::u16string& fromExtension,
                    const std::u16string& toExtension, NameStep step, const char16_t* stageInputExtension) {
  if (directory.empty()) return false;
  std::u16string folder = directory;
  if (folder.back() != kPathSeparator) folder += kPathSeparator;

  const std::u16string pattern = folder + u"*" + fromExtension;
  FindData data;
  const Xpf::FindHandle search = EpsXpfFile::FindFirst(pattern.c_str(), &data);
  if (search == Xpf::kInvalidFindHandle) return false;

  bool renamed = false;
  bool folderChanged = false;
  do {
    const std::u16string fullPath = folder + data.name;
    if ((data.attrib & Xpf::kAttributeDirectory) != 0) {
      // Symbolic links are never listed as folders, so nothing outside is entered.
      if (data.name != u"." && data.name != u"..") {
        renamed = RenameMatching(fullPath, fromExtension, toExtension, step, stageInputExtension) || renamed;
      }
      continue;
    }
    if ((data.attrib & Xpf::kAttributeArchive) == 0) continue;  // links, devices, FIFOs
    // The listing ignores case; the extension must match exactly.
    if (fullPath.size() <= fromExtension.size() || !EndsWith(fullPath, fromExtension)) continue;

    std::u16string newPath = fullPath.substr(0, fullPath.size() - fromExtension.size());
    std::u16string inputPath;
    if (stageInputExtension != nullptr) inputPath = newPath + stageInputExtension;
    if (step != nullptr) step(newPath);
    newPath += toExtension;

    const EntryOutcome outcome = RenameEntry(fullPath, newPath, step == nullptr,
                                             stageInputExtension != nullptr ? &inputPath : nullptr);
    renamed = renamed || outcome.renamed;
    folderChanged = folderChanged || outcome.folderChanged;
  } while (EpsXpfFile::FindNext(search, &data) == 0);
  EpsXpfFile::FindClose(search);

  // The new names survive a power cut before the next stage acts on them.
  if (folderChanged) SyncFolder(folder);
  return renamed;
}

LogTransformer::LogTransformer(std::vector<std::u16string> directories) : directories(std::move(directories)) {}

namespace {

bool ForEachDirectory(const std::vector<std::u16string>& directories, const char16_t* from, const char16_t* to,
                      NameStep step, const char16_t* stageInput) {
  bool renamed = false;
  for (const std::u16string& directory : directories) {
    renamed = RenameMatching(directory, from, to, step, stageInput) || renamed;
  }
  return renamed;
}

}  // namespace

bool LogTransformer::RenameRawFiles() {
  return ForEachDirectory(directories, kRawExtension, kRlExtension, &MakeUniqueName, nullptr);
}

bool LogTransformer::RenameProcessFiltered() {
  return ForEachDirectory(directories, kPflTmpExtension, kPflExtension, nullptr, kRlExtension);
}

bool LogTransformer::RenameCompressed() {
  return ForEachDirectory(directories, kClTmpExtension, kClExtension, nullptr, kPflExtension);
}

}  // namespace Quarvelon::Logs
