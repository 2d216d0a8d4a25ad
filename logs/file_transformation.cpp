#include "logs/file_transformation.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/file_system.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

using Xpf::EpsXpfFile;

namespace {

using qv::platform::FileInfo;
using qv::platform::FileSystem;
using qv::platform::FileType;

// Every open of the frame is exclusive: the lock decides which thread works
// on a file, and exclusive opens refuse links and non-regular files.
constexpr int kExclusive = EpsXpfFile::kShareDenyReadWrite;
constexpr std::size_t kCopyBlock = 4096;

std::string NativePath(const std::u16string& path) { return qv::platform::Utf16ToUtf8(path); }

// Deletes the file that `file` has open, by its path, only while the path
// still names that very file: another component may have put something else
// under the name since it was opened.
void UnlinkIfStillSame(FileSystem& fs, const EpsXpfFile& file) {
  qv::platform::File* open = file.GetFile();
  FileInfo info;
  if (open == nullptr || file.GetPath().empty() || open->Stat(&info) != 0) return;
  fs.UnlinkIfSame(NativePath(file.GetPath()), info.id);
}

// Deletes a file the frame itself created and still holds, then closes it.
void DiscardOpenFile(FileSystem& fs, EpsXpfFile& file) {
  UnlinkIfStillSame(fs, file);
  file.Close();
}

// Makes the name of a file just created, renamed or removed durable: the
// folder's fsync covers its entry.
int SyncParentFolder(FileSystem& fs, const std::u16string& filePath) {
  return fs.SyncFolder(qv::platform::FolderOfPath(NativePath(filePath)));
}

// Flushes `file` and its name to stable storage.
int SyncFileAndName(FileSystem& fs, EpsXpfFile& file) {
  const int err = file.Sync();
  return err != 0 ? err : SyncParentFolder(fs, file.GetPath());
}

// What tells a file that someone wrote to it: its size and its modification
// time to the nanosecond.
struct FileStamp {
  std::uint64_t size = 0;
  std::int64_t modifiedNs = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

bool TakeStamp(const EpsXpfFile& file, FileStamp& stamp) {
  FileInfo info;
  if (file.GetFile() == nullptr || file.GetFile()->Stat(&info) != 0) return false;
  stamp.size = info.size;
  stamp.modifiedNs = info.modifiedNs;
  return true;
}

bool IsErrnoCategory(const std::error_code& code) {
  return code.category() == std::generic_category() || code.category() == std::system_category();
}

}  // namespace

FileTransformation::FileTransformation(std::uint8_t doneMarker, const char16_t* errorExtension,
                                       const qv::platform::Env& env)
    : errorExtension(errorExtension != nullptr ? errorExtension : u""), doneMarker(doneMarker), env(env) {}

FileTransformation::~FileTransformation() = default;

bool FileTransformation::IsMachineFault(int errnoValue) {
  switch (errnoValue) {
    case ENOSPC:
    case EDQUOT:
    case EIO:
    case EFBIG:
    case EROFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

void FileTransformation::MarkAndRemove(EpsXpfFile& file, std::uint8_t marker) const {
  if (!file.IsOpen()) return;
  if (file.Seek(0, SEEK_SET) == 0) {
    std::size_t written = 0;
    file.Write(&marker, 1, written);
    file.Flush();
  }
  // Deleted while still locked, so that no other opener sees it between the
  // mark and the delete; the marker covers a delete that fails or a crash.
  UnlinkIfStillSame(env.fileSystem(), file);
  file.Close();
}

bool FileTransformation::SaveErrorCopy(EpsXpfFile& input, const std::u16string& extension,
                                       std::uint8_t marker) const {
  FileSystem& fs = env.fileSystem();
  if (extension.empty() || !input.IsOpen()) return false;
  const std::u16string copyPath = input.GetPath() + u"." + extension;
  if (input.Seek(0, SEEK_SET) != 0) return false;
  // Exclusive: no truncation before the lock, never through a planted link.
  EpsXpfFile copy(fs);
  if (copy.Open(copyPath, "w", kExclusive) != 0) return false;

  bool complete = true;
  char buffer[kCopyBlock];
  for (;;) {
    std::size_t got = 0;
    if (input.Read(buffer, sizeof buffer, got) != 0) {
      complete = false;
      break;
    }
    if (got == 0) break;
    std::size_t put = 0;
    if (copy.Write(buffer, got, put) != 0 || put != got) {
      complete = false;
      break;
    }
  }
  // The copy must be on stable storage before its input is marked.
  if (complete && (input.HasError() || SyncFileAndName(fs, copy) != 0)) complete = false;
  if (!complete) {
    DiscardOpenFile(fs, copy);
    return false;
  }
  copy.Close();
  MarkAndRemove(input, marker);
  return true;
}

int FileTransformation::SetAside(const std::u16string& inputPath, std::u16string& newPath) const {
  newPath = inputPath + u"." + (errorExtension.empty() ? std::u16string(kHeldExtension) : errorExtension);
  FileSystem& fs = env.fileSystem();
  EpsXpfFile input(fs);
  if (const int err = input.Open(inputPath, "r", kExclusive); err != 0) return err;
  if (!fs.StillNamedBy(*input.GetFile(), NativePath(inputPath))) return ENOENT;
  if (const int err = EpsXpfFile::Rename(fs, newPath, inputPath); err != 0) return err;
  SyncParentFolder(fs, newPath);
  return 0;
}

std::vector<std::u16string> FileTransformation::PruneErrorCopies(FileSystem& fs, const std::u16string& folder,
                                                               const std::vector<std::u16string>& extensions,
                                                               std::uint64_t capBytes) {
  struct Copy {
    std::int64_t modifiedNs;
    std::uint64_t bytes;
    std::string name;
  };
  std::vector<Copy> copies;
  std::uint64_t total = 0;
  const std::string native = NativePath(folder);
  std::vector<qv::platform::FolderEntry> entries;
  if (fs.List(native, &entries) != 0) return {};
  std::vector<std::string> suffixes;
  for (const std::u16string& extension : extensions) {
    if (!extension.empty()) suffixes.push_back("." + NativePath(extension));
  }
  const std::string prefix = native.empty() || native.back() == '/' ? native : native + "/";
  for (const qv::platform::FolderEntry& entry : entries) {
    const std::string_view name(entry.name);
    bool matches = false;
    for (const std::string& suffix : suffixes) {
      matches = matches || (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix);
    }
    FileInfo info;
    if (!matches || fs.Lstat(prefix + entry.name, &info) != 0 || info.type != FileType::kRegular) continue;
    copies.push_back({info.modifiedNs, info.allocatedBytes, entry.name});
    total += info.allocatedBytes;
  }
  if (total <= capBytes) return {};
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) { return a.modifiedNs < b.modifiedNs; });
  std::vector<std::u16string> removed;
  for (const Copy& copy : copies) {
    if (total <= capBytes) break;
    if (fs.Unlink(prefix + copy.name) != 0) continue;
    total -= copy.bytes;
    removed.push_back(qv::platform::Utf8ToUtf16(prefix + copy.name));
  }
  if (!removed.empty()) SyncParentFolder(fs, removed.front());
  return removed;
}

bool FileTransformation::RemoveIfEmpty(FileSystem& fs, const std::u16string& path) {
  EpsXpfFile file(fs);
  if (file.Open(path, "r", kExclusive) != 0) return false;
  FileInfo info;
  const std::string native = NativePath(path);
  if (file.GetFile()->Stat(&info) != 0 || info.size != 0 || !fs.StillNamedBy(*file.GetFile(), native)) return false;
  const bool removed = fs.UnlinkIfSame(native, info.id) == 0;
  if (removed) SyncParentFolder(fs, path);
  return removed;
}

TransformResult FileTransformation::TransformFile(const char16_t* inputPath, const char16_t* outputPath) {
  lastOutputError = 0;
  reportedOutputError = 0;
  inputChanged = false;
  inputTooLarge = false;
  setAsidePath.clear();
  if (inputPath == nullptr || outputPath == nullptr) return kTransformMissingPath;

  FileSystem& fs = env.fileSystem();
  EpsXpfFile input(fs);
  if (input.Open(inputPath, "r+", kExclusive) != 0) return kTransformCannotOpenInput;
  // Noted before the first byte is read: whatever is written from here on
  // was not seen whole.
  FileStamp opened;
  if (!TakeStamp(input, opened)) return kTransformCannotOpenInput;
  if (opened.size >= MaxInputSize()) {
    // Renamed, not copied: its size may be a hole of a sparse file. The lock
    // is given up for SetAside to take it again; whoever gets the input in
    // between meets the same limit.
    input.Close();
    inputTooLarge = true;
    std::u16string newPath;
    if (SetAside(inputPath, newPath) == 0) setAsidePath = newPath;
    return kTransformFailed;
  }

  std::uint8_t first = 0;
  std::size_t got = 0;
  if (input.Seek(0, SEEK_SET) != 0 || input.Read(&first, 1, got) != 0 || got != 1) {
    SaveErrorCopy(input, errorExtension, doneMarker);
    return kTransformCannotReadInput;
  }
  if (first == doneMarker) {
    MarkAndRemove(input, doneMarker);
    return kTransformAlreadyDone;
  }

  EpsXpfFile output(fs);
  if (output.Open(outputPath, "w+", kExclusive) != 0) return kTransformCannotCreateOutput;

  if (input.Seek(0, SEEK_SET) != 0) {
    // An empty output is never left behind: it would pass for a finished one.
    DiscardOpenFile(fs, output);
    SaveErrorCopy(input, errorExtension, doneMarker);
    return kTransformFailed;
  }

  bool complete = false;
  int outputFault = 0;
  try {
    complete = Transform(input, output);
  } catch (const OutputWriteError& e) {
    outputFault = e.code().value() != 0 ? e.code().value() : EIO;
  } catch (const std::system_error& e) {
    if (IsErrnoCategory(e.code()) && IsMachineFault(e.code().value())) outputFault = e.code().value();
  } catch (const std::bad_alloc&) {
    outputFault = ENOMEM;
  } catch (...) {
  }
  if (!complete && outputFault == 0) outputFault = reportedOutputError;
  if (complete && outputFault == 0) {
    // The output (data and name) reaches stable storage before the input goes.
    const int err = SyncFileAndName(fs, output);
    if (err != 0) outputFault = err;
  }

  // Checked after the output is on disk, as late as possible before the
  // input is marked, and whatever Transform answered: a half-written input
  // that failed to parse is not the input's fault either.
  FileStamp now;
  if (!TakeStamp(input, now) || !(opened == now)) {
    DiscardOpenFile(fs, output);
    input.Close();
    inputChanged = true;
    return kTransformCannotOpenInput;
  }

  if (outputFault != 0) {
    // The machine's fault, not the input's: drop the partial output, keep the
    // input as it is for a later pass.
    DiscardOpenFile(fs, output);
    input.Close();
    lastOutputError = outputFault;
    return kTransformOutputFault;
  }
  if (complete) {
    MarkAndRemove(input, doneMarker);
    output.Close();
    return kTransformSucceeded;
  }
  MarkAndRemove(output, doneMarker);
  SaveErrorCopy(input, errorExtension, doneMarker);
  return kTransformFailed;
}

}  // namespace Quarvelon::Logs
