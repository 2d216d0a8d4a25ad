#pragma once
// Files as standard I/O streams, with shared or exclusive use, and directory
// listing by pattern.
//
// Every operation returns 0 or an errno value; a missing stream or a null or
// empty argument gives EINVAL (22). Wide paths are converted to UTF-8 at the
// file-system edge. Streams are always binary (no newline translation).
//
// Shared and exclusive use
// ------------------------
// Open's share flag says how others may use the file while this stream is
// open. kShareDenyNone is shared use; any deny flag (kShareDenyReadWrite,
// kShareDenyWrite, kShareDenyRead) asks for exclusive use. Both are advisory
// flock locks on the open file description, held until Close:
// - shared use takes LOCK_SH, exclusive use LOCK_EX, never blocking;
// - a file that another stream (of this or another process) holds in a way
//   that conflicts opens with EACCES, the Windows sharing-violation errno:
//   exclusive conflicts with everything, shared only with exclusive;
// - no open truncates ("w" modes) before its lock is held, so a losing
//   opener never destroys the winner's file.
// The pipeline opens its inputs ("r+") and outputs ("w+") for exclusive use;
// the lock decides which thread works on a file.
//
// Exclusive opens also refuse anything but a plain regular file, because the
// log folder is writable by other components of the machine: a symbolic link
// is never followed, a name that lstat does not show as a regular file (a
// FIFO, a directory, a device) is refused without being opened, and once the
// lock is held the open file must be a regular file with exactly one link
// that the path still names. A refusal gives EACCES; a file that was deleted
// by the winner of a race gives ENOENT.
//
// The file system
// ---------------
// Exclusive opens, Remove, Rename and FindFiles go through a
// qv::platform::FileSystem: the one given to the constructor (or as the first
// argument of the static functions), else the real one. The stream of an
// exclusive open is a stream over that file system's File (fileno() of it is
// -1: use GetFile() for what needs the file itself). Shared opens and
// FindFirst/FindNext use the system calls directly.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::platform {
class File;
class FileSystem;
}  // namespace qv::platform

namespace Quarvelon::Xpf {

// One entry of a directory listing (the run-time library's wide find-data
// record with 64-bit times and a 64-bit size).
struct FindData {
  std::uint32_t attrib = 0;  // kAttribute* bits
  // Seconds since 1970-01-01 UTC. Creation is the birth time where the file
  // system records it, else the inode change time.
  std::int64_t timeCreate = 0;
  std::int64_t timeAccess = 0;
  std::int64_t timeWrite = 0;
  std::uint64_t size = 0;  // size in bytes, all 64 bits (a file of k x 4 GiB is not empty)
  std::u16string name;     // file name without its folder
};

// Attribute bits of FindData::attrib, derived from the file type.
inline constexpr std::uint32_t kAttributeReadOnly = 0x01;   // no write permission bit
inline constexpr std::uint32_t kAttributeHidden = 0x02;     // name starts with "."
inline constexpr std::uint32_t kAttributeSystem = 0x04;     // never set here
inline constexpr std::uint32_t kAttributeDirectory = 0x10;  // a directory
inline constexpr std::uint32_t kAttributeArchive = 0x20;    // a regular file
// Anything else (FIFO, socket, device): no type bit a mask of the pipeline
// selects.
inline constexpr std::uint32_t kAttributeDevice = 0x40;
// A symbolic link (never reported as a directory, so nothing enters it).
inline constexpr std::uint32_t kAttributeReparsePoint = 0x400;
// The mask the service lists with: read-only, hidden, system, directory,
// archive.
inline constexpr std::uint32_t kFindMaskAll = 0x37;

// A search started by FindFirst; kInvalidFindHandle on failure.
using FindHandle = std::intptr_t;
inline constexpr FindHandle kInvalidFindHandle = -1;

class EpsXpfFile {
 public:
  // Share flags of Open (the values of the Windows run-time library).
  static constexpr int kShareDenyReadWrite = 0x10;
  static constexpr int kShareDenyWrite = 0x20;
  static constexpr int kShareDenyRead = 0x30;
  static constexpr int kShareDenyNone = 0x40;
  // Seek offsets must stay below this value (and not below its negation).
  static constexpr std::int64_t kSeekLimit = 2147483647;

  EpsXpfFile() = default;
  // Exclusive opens go through `fs`, which must outlive the object.
  explicit EpsXpfFile(qv::platform::FileSystem& fs) : fs_(&fs) {}
  // Closes the stream held.
  virtual ~EpsXpfFile();
  EpsXpfFile(const EpsXpfFile&) = delete;
  EpsXpfFile& operator=(const EpsXpfFile&) = delete;

  // Closes any open stream, keeps `path`, then opens it with `mode` ("r",
  // "w", "a", each with an optional "+", "x" for exclusive creation); "b" is
  // appended unless the mode has 'b' or 'B', and the result may have at
  // most 7 characters (EINVAL otherwise, as for an unknown or text 't'
  // mode). `shareFlag` is one of the kShare* values (see the top of this
  // file). On failure nothing is open and the path is empty.
  int Open(const char16_t* path, const char* mode, int shareFlag = kShareDenyNone);
  int Open(const std::u16string& path, const char* mode, int shareFlag = kShareDenyNone) {
    return Open(path.c_str(), mode, shareFlag);
  }
  // Closes the stream (releasing its lock) and clears the path; 0 when
  // none was open. The result is the close's errno.
  int Close();
  // Adopts `stream` (closing any held one); the path is cleared.
  int Attach(std::FILE* stream);
  // Gives the stream up without closing it; null when none.
  std::FILE* Detach();

  // Reads up to `size` bytes into `buffer`; `count` receives how many were
  // read. A short read returns 0 at the end of the file and the errno of the
  // failure otherwise.
  int Read(void* buffer, std::size_t size, std::size_t& count);
  // Writes all `size` bytes as one block; `count` is `size` on success and 0
  // on failure.
  int Write(const void* buffer, std::size_t size, std::size_t& count);
  // `origin` is SEEK_SET, SEEK_CUR or SEEK_END. Offsets of kSeekLimit or
  // more, or below -kSeekLimit - 1, give EINVAL.
  int Seek(std::int64_t offset, int origin);
  // The current position.
  int Tell(std::int64_t& position);
  int Flush();
  // Flushes the stream and then the file's data to stable storage (fsync).
  int Sync();
  // The size in bytes; the position is left where it was.
  int GetSize(std::uint64_t& size);
  // True when the stream is at its end / has its error flag set.
  bool IsEof() const;
  bool HasError() const;

  bool IsOpen() const { return stream != nullptr; }
  std::FILE* GetStream() const { return stream; }
  // The file beneath the stream of an exclusive open; null otherwise (shared
  // opens, adopted streams, nothing open). Owned by the stream.
  qv::platform::File* GetFile() const { return file_; }
  const std::u16string& GetPath() const { return path; }

  // Starts a search of `pattern`: a folder path, "/", and a file name
  // pattern where '*' matches any run of characters and '?' one character,
  // without regard to case (a pattern without "/" lists the current
  // folder). On success fills `data` with the first match and returns a
  // handle for FindNext and FindClose; otherwise returns kInvalidFindHandle
  // and sets errno: EINVAL for a null or empty argument, ENOENT when the
  // folder is missing or nothing matches. "." and ".." are returned when they
  // match; names that are not valid UTF-8 are never returned.
  static FindHandle FindFirst(const char16_t* pattern, FindData* data);
  // The next match: 0, or -1 with errno set (ENOENT at the end, EINVAL for a
  // bad handle or null `data`).
  static int FindNext(FindHandle handle, FindData* data);
  // Ends a search: 0, or -1 with errno EINVAL for a bad handle.
  static int FindClose(FindHandle handle);

  // Deletes the file (never a folder). Locks held by others do not prevent
  // it: decide under the lock.
  static int Remove(const char16_t* path);
  static int Remove(const std::u16string& path) { return Remove(path.c_str()); }
  static int Remove(qv::platform::FileSystem& fs, const std::u16string& path);
  // Renames `existingPath` to `newPath` (note the order: the new name comes
  // first). As on Windows, an existing file of the new name is never
  // replaced: the result is then EEXIST and nothing changes (callers that
  // mean to replace delete the old file first). Locks do not prevent it.
  static int Rename(const char16_t* newPath, const char16_t* existingPath);
  static int Rename(const std::u16string& newPath, const std::u16string& existingPath) {
    return Rename(newPath.c_str(), existingPath.c_str());
  }
  static int Rename(qv::platform::FileSystem& fs, const std::u16string& newPath, const std::u16string& existingPath);
  // Appends to `list` one record per entry matching `pattern` (see
  // FindFirst), in the order the system lists them, skipping "." and ".."
  // and every entry whose attribute bits share no bit with `mask`. Returns
  // 0 at the end of the listing, else the errno of the failing step: the
  // first search's when nothing matches (ENOENT), leaving `list` as it was.
  static int FindFiles(std::vector<FindData>& list, const char16_t* pattern,
                       std::uint32_t mask = kFindMaskAll);
  static int FindFiles(std::vector<FindData>& list, const std::u16string& pattern,
                       std::uint32_t mask = kFindMaskAll) {
    return FindFiles(list, pattern.c_str(), mask);
  }
  // The same through `fs`. The creation time is the inode change time.
  static int FindFiles(qv::platform::FileSystem& fs, std::vector<FindData>& list, const std::u16string& pattern,
                       std::uint32_t mask = kFindMaskAll);

 private:
  std::FILE* stream = nullptr;
  std::u16string path;
  qv::platform::FileSystem* fs_ = nullptr;  // null: the real file system
  qv::platform::File* file_ = nullptr;      // owned by `stream`
};

}  // namespace Quarvelon::Xpf
