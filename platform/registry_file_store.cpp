#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/system_info.h"

// The file-backed store: the text form in one file, read again when the file
// changed, rewritten atomically under an exclusive lock of its lock file.

namespace qv::platform {

namespace {

// A hive is small; anything bigger is not one of ours.
constexpr size_t kMaxRegistryFileBytes = 16u << 20;

uint32_t ErrorFromErrno(int errnum) {
  if (errnum == EACCES || errnum == EPERM || errnum == EROFS) return kErrorAccessDenied;
  return WindowsErrorFromErrno(errnum);
}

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

int MakeFolders(FileSystem& fs, const std::string& folder) {
  if (folder.empty() || folder == "/" || folder == ".") return 0;
  FileInfo info;
  if (fs.Lstat(folder, &info) == 0) {
    // A link to a folder (an /etc that is a link) is used as it stands; what
    // it names is checked by the open that follows.
    return info.type == FileType::kDirectory || info.type == FileType::kSymlink ? 0 : ENOTDIR;
  }
  const int rc = MakeFolders(fs, FolderOfPath(folder));
  if (rc != 0) return rc;
  if (const int made = fs.CreateFolder(folder, 0755); made != 0 && made != EEXIST) return made;
  return 0;
}

class FileRegistryStore final : public RegistryStore {
 public:
  FileRegistryStore(std::string path, FileSystem& fs) : path_(std::move(path)), lockPath_(path_ + ".lock"), fs_(fs) {}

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

  uint32_t Update(const std::function<uint32_t(RegistryHive&)>& edit, std::string* message) override {
    std::lock_guard<std::mutex> writer(writeMutex_);
    int rc = MakeFolders(fs_, FolderOfPath(path_));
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
      if (after != before) {
        rc = ReplaceFileAtomically(fs_, path_, 0644, after);
        if (rc != 0) result = ErrorFromErrno(rc);
      }
      if (result == kErrorSuccess) {
        FileIdentity id;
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
    std::string folder = FolderOfPath(path_);
    struct stat st {};
    while (::stat(folder.c_str(), &st) != 0 && folder != "/" && folder != ".") folder = FolderOfPath(folder);
    if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    for (const std::string* file : {&path_, &lockPath_}) {
      if (::lstat(file->c_str(), &st) == 0 && ::faccessat(AT_FDCWD, file->c_str(), W_OK, AT_EACCESS) != 0) {
        return false;
      }
    }
    return true;
  }

 private:
  // Reads and parses the file; a missing file is an empty hive.
  uint32_t Load(RegistryHive* hive, std::string* bytes, std::string* message) {
    const int rc = ReadWholeFile(fs_, path_, bytes, kMaxRegistryFileBytes);
    if (rc == ENOENT) {
      bytes->clear();
      return kErrorSuccess;
    }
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
  std::mutex writeMutex_;
  std::mutex cacheMutex_;
  std::shared_ptr<const RegistryHive> cache_;
  FileIdentity cacheId_;
};

}  // namespace

std::unique_ptr<RegistryStore> NewFileRegistryStore(std::string path, FileSystem& fs) {
  return std::make_unique<FileRegistryStore>(std::move(path), fs);
}

std::string RegistryPathForRoot(std::string_view root) {
  std::string path(root);
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path + "/etc/quarvelon/registry";
}

std::string DefaultRegistryPath() { return PathUnderRoot("etc/quarvelon/registry"); }

}  // namespace qv::platform
