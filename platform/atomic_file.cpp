#include "platform/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <cstdio>
#include <mutex>

namespace qv::platform {

namespace {

std::mutex gFaultMutex;
AtomicWriteFault gFault;

int InjectedFault(AtomicWriteStep step) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  return gFault ? gFault(step) : 0;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A name no other writer picks: the target's name, the pid and random bits.
std::string TemporaryPathFor(const std::string& path) {
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bits)) ^ static_cast<uint64_t>(time(nullptr));
  }
  const std::string folder = FolderOf(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(bits));
  return (folder == "/" ? std::string() : folder) + "/." + base + suffix;
}

int WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<size_t>(n);
  }
  return 0;
}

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

int RemoveStaleTemporaries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return 0;
  int removed = 0;
  const time_t now = ::time(nullptr);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    const pid_t owner = TemporaryOwner(name);
    if (owner <= 0) continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    const bool ownerGone = ::kill(owner, 0) != 0 && errno == ESRCH;
    const bool old = now - st.st_mtime > 3600;
    if ((ownerGone || (old && owner != ::getpid())) && ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

int SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int rc = 0;
  if (::fsync(fd) != 0) rc = errno;
  ::close(fd);
  return rc;
}

int WriteFileAtomically(const std::string& path, std::string_view bytes, mode_t mode) {
  if (path.empty() || path.back() == '/') return EINVAL;
  const std::string temporary = TemporaryPathFor(path);

  int rc = InjectedFault(AtomicWriteStep::kCreate);
  if (rc != 0) return rc;
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;

  // From here on a failure removes the temporary and leaves `path` alone.
  auto fail = [&](int error, bool closeFd) {
    if (closeFd) ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  };
  // The umask must not narrow the mode asked for.
  if (::fchmod(fd, mode) != 0) return fail(errno, true);
  rc = InjectedFault(AtomicWriteStep::kWrite);
  if (rc == 0) rc = WriteAll(fd, bytes);
  if (rc != 0) return fail(rc, true);
  rc = InjectedFault(AtomicWriteStep::kSync);
  if (rc == 0 && ::fsync(fd) != 0) rc = errno;
  if (rc != 0) return fail(rc, true);
  if (::close(fd) != 0) return fail(errno, false);
  rc = InjectedFault(AtomicWriteStep::kRename);
  if (rc == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) rc = errno;
  if (rc != 0) return fail(rc, false);

  rc = InjectedFault(AtomicWriteStep::kSyncFolder);
  if (rc != 0) return rc;
  return SyncFolder(FolderOf(path));
}

int ReadWholeFile(const std::string& path, std::string* bytes, size_t maxBytes) {
  if (bytes == nullptr || path.empty()) return EINVAL;
  bytes->clear();
  // O_NONBLOCK: a FIFO planted under the name must not block the open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno;
  struct stat st {};
  int rc = 0;
  if (::fstat(fd, &st) != 0) {
    rc = errno;
  } else if (!S_ISREG(st.st_mode)) {
    rc = EINVAL;
  } else if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    rc = EFBIG;
  }
  if (rc == 0) {
    bytes->reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        rc = errno;
        break;
      }
      if (n == 0) break;
      // The file may have grown since fstat.
      if (bytes->size() + static_cast<size_t>(n) > maxBytes) {
        rc = EFBIG;
        break;
      }
      bytes->append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  if (rc != 0) bytes->clear();
  return rc;
}

void SetAtomicWriteFaultForTesting(AtomicWriteFault fault) {
  std::lock_guard<std::mutex> lock(gFaultMutex);
  gFault = std::move(fault);
}

}  // namespace qv::platform
