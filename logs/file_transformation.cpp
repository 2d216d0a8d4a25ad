#include "logs/file_transformation.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>

#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

using Xpf::EpsXpfFile;

namespace {

// Every open of the frame is exclusive: the lock decides which thread works
// on a file, and exclusive opens refuse links and non-regular files.
constexpr int kExclusive = EpsXpfFile::kShareDenyReadWrite;
constexpr std::size_t kCopyBlock = 4096;

// True while the path of `file` still names the very file held open (and
// locked): another component may have put something else under the name
// since it was opened.
bool StillNamed(const EpsXpfFile& file) {
  std::FILE* stream = file.GetStream();
  if (stream == nullptr || file.GetPath().empty()) return false;
  const std::string path = qv::platform::Utf16ToUtf8(file.GetPath());
  struct stat opened{};
  struct stat named{};
  if (fstat(fileno(stream), &opened) != 0 || lstat(path.c_str(), &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Deletes the file that `file` has open, by its path, only while StillNamed.
void UnlinkIfStillSame(const EpsXpfFile& file) {
  if (StillNamed(file)) unlink(qv::platform::Utf16ToUtf8(file.GetPath()).c_str());
}

// Deletes a file the frame itself created and still holds, then closes it.
void DiscardOpenFile(EpsXpfFile& file) {
  UnlinkIfStillSame(file);
  file.Close();
}

// Makes the name of a file just created durable: fsync of the file covers
// its data, the folder's fsync its entry. 0 or an errno value; file systems
// that cannot sync a folder (EINVAL) count as done.
int SyncParentFolder(const std::u16string& filePath) {
  std::string folder = qv::platform::Utf16ToUtf8(filePath);
  const std::size_t slash = folder.rfind('/');
  folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : folder.substr(0, slash));
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int result = fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  close(fd);
  return result;
}

// Flushes `file` and its name to stable storage.
int SyncFileAndName(EpsXpfFile& file) {
  const int err = file.Sync();
  return err != 0 ? err : SyncParentFolder(file.GetPath());
}

// What tells a file that someone wrote to it: its size and its modification
// time to the nanosecond.
struct FileStamp {
  off_t size = 0;
  timespec modified{};
};

bool TakeStamp(const EpsXpfFile& file, FileStamp& stamp) {
  struct stat st{};
  if (file.GetStream() == nullptr || fstat(fileno(file.GetStream()), &st) != 0) return false;
  stamp.size = st.st_size;
  stamp.modified = st.st_mtim;
  return true;
}

bool SameStamp(const FileStamp& a, const FileStamp& b) {
  return a.size == b.size && a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec;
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

void FileTransformation::MarkAndRemove(EpsXpfFile& file, std::uint8_t marker) {
  if (!file.IsOpen()) return;
  if (file.Seek(0, SEEK_SET) == 0) {
    std::size_t written = 0;
    file.Write(&marker, 1, written);
    file.Flush();
  }
  // Deleted while still locked, so that no other opener sees it between the
  // mark and the delete; the marker covers a delete that fails or a crash.
  UnlinkIfStillSame(file);
  file.Close();
}

bool FileTransformation::SaveErrorCopy(EpsXpfFile& input, const std::u16string& extension,
                                       std::uint8_t marker) {
  if (extension.empty() || !input.IsOpen()) return false;
  const std::u16string copyPath = input.GetPath() + u"." + extension;
  if (input.Seek(0, SEEK_SET) != 0) return false;
  // Exclusive: no truncation before the lock, never through a planted link.
  EpsXpfFile copy;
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
  if (complete && (input.HasError() || SyncFileAndName(copy) != 0)) complete = false;
  if (!complete) {
    DiscardOpenFile(copy);
    return false;
  }
  copy.Close();
  MarkAndRemove(input, marker);
  return true;
}

int FileTransformation::SetAside(const std::u16string& inputPath, std::u16string& newPath) const {
  newPath = inputPath + u"." + (errorExtension.empty() ? std::u16string(kHeldExtension) : errorExtension);
  EpsXpfFile input;
  if (const int err = input.Open(inputPath, "r", kExclusive); err != 0) return err;
  if (!StillNamed(input)) return ENOENT;
  if (const int err = EpsXpfFile::Rename(newPath, inputPath); err != 0) return err;
  SyncParentFolder(newPath);
  return 0;
}

std::vector<std::u16string> FileTransformation::PruneErrorCopies(const std::u16string& folder,
                                                               const std::vector<std::u16string>& extensions,
                                                               std::uint64_t capBytes) {
  struct Copy {
    timespec modified;
    std::uint64_t bytes;
    std::string name;
  };
  std::vector<Copy> copies;
  std::uint64_t total = 0;
  const std::string native = qv::platform::Utf16ToUtf8(folder);
  DIR* dir = opendir(native.c_str());
  if (dir == nullptr) return {};
  std::vector<std::string> suffixes;
  for (const std::u16string& extension : extensions) {
    if (!extension.empty()) suffixes.push_back("." + qv::platform::Utf16ToUtf8(extension));
  }
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name(entry->d_name);
    bool matches = false;
    for (const std::string& suffix : suffixes) {
      matches = matches || (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix);
    }
    struct stat st{};
    if (!matches || fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    const std::uint64_t bytes = static_cast<std::uint64_t>(st.st_blocks) * 512;
    copies.push_back({st.st_mtim, bytes, std::string(name)});
    total += bytes;
  }
  closedir(dir);
  if (total <= capBytes) return {};
  std::sort(copies.begin(), copies.end(), [](const Copy& a, const Copy& b) {
    return a.modified.tv_sec != b.modified.tv_sec ? a.modified.tv_sec < b.modified.tv_sec
                                                  : a.modified.tv_nsec < b.modified.tv_nsec;
  });
  std::vector<std::u16string> removed;
  const std::string prefix = native.empty() || native.back() == '/' ? native : native + "/";
  for (const Copy& copy : copies) {
    if (total <= capBytes) break;
    if (unlink((prefix + copy.name).c_str()) != 0) continue;
    total -= copy.bytes;
    removed.push_back(qv::platform::Utf8ToUtf16(prefix + copy.name));
  }
  if (!removed.empty()) SyncParentFolder(qv::platform::Utf8ToUtf16(prefix + "x"));
  return removed;
}

bool FileTransformation::RemoveIfEmpty(const std::u16string& path) {
  EpsXpfFile file;
  if (file.Open(path, "r", kExclusive) != 0) return false;
  struct stat st{};
  if (fstat(fileno(file.GetStream()), &st) != 0 || st.st_size != 0 || !StillNamed(file)) return false;
  const bool removed = unlink(qv::platform::Utf16ToUtf8(path).c_str()) == 0;
  if (removed) SyncParentFolder(path);
  return removed;
}

TransformResult FileTransformation::TransformFile(const char16_t* inputPath, const char16_t* outputPath) {
  lastOutputError = 0;
  reportedOutputError = 0;
  inputChanged = false;
  inputTooLarge = false;
  setAsidePath.clear();
  if (inputPath == nullptr || outputPath == nullptr) return kTransformMissingPath;

  EpsXpfFile input;
  if (input.Open(inputPath, "r+", kExclusive) != 0) return kTransformCannotOpenInput;
  // Noted before the first byte is read: whatever is written from here on
  // was not seen whole.
  FileStamp opened;
  if (!TakeStamp(input, opened)) return kTransformCannotOpenInput;
  if (static_cast<std::uint64_t>(opened.size) >= MaxInputSize()) {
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

  EpsXpfFile output;
  if (output.Open(outputPath, "w+", kExclusive) != 0) return kTransformCannotCreateOutput;

  if (input.Seek(0, SEEK_SET) != 0) {
    // An empty output is never left behind: it would pass for a finished one.
    DiscardOpenFile(output);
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
    const int err = SyncFileAndName(output);
    if (err != 0) outputFault = err;
  }

  // Checked after the output is on disk, as late as possible before the
  // input is marked, and whatever Transform answered: a half-written input
  // that failed to parse is not the input's fault either.
  FileStamp now;
  if (!TakeStamp(input, now) || !SameStamp(opened, now)) {
    DiscardOpenFile(output);
    input.Close();
    inputChanged = true;
    return kTransformCannotOpenInput;
  }

  if (outputFault != 0) {
    // The machine's fault, not the input's: drop the partial output, keep the
    // input as it is for a later pass.
    DiscardOpenFile(output);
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
