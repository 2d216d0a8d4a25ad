#pragma once
// The file system, as the agent sees it: one interface for every file and
// folder operation on the data path and on state files, one POSIX
// implementation (PosixFileSystem()), and wrappers in tests that fail or cut
// chosen calls. Paths are UTF-8 (the file system's form). Results are 0 or an
// errno value, never -1; a Read gives its count through an out-parameter.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

// Which file a handle or a path names: device and inode.
struct FileId {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

enum class FileType { kRegular, kDirectory, kSymlink, kOther };

// What lstat (of a path) or fstat (of an open file) tells.
struct FileInfo {
  FileType type = FileType::kOther;
  FileId id;
  uint64_t size = 0;            // bytes
  uint64_t allocatedBytes = 0;  // st_blocks * 512
  uint64_t links = 0;
  uint32_t mode = 0;             // permission bits
  uint64_t modifiedFileTime = 0; // st_mtim as Windows file time
  int64_t modifiedNs = 0;        // st_mtim in nanoseconds since 1970, for change checks
  int64_t changedNs = 0;         // st_ctim (inode change) in nanoseconds since 1970
  int64_t accessedNs = 0;        // st_atim in nanoseconds since 1970
};

// One entry of a folder listing ("." and ".." left out).
struct FolderEntry {
  std::string name;
  // From the listing itself; kOther when the file system does not say (call
  // Lstat then).
  FileType type = FileType::kOther;
};

// How Open opens. A final symbolic link is never followed (ELOOP), and a path
// that is not a regular file is refused with EINVAL before any blocking open
// (a FIFO named like a log must not hang a thread).
enum class OpenMode {
  kRead,             // read only; the file must exist
  kReadWrite,        // read and write; the file must exist
  kCreateExclusive,  // read and write; created, EEXIST when the name is taken
  kCreateOrOpen,     // read and write; created when missing, never truncated
};

enum class LockKind { kShared, kExclusive };

// An open file. One handle belongs to one thread at a time.
class File {
 public:
  virtual ~File() = default;

  // Reads up to `size` bytes at the current position into `data`; *done is
  // the count (0 at the end of the file).
  virtual int Read(void* data, size_t size, size_t* done) = 0;
  // Writes all `size` bytes at the current position (short writes of the
  // kernel are continued). On failure some bytes may have been written.
  virtual int Write(const void* data, size_t size) = 0;
  // Moves the position to `offset` bytes from the start.
  virtual int Seek(uint64_t offset) = 0;
  virtual int Truncate(uint64_t size) = 0;
  // fsync: contents and size are durable once it returns 0.
  virtual int Sync() = 0;
  virtual int Stat(FileInfo* info) = 0;
  // flock, without waiting: EWOULDBLOCK when another holder has it.
  virtual int TryLock(LockKind kind) = 0;
  // flock, waiting for other holders to let go. The base version retries
  // TryLock with short sleeps; the POSIX file blocks in the kernel.
  virtual int Lock(LockKind kind);
  virtual int Unlock() = 0;
  // The path the file was opened by.
  virtual const std::string& path() const = 0;
};

class FileSystem {
 public:
  virtual ~FileSystem() = default;

  // Opens `path` with `mode`; `permissions` apply when the file is created.
  virtual int Open(const std::string& path, OpenMode mode, mode_t permissions,
                   std::unique_ptr<File>* file) = 0;

  // lstat of `path` (a symbolic link is described, not followed).
  virtual int Lstat(const std::string& path, FileInfo* info) = 0;
  // The entries of `folder`, in no particular order.
  virtual int List(const std::string& folder, std::vector<FolderEntry>* entries) = 0;
  virtual int CreateFolder(const std::string& path, mode_t permissions) = 0;

  // rename(2): `to` is replaced when it exists.
  virtual int Rename(const std::string& from, const std::string& to) = 0;
  // renameat2(RENAME_NOREPLACE): EEXIST when `to` exists; never replaces.
  virtual int RenameNoReplace(const std::string& from, const std::string& to) = 0;
  // Removes `path` only while it still names the file `id` (ESTALE when it
  // names another file now, ENOENT when nothing). Decide under a lock: a
  // delete by path ignores locks.
  virtual int UnlinkIfSame(const std::string& path, const FileId& id) = 0;
  virtual int Unlink(const std::string& path) = 0;

  // fsync of a folder, after a create, a rename or an unlink in it, so that
  // the entry survives a power cut. One rule for every caller: EINVAL (a file
  // system that cannot sync folders) counts as success; every other error is
  // returned.
  virtual int SyncFolder(const std::string& folder) = 0;

  // True when `path` still names the open `file`: same device and inode, a
  // regular file with one link. False when it was renamed, removed, replaced
  // or hard-linked since it was opened.
  bool StillNamedBy(File& file, const std::string& path);
};

// The real file system. Lives for the whole process.
FileSystem& PosixFileSystem();

// The folder of `path` ("." for a bare name, "/" for a name in the root).
std::string FolderOfPath(const std::string& path);

// Writes the contents of a replacement. Returns 0 or an errno value.
using ContentWriter = std::function<int(File& temporary)>;

// Replaces `path` atomically: a temporary in the same folder (created
// exclusively with `permissions`), `write` fills it, fsync, rename over
// `path` (or without replacing, EEXIST when `path` exists, when
// `replace` is false), fsync of the folder. Before the rename any failure
// removes the temporary and leaves the old file whole; a failed folder sync
// after the rename is reported (the new file is in place but not yet durable).
int ReplaceFileAtomically(FileSystem& fs, const std::string& path, mode_t permissions,
                          const ContentWriter& write, bool replace = true);
// The same with the whole new contents in memory.
int ReplaceFileAtomically(FileSystem& fs, const std::string& path, mode_t permissions,
                          std::string_view bytes, bool replace = true);

}  // namespace qv::platform
