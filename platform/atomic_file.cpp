#include "platform/atomic_file.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <memory>
#include <vector>

#include "platform/file_system.h"

namespace qv::platform {

namespace {

// Parses ".NAME.tmp.<pid>.<16 hex>"; the pid, or 0 when `name` is not one.
pid_t TemporaryOwner(const std::string& name) {
  if (name.size() < 2 || name[0] != '.') return 0;
  const size_t hexAt = name.size() - 16;
  if (name.size() < 24 || name[hexAt - 1] != '.') return 0;
  for (size_t i = hexAt; i < name.size(); ++i) {
    if (!std::isxdigit(static_cast<unsigned char>(name[i])) || std::isupper(static_cast<unsigned char>(name[i]))) {
      return 0;
    }
  }
  const size_t pidEnd = hexAt - 1;
  size_t pidAt = pidEnd;
  while (pidAt > 0 && std::isdigit(static_cast<unsigned char>(name[pidAt - 1]))) --pidAt;
  if (pidAt == pidEnd || pidEnd - pidAt > 9) return 0;
  static constexpr char kTag[] = ".tmp.";
  if (pidAt < sizeof kTag || name.compare(pidAt - (sizeof kTag - 1), sizeof kTag - 1, kTag) != 0) return 0;
  if (pidAt - (sizeof kTag - 1) < 2) return 0;  // ".", a name of at least one byte, then the tag
  return static_cast<pid_t>(std::stol(name.substr(pidAt, pidEnd - pidAt)));
}

}  // namespace

int RemoveStaleTemporaries(FileSystem& fs, const std::string& folder) {
  std::vector<FolderEntry> entries;
  if (fs.List(folder, &entries) != 0) return 0;
  int removed = 0;
  const time_t now = ::time(nullptr);
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  for (const FolderEntry& entry : entries) {
    const pid_t owner = TemporaryOwner(entry.name);
    if (owner <= 0) continue;
    const std::string path = prefix + entry.name;
    FileInfo info;
    if (fs.Lstat(path, &info) != 0 || info.type != FileType::kRegular) continue;
    const bool ownerGone = ::kill(owner, 0) != 0 && errno == ESRCH;
    const bool old = now - static_cast<time_t>(info.modifiedNs / 1000000000) > 3600;
    if ((ownerGone || (old && owner != ::getpid())) && fs.Unlink(path) == 0) ++removed;
  }
  return removed;
}

int ReadWholeFile(FileSystem& fs, const std::string& path, std::string* bytes, size_t maxBytes) {
  if (bytes == nullptr || path.empty()) return EINVAL;
  bytes->clear();
  // The open refuses a symbolic link (ELOOP) and anything but a regular file
  // (EINVAL) without blocking on a FIFO planted under the name.
  std::unique_ptr<File> file;
  int rc = fs.Open(path, OpenMode::kRead, 0, &file);
  if (rc != 0) return rc;
  FileInfo info;
  rc = file->Stat(&info);
  if (rc == 0 && info.size > maxBytes) rc = EFBIG;
  if (rc == 0) {
    bytes->reserve(static_cast<size_t>(info.size));
    char buffer[65536];
    for (;;) {
      size_t n = 0;
      rc = file->Read(buffer, sizeof buffer, &n);
      if (rc != 0 || n == 0) break;
      // The file may have grown since the stat.
      if (bytes->size() + n > maxBytes) {
        rc = EFBIG;
        break;
      }
      bytes->append(buffer, n);
    }
  }
  if (rc != 0) bytes->clear();
  return rc;
}

}  // namespace qv::platform
