/*
 * Implements the file system interface with POSIX calls. PosixFile wraps one descriptor and turns
 * each call's -1 and errno into an errno result, restarting on EINTR. PosixFileSystem opens
 * without following a final link and refuses anything that is not a regular file; one instance is
 * built on first use and kept for the process. ReplaceFileAtomically ties these together: it picks
 * a hidden, unique temporary name beside the target, creates it exclusively, lets the caller write
 * it, syncs and closes it, renames it into place, and then syncs the folder.
 */
#include "platform/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <thread>

#include "platform/clock.h"
#include "platform/process_lifetime.h"

namespace qv::platform {

namespace {

FileType TypeOfMode(mode_t mode) {
  if (S_ISREG(mode)) return FileType::kRegular;
  if (S_ISDIR(mode)) return FileType::kDirectory;
  if (S_ISLNK(mode)) return FileType::kSymlink;
  return FileType::kOther;
}

// Copies a stat result into FileInfo. Each nanosecond time is seconds times 10^9 plus the
// nanosecond part, so 5 s and 250 ns give 5000000250. allocatedBytes always counts 512-byte units,
// whatever block size the file system uses.
void FillInfo(const struct stat& st, FileInfo* info) {
  info->type = TypeOfMode(st.st_mode);
  info->id = FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
  info->size = static_cast<uint64_t>(st.st_size);
  info->allocatedBytes = static_cast<uint64_t>(st.st_blocks) * 512u;
  info->links = static_cast<uint64_t>(st.st_nlink);
  // Keeps only the permission, setuid, setgid and sticky bits (07777); the file-type bits go into
  // `type` instead.
  info->mode = static_cast<uint32_t>(st.st_mode & 07777);
  info->modifiedFileTime = FileTimeFromTimespec(st.st_mtim);
  info->modifiedNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  info->changedNs = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
  info->accessedNs = static_cast<int64_t>(st.st_atim.tv_sec) * 1000000000 + st.st_atim.tv_nsec;
}

class PosixFile : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  // Makes a single read call. A short count is returned as it is and not continued, and only EINTR
  // restarts the call.
  int Read(void* data, size_t size, size_t* done) override {
    *done = 0;
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) {
        *done = static_cast<size_t>(n);
        return 0;
      }
      if (errno != EINTR) return errno;
    }
  }

  int Write(const void* data, size_t size) override {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      // A write that returns zero with bytes still left would loop forever, so it ends the loop as
      // EIO.
      if (n == 0) return EIO;
      p += n;
      size -= static_cast<size_t>(n);
    }
    return 0;
  }

  int Seek(uint64_t offset) override {
    return ::lseek(fd_, static_cast<off_t>(offset), SEEK_SET) < 0 ? errno : 0;
  }
  int Truncate(uint64_t size) override { return ::ftruncate(fd_, static_cast<off_t>(size)) != 0 ? errno : 0; }
  int Sync() override { return ::fsync(fd_) != 0 ? errno : 0; }
  int Stat(FileInfo* info) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return errno;
    FillInfo(st, info);
    return 0;
  }
  // LOCK_NB turns a lock that is already held into EWOULDBLOCK, which is the value File::Lock's
  // polling loop waits on.
  int TryLock(LockKind kind) override {
    const int op = (kind == LockKind::kShared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  // Replaces the polling base version: flock without LOCK_NB sleeps in the kernel until the lock
  // is free, and an EINTR from a signal restarts the wait.
  int Lock(LockKind kind) override {
    const int op = kind == LockKind::kShared ? LOCK_SH : LOCK_EX;
    while (::flock(fd_, op) != 0) {
      if (errno != EINTR) return errno;
    }
    return 0;
  }
  int Unlock() override { return ::flock(fd_, LOCK_UN) != 0 ? errno : 0; }
  const std::string& path() const override { return path_; }

 private:
  int fd_;
  std::string path_;
};

class PosixFileSystem final : public FileSystem {
 public:
  // *file is reset first, so every failure leaves it empty. An empty path gives ENOENT without any
  // system call.
  int Open(const std::string& path, OpenMode mode, mode_t permissions, std::unique_ptr<File>* file) override {
    file->reset();
    if (path.empty()) return ENOENT;
    // O_NOFOLLOW makes a final symbolic link fail with ELOOP, and O_CLOEXEC keeps the descriptor
    // out of child processes.
    int flags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    switch (mode) {
      case OpenMode::kRead: flags |= O_RDONLY; break;
      case OpenMode::kReadWrite: flags |= O_RDWR; break;
      case OpenMode::kCreateExclusive: flags |= O_RDWR | O_CREAT | O_EXCL; break;
      case OpenMode::kCreateOrOpen: flags |= O_RDWR | O_CREAT; break;
    }
    // O_NONBLOCK keeps a FIFO from blocking the open; such a file is then
    // refused, and regular files do not care about the flag.
    const int fd = ::open(path.c_str(), flags, permissions);
    if (fd < 0) return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int rc = errno;
      ::close(fd);
      return rc;
    }
    // Anything that is not a regular file (a FIFO, a device, a folder) is closed here and reported
    // as EINVAL.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return EINVAL;
    }
    // A created file gets exactly the permissions asked for: the umask must
    // not narrow those of a state file.
    if (mode == OpenMode::kCreateExclusive && ::fchmod(fd, permissions) != 0) {
      // O_EXCL means this call created the file, so unlinking it after a failed fchmod undoes the
      // whole open.
      const int rc = errno;
      ::close(fd);
      ::unlink(path.c_str());
      return rc;
    }
    // Clears O_NONBLOCK again so that later reads and writes block normally. If F_GETFL fails, the
    // flag stays set.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    *file = std::make_unique<PosixFile>(fd, path);
    return 0;
  }

  int Lstat(const std::string& path, FileInfo* info) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    FillInfo(st, info);
    return 0;
  }

  // Entries gathered before a readdir error are kept, and that error is returned.
  int List(const std::string& folder, std::vector<FolderEntry>* entries) override {
    entries->clear();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return errno;
    int rc = 0;
    for (;;) {
      // errno is cleared before each readdir because a null return means either the end (errno
      // still 0, so the result is 0) or an error.
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        rc = errno;
        break;
      }
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      FolderEntry item;
      item.name.assign(name);
      // DT_UNKNOWN and special files both map to kOther, which tells callers to Lstat the entry.
      switch (entry->d_type) {
        case DT_REG: item.type = FileType::kRegular; break;
        case DT_DIR: item.type = FileType::kDirectory; break;
        case DT_LNK: item.type = FileType::kSymlink; break;
        case DT_UNKNOWN: item.type = FileType::kOther; break;
        default: item.type = FileType::kOther; break;
      }
      entries->push_back(std::move(item));
    }
    ::closedir(dir);
    return rc;
  }

  int CreateFolder(const std::string& path, mode_t permissions) override {
    return ::mkdir(path.c_str(), permissions) != 0 ? errno : 0;
  }

  int Rename(const std::string& from, const std::string& to) override {
    return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
  }

  int RenameNoReplace(const std::string& from, const std::string& to) override {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // EINVAL or ENOSYS means the flag or the call is not supported. Every other error, EEXIST
    // included, is final.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without RENAME_NOREPLACE: check, then rename (a file
    // that appears between the two steps is replaced).
    struct stat existing {};
    if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
    if (errno != ENOENT) return errno;
    return ::rename(from.c_str(), to.c_str()) != 0 ? errno : 0;
  }

  // Compares the device and inode from lstat, so a symbolic link at `path` is compared as the link
  // itself. The check and the unlink are two separate steps.
  int UnlinkIfSame(const std::string& path, const FileId& id) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno;
    if (FileId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} != id) return ESTALE;
    return ::unlink(path.c_str()) != 0 ? errno : 0;
  }

  int Unlink(const std::string& path) override { return ::unlink(path.c_str()) != 0 ? errno : 0; }

  // O_DIRECTORY makes the open fail for a path that is not a folder. The descriptor is closed
  // whatever fsync returns.
  int SyncFolder(const std::string& folder) override {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int rc = 0;
    if (::fsync(fd) != 0 && errno != EINVAL) rc = errno;
    ::close(fd);
    return rc;
  }
};

// A name no other writer picks: the target's name, the pid and random bits.
std::string TemporaryPathFor(const std::string& path) {
  // If getrandom does not deliver all 8 bytes, the stack address of `bits` XORed with the current
  // second is used instead.
  uint64_t bits = 0;
  if (getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits)) {
    bits = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&bits)) ^ static_cast<uint64_t>(time(nullptr));
  }
  const std::string folder = FolderOfPath(path);
  const size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, ".tmp.%d.%016llx", static_cast<int>(getpid()),
                static_cast<unsigned long long>(bits));
  // For "/etc/q/registry", pid 42 and bits 0x1f, the result is
  // "/etc/q/.registry.tmp.42.000000000000001f". For a file in the root the folder becomes empty,
  // so the result starts "/." rather than "//.".
  return (folder == "/" ? std::string() : folder) + "/." + base + suffix;
}

}  // namespace

// Polls TryLock once a millisecond until it returns something other than EWOULDBLOCK. Success and
// every other error end the loop.
int File::Lock(LockKind kind) {
  for (;;) {
    const int rc = TryLock(kind);
    if (rc != EWOULDBLOCK) return rc;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// A failed fstat or lstat counts as "not named". The links == 1 test catches a hard link made
// since the open, which would otherwise still match by inode.
bool FileSystem::StillNamedBy(File& file, const std::string& path) {
  FileInfo opened;
  FileInfo named;
  if (file.Stat(&opened) != 0 || Lstat(path, &named) != 0) return false;
  return named.type == FileType::kRegular && named.id == opened.id && named.links == 1;
}

FileSystem& PosixFileSystem() {
  // Built on first call in a function-local static and never deleted. The word `class` picks the
  // type, because this function has the same name.
  static auto* fs = BuildForProcessLifetime([] { return new class PosixFileSystem(); });
  return *fs;
}

// "a" gives ".", "/a" gives "/", and "/a/b" gives "/a". A trailing slash only drops the last
// separator, so "/a/" gives "/a".
std::string FolderOfPath(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

int ReplaceFileAtomically(FileSystem& fs, const std::string& path, mode_t permissions,
                          const ContentWriter& write, bool replace) {
  // A path ending in '/' names no file, so it is refused before any temporary is created.
  if (path.empty() || path.back() == '/') return EINVAL;
  const std::string temporary = TemporaryPathFor(path);
  std::unique_ptr<File> file;
  int rc = fs.Open(temporary, OpenMode::kCreateExclusive, permissions, &file);
  if (rc != 0) return rc;
  // From here on a failure removes the temporary and leaves `path` alone.
  FileInfo info;
  // Each step runs only if every step before it succeeded, so rc holds the first failure.
  if (rc == 0) rc = write(*file);
  if (rc == 0) rc = file->Sync();
  if (rc == 0) rc = file->Stat(&info);
  // The handle is closed before the rename, and before any unlink of the temporary.
  file.reset();
  if (rc == 0) rc = replace ? fs.Rename(temporary, path) : fs.RenameNoReplace(temporary, path);
  if (rc != 0) {
    // The unlink result is ignored, so the caller sees the first failure rather than a cleanup
    // error.
    fs.Unlink(temporary);
    return rc;
  }
  // Reached only after a successful rename. Its error is returned even though `path` already holds
  // the new contents.
  return fs.SyncFolder(FolderOfPath(path));
}

int ReplaceFileAtomically(FileSystem& fs, const std::string& path, mode_t permissions, std::string_view bytes,
                          bool replace) {
  // The lambda keeps a view of `bytes`. The writer runs inside this call, while the caller's data
  // is still alive.
  return ReplaceFileAtomically(
      fs, path, permissions, [bytes](File& file) { return file.Write(bytes.data(), bytes.size()); }, replace);
}

}  // namespace qv::platform
