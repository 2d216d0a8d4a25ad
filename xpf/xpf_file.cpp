#include "xpf/xpf_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/case_fold.h"
#include "platform/file_system.h"
#include "platform/utf.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace Quarvelon::Xpf {
namespace {

std::string NativePath(const char16_t* path) { return qv::platform::Utf16ToUtf8(path); }

// What an fopen-style mode asks for.
struct OpenMode {
  int accessFlags = 0;  // O_RDONLY / O_WRONLY / O_RDWR, with O_CREAT, O_APPEND, O_EXCL
  bool truncate = false;
  const char* streamMode = nullptr;  // for fdopen, always binary
};

// Applies the mode rule ("b" appended unless present, at most 7 characters
// in all) and parses the result. 0 or EINVAL.
int ParseMode(const char* mode, OpenMode& out) {
  if (mode == nullptr || *mode == '\0') return EINVAL;
  const std::size_t length = strnlen(mode, 8);
  const bool hasBinary = std::strpbrk(mode, "bB") != nullptr;
  if (length + (hasBinary ? 0 : 1) > 7) return EINVAL;

  bool plus = false;
  bool binary = false;
  bool exclusiveCreate = false;
  for (std::size_t i = 1; i < length; ++i) {
    switch (mode[i]) {
      case '+':
        if (plus) return EINVAL;
        plus = true;
        break;
      case 'b':
      case 'B':
        if (binary) return EINVAL;
        binary = true;
        break;
      case 'x':
        if (exclusiveCreate) return EINVAL;
        exclusiveCreate = true;
        break;
      // Hints of the Windows run-time library that change nothing here
      // (every descriptor is opened close-on-exec anyway).
      case 'N':
      case 'c':
      case 'n':
      case 'S':
      case 'R':
      case 'T':
        break;
      default:  // 't' (text mode contradicts the binary rule) and the rest
        return EINVAL;
    }
  }
  switch (mode[0]) {
    case 'r':
      if (exclusiveCreate) return EINVAL;
      out.accessFlags = plus ? O_RDWR : O_RDONLY;
      out.streamMode = plus ? "r+b" : "rb";
      break;
    case 'w':
      out.accessFlags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | (exclusiveCreate ? O_EXCL : 0);
      out.truncate = true;
      out.streamMode = plus ? "w+b" : "wb";  // fdopen never truncates
      break;
    case 'a':
      if (exclusiveCreate) return EINVAL;
      out.accessFlags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
      out.streamMode = plus ? "a+b" : "ab";
      break;
    default:
      return EINVAL;
  }
  return 0;
}

int CloseWith(int fd, int error) {
  ::close(fd);
  return error;
}

// A stream over a File: the position is kept here, as the File moves its own
// only by reads, writes and absolute seeks.
struct FileCookie {
  std::unique_ptr<qv::platform::File> file;
  std::uint64_t position = 0;
  bool append = false;
};

ssize_t CookieRead(void* cookie, char* buffer, size_t size) {
  auto* c = static_cast<FileCookie*>(cookie);
  std::size_t done = 0;
  if (const int rc = c->file->Read(buffer, size, &done); rc != 0) {
    errno = rc;
    return -1;
  }
  c->position += done;
  return static_cast<ssize_t>(done);
}

ssize_t CookieWrite(void* cookie, const char* buffer, size_t size) {
  auto* c = static_cast<FileCookie*>(cookie);
  if (c->append) {
    qv::platform::FileInfo info;
    int rc = c->file->Stat(&info);
    if (rc == 0) rc = c->file->Seek(info.size);
    if (rc != 0) {
      errno = rc;
      return 0;
    }
    c->position = info.size;
  }
  if (const int rc = c->file->Write(buffer, size); rc != 0) {
    // Part of it may be on disk; the position stays where the write began.
    c->file->Seek(c->position);
    errno = rc;
    return 0;
  }
  c->position += size;
  return static_cast<ssize_t>(size);
}

int CookieSeek(void* cookie, off64_t* offset, int whence) {
  auto* c = static_cast<FileCookie*>(cookie);
  int64_t base = 0;
  if (whence == SEEK_CUR) {
    base = static_cast<int64_t>(c->position);
  } else if (whence == SEEK_END) {
    qv::platform::FileInfo info;
    if (const int rc = c->file->Stat(&info); rc != 0) {
      errno = rc;
      return -1;
    }
    base = static_cast<int64_t>(info.size);
  } else if (whence != SEEK_SET) {
    errno = EINVAL;
    return -1;
  }
  const int64_t target = base + *offset;
  if (target < 0) {
    errno = EINVAL;
    return -1;
  }
  if (static_cast<std::uint64_t>(target) != c->position) {
    if (const int rc = c->file->Seek(static_cast<std::uint64_t>(target)); rc != 0) {
      errno = rc;
      return -1;
    }
    c->position = static_cast<std::uint64_t>(target);
  }
  *offset = target;
  return 0;
}

int CookieClose(void* cookie) {
  delete static_cast<FileCookie*>(cookie);
  return 0;
}

// Opens for exclusive use through `fs`: the caller gets a regular file with
// one link, locked LOCK_EX, that `path` still names.
//
// The log folder is writable by other components of the machine, so a name
// there may be a planted symbolic link, a FIFO (opening it would block
// forever) or a hard link to a file elsewhere, and it may be swapped between
// two steps. Hence: lstat first (nothing but a regular file is opened), an
// open that never follows a link nor blocks on a FIFO, lock, then check what
// was opened and that the path still names it. Truncation comes only after
// all that.
int OpenExclusive(qv::platform::FileSystem& fs, const std::string& path, const OpenMode& mode,
                  std::unique_ptr<qv::platform::File>& file) {
  using qv::platform::FileInfo;
  using qv::platform::FileType;
  const bool creates = (mode.accessFlags & O_CREAT) != 0;
  FileInfo before;
  if (const int rc = fs.Lstat(path, &before); rc == 0) {
    if (before.type != FileType::kRegular) return EACCES;
  } else if (rc != ENOENT || !creates) {
    return rc;
  }
  qv::platform::OpenMode how = qv::platform::OpenMode::kRead;
  if ((mode.accessFlags & O_EXCL) != 0) {
    how = qv::platform::OpenMode::kCreateExclusive;
  } else if (creates) {
    how = qv::platform::OpenMode::kCreateOrOpen;
  } else if ((mode.accessFlags & O_ACCMODE) != O_RDONLY) {
    how = qv::platform::OpenMode::kReadWrite;
  }
  // 0666 narrowed by the umask on a plain create; an exclusive create gets
  // exactly what it is given, so it gets what that umask would usually leave.
  const mode_t permissions = how == qv::platform::OpenMode::kCreateExclusive ? 0644 : 0666;
  if (const int rc = fs.Open(path, how, permissions, &file); rc != 0) {
    // A link (ELOOP) or a FIFO swapped in since the lstat (EINVAL) is refused.
    return rc == ELOOP || rc == EINVAL ? EACCES : rc;
  }
  if (const int rc = file->TryLock(qv::platform::LockKind::kExclusive); rc != 0) {
    file.reset();
    return rc == EWOULDBLOCK ? EACCES : rc;
  }
  FileInfo opened;
  int rc = file->Stat(&opened);
  if (rc == 0 && opened.type != FileType::kRegular) rc = EACCES;
  // No link left: whoever held the lock before us finished with the file
  // and deleted it.
  if (rc == 0 && opened.links == 0) rc = ENOENT;
  if (rc == 0 && opened.links > 1) rc = EACCES;
  FileInfo now;
  if (rc == 0) rc = fs.Lstat(path, &now);
  if (rc == 0 && now.id != opened.id) rc = ENOENT;
  if (rc == 0 && mode.truncate) rc = file->Truncate(0);
  if (rc != 0) file.reset();
  return rc;
}

// Opens for shared use: LOCK_SH, so that it conflicts with an exclusive
// holder (and keeps an exclusive opener out while it is open).
int OpenShared(const std::string& path, const OpenMode& mode, int& fd) {
  fd = ::open(path.c_str(), mode.accessFlags | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  if (::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) return CloseWith(fd, EACCES);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return CloseWith(fd, errno);
  if (S_ISDIR(opened.st_mode)) return CloseWith(fd, EACCES);  // as a stream never opens one
  if (mode.truncate && S_ISREG(opened.st_mode) && ::ftruncate(fd, 0) != 0) {
    return CloseWith(fd, errno);
  }
  return 0;
}

int ErrnoOr(int fallback) { return errno != 0 ? errno : fallback; }

// ---- directory listing ----

// Process-lifetime objects below are never freed. A host that unloads the
// library holding this code leaves them unreferenced, which the leak checker
// of sanitizer builds would report at exit; tell it they are meant to live on.
template <typename T>
T* KeepForever(T* object) {
#if defined(__SANITIZE_ADDRESS__)
  if (object != nullptr) __lsan_ignore_object(object);
#endif
  return object;
}

// '*' matches any run of units (also none), '?' exactly one. Both texts
// folded already.
bool GlobMatch(std::u16string_view pattern, std::u16string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  std::size_t starP = std::u16string_view::npos;
  std::size_t starN = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == u'?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == u'*') {
      starP = p++;
      starN = n;
    } else if (starP != std::u16string_view::npos) {
      p = starP + 1;
      n = ++starN;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == u'*') ++p;
  return p == pattern.size();
}

struct Search {
  ~Search() {
    if (dir != nullptr) ::closedir(dir);
  }
  std::mutex mutex;
  DIR* dir = nullptr;
  std::u16string pattern;  // folded
};

struct SearchTable {
  std::mutex mutex;
  FindHandle next = 1;
  std::map<FindHandle, std::shared_ptr<Search>> searches;
};

SearchTable& Searches() {
  static SearchTable* table = KeepForever(new SearchTable());  // never destroyed: usable at exit
  return *table;
}

std::shared_ptr<Search> FindSearch(FindHandle handle) {
  SearchTable& table = Searches();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.searches.find(handle);
  return found == table.searches.end() ? nullptr : found->second;
}

std::uint32_t AttributesOf(const struct statx& st, std::string_view name) {
  std::uint32_t attrib = 0;
  if (S_ISDIR(st.stx_mode)) {
    attrib = kAttributeDirectory;
  } else if (S_ISREG(st.stx_mode)) {
    attrib = kAttributeArchive;
  } else if (S_ISLNK(st.stx_mode)) {
    attrib = kAttributeReparsePoint;
  } else {
    attrib = kAttributeDevice;
  }
  if (!name.empty() && name.front() == '.') attrib |= kAttributeHidden;
  if (!S_ISLNK(st.stx_mode) && (st.stx_mode & 0222) == 0) attrib |= kAttributeReadOnly;
  return attrib;
}

// Reads entries up to the next match. 0 with `data` filled, ENOENT at the
// end, or the errno of a failed read. Caller holds search.mutex.
int NextMatch(Search& search, FindData& data) {
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(search.dir);
    if (entry == nullptr) return errno != 0 ? errno : ENOENT;
    const std::string_view rawName(entry->d_name);
    // A name that is not UTF-8 cannot be named again through a wide path.
    if (!qv::platform::IsValidUtf8(rawName)) continue;
    std::u16string name = qv::platform::Utf8ToUtf16(rawName);
    if (!GlobMatch(search.pattern, qv::platform::FoldUnicode(name))) continue;
    struct statx st {};
    if (::statx(::dirfd(search.dir), entry->d_name, AT_SYMLINK_NOFOLLOW,
                STATX_BASIC_STATS | STATX_BTIME, &st) != 0) {
      continue;  // gone since it was listed
    }
    data.attrib = AttributesOf(st, rawName);
    data.timeCreate = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime.tv_sec : st.stx_ctime.tv_sec;
    data.timeAccess = st.stx_atime.tv_sec;
    data.timeWrite = st.stx_mtime.tv_sec;
    data.size = st.stx_size;
    data.name = std::move(name);
    return 0;
  }
}

}  // namespace

EpsXpfFile::~EpsXpfFile() { Close(); }

int EpsXpfFile::Open(const char16_t* filePath, const char* mode, int shareFlag) {
  Close();
  if (filePath == nullptr || *filePath == u'\0') return EINVAL;
  OpenMode parsed;
  if (const int error = ParseMode(mode, parsed); error != 0) return error;
  if (shareFlag != kShareDenyNone && shareFlag != kShareDenyReadWrite &&
      shareFlag != kShareDenyWrite && shareFlag != kShareDenyRead) {
    return EINVAL;
  }
  const std::string native = NativePath(filePath);
  if (shareFlag != kShareDenyNone) {
    std::unique_ptr<qv::platform::File> file;
    const int error = OpenExclusive(fs_ != nullptr ? *fs_ : qv::platform::PosixFileSystem(), native, parsed, file);
    if (error != 0) return error;
    auto cookie = std::make_unique<FileCookie>();
    cookie->file = std::move(file);
    cookie->append = (parsed.accessFlags & O_APPEND) != 0;
    qv::platform::File* raw = cookie->file.get();
    std::FILE* opened = ::fopencookie(cookie.get(), parsed.streamMode,
                                      cookie_io_functions_t{CookieRead, CookieWrite, CookieSeek, CookieClose});
    if (opened == nullptr) return ErrnoOr(ENOMEM);
    cookie.release();  // the stream's now
    stream = opened;
    file_ = raw;
    path = filePath;
    return 0;
  }
  int fd = -1;
  const int error = OpenShared(native, parsed, fd);
  if (error != 0) return error;
  std::FILE* opened = ::fdopen(fd, parsed.streamMode);
  if (opened == nullptr) return CloseWith(fd, ErrnoOr(EINVAL));
  stream = opened;
  path = filePath;
  return 0;
}

int EpsXpfFile::Close() {
  path.clear();
  file_ = nullptr;
  if (stream == nullptr) return 0;
  std::FILE* closing = stream;
  stream = nullptr;
  return std::fclose(closing) == 0 ? 0 : ErrnoOr(EIO);
}

int EpsXpfFile::Attach(std::FILE* adopted) {
  if (adopted == nullptr) return EINVAL;
  if (adopted == stream) return 0;
  Close();
  file_ = nullptr;
  stream = adopted;
  return 0;
}

std::FILE* EpsXpfFile::Detach() {
  std::FILE* released = stream;
  stream = nullptr;
  file_ = nullptr;
  path.clear();
  return released;
}

int EpsXpfFile::Read(void* buffer, std::size_t size, std::size_t& count) {
  count = 0;
  if (stream == nullptr || buffer == nullptr) return EINVAL;
  errno = 0;
  count = std::fread(buffer, 1, size, stream);
  if (count == size || std::feof(stream)) return 0;
  return ErrnoOr(EIO);
}

int EpsXpfFile::Write(const void* buffer, std::size_t size, std::size_t& count) {
  count = 0;
  if (stream == nullptr || buffer == nullptr) return EINVAL;
  if (size == 0) return 0;
  errno = 0;
  if (std::fwrite(buffer, size, 1, stream) != 1) return ErrnoOr(EIO);
  count = size;
  return 0;
}

int EpsXpfFile::Seek(std::int64_t offset, int origin) {
  if (stream == nullptr) return EINVAL;
  if (offset >= kSeekLimit || offset < -kSeekLimit - 1) return EINVAL;
  if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) return EINVAL;
  return ::fseeko(stream, static_cast<off_t>(offset), origin) == 0 ? 0 : ErrnoOr(EINVAL);
}

int EpsXpfFile::Tell(std::int64_t& position) {
  position = 0;
  if (stream == nullptr) return EINVAL;
  const off_t at = ::ftello(stream);
  if (at < 0) return ErrnoOr(EIO);
  position = at;
  return 0;
}

int EpsXpfFile::Flush() {
  if (stream == nullptr) return EINVAL;
  return std::fflush(stream) == 0 ? 0 : ErrnoOr(EIO);
}

int EpsXpfFile::Sync() {
  if (stream == nullptr) return EINVAL;
  if (std::fflush(stream) != 0) return ErrnoOr(EIO);
  if (file_ != nullptr) return file_->Sync();
  const int fd = ::fileno(stream);
  if (fd < 0) return EINVAL;  // an adopted stream without a descriptor
  return ::fsync(fd) == 0 ? 0 : ErrnoOr(EIO);
}

int EpsXpfFile::GetSize(std::uint64_t& size) {
  size = 0;
  if (stream == nullptr) return EINVAL;
  const off_t position = ::ftello(stream);
  if (position < 0) return ErrnoOr(EIO);
  if (::fseeko(stream, 0, SEEK_END) != 0) return ErrnoOr(EIO);
  const off_t end = ::ftello(stream);
  const int error = end < 0 ? ErrnoOr(EIO) : 0;
  if (::fseeko(stream, position, SEEK_SET) != 0) return ErrnoOr(EIO);
  if (error != 0) return error;
  size = static_cast<std::uint64_t>(end);
  return 0;
}

bool EpsXpfFile::IsEof() const { return stream != nullptr && std::feof(stream) != 0; }
bool EpsXpfFile::HasError() const { return stream != nullptr && std::ferror(stream) != 0; }

FindHandle EpsXpfFile::FindFirst(const char16_t* pattern, FindData* data) {
  if (pattern == nullptr || *pattern == u'\0' || data == nullptr) {
    errno = EINVAL;
    return kInvalidFindHandle;
  }
  const std::u16string_view whole(pattern);
  const std::size_t slash = whole.rfind(u'/');
  std::string folder = ".";
  std::u16string_view namePattern = whole;
  if (slash != std::u16string_view::npos) {
    folder = slash == 0 ? std::string("/") : qv::platform::Utf16ToUtf8(whole.substr(0, slash));
    namePattern = whole.substr(slash + 1);
  }
  auto search = std::make_shared<Search>();
  search->pattern = qv::platform::FoldUnicode(namePattern);
  search->dir = ::opendir(folder.c_str());
  if (search->dir == nullptr) return kInvalidFindHandle;  // errno from opendir
  const int error = NextMatch(*search, *data);
  if (error != 0) {
    search.reset();
    errno = error;
    return kInvalidFindHandle;
  }
  SearchTable& table = Searches();
  std::lock_guard<std::mutex> lock(table.mutex);
  const FindHandle handle = table.next++;
  table.searches.emplace(handle, std::move(search));
  return handle;
}

int EpsXpfFile::FindNext(FindHandle handle, FindData* data) {
  std::shared_ptr<Search> search = FindSearch(handle);
  if (!search || data == nullptr) {
    errno = EINVAL;
    return -1;
  }
  std::lock_guard<std::mutex> lock(search->mutex);
  const int error = NextMatch(*search, *data);
  if (error == 0) return 0;
  errno = error;
  return -1;
}

int EpsXpfFile::FindClose(FindHandle handle) {
  SearchTable& table = Searches();
  std::shared_ptr<Search> closing;  // released after the table lock
  {
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.searches.find(handle);
    if (found == table.searches.end()) {
      errno = EINVAL;
      return -1;
    }
    closing = std::move(found->second);
    table.searches.erase(found);
  }
  return 0;
}

int EpsXpfFile::FindFiles(std::vector<FindData>& list, const char16_t* pattern,
                          std::uint32_t mask) {
  FindData data;
  const FindHandle handle = FindFirst(pattern, &data);
  if (handle == kInvalidFindHandle) return ErrnoOr(ENOENT);
  int error = 0;
  for (;;) {
    if (data.name != u"." && data.name != u".." && (data.attrib & mask) != 0) {
      list.push_back(data);
    }
    if (FindNext(handle, &data) != 0) {
      error = errno == ENOENT ? 0 : ErrnoOr(EIO);
      break;
    }
  }
  FindClose(handle);
  return error;
}

int EpsXpfFile::Remove(const char16_t* filePath) {
  if (filePath == nullptr || *filePath == u'\0') return EINVAL;
  if (::unlink(NativePath(filePath).c_str()) == 0) return 0;
  return errno == EISDIR ? EACCES : errno;  // a folder is not a file to remove
}

int EpsXpfFile::Rename(const char16_t* newPath, const char16_t* existingPath) {
  if (newPath == nullptr || *newPath == u'\0' || existingPath == nullptr ||
      *existingPath == u'\0') {
    return EINVAL;
  }
  const std::string from = NativePath(existingPath);
  const std::string to = NativePath(newPath);
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without RENAME_NOREPLACE: check, then rename (a file that
  // appears between the two steps is replaced).
  struct stat existing {};
  if (::lstat(to.c_str(), &existing) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int EpsXpfFile::Remove(qv::platform::FileSystem& fs, const std::u16string& filePath) {
  if (filePath.empty()) return EINVAL;
  const int rc = fs.Unlink(qv::platform::Utf16ToUtf8(filePath));
  return rc == EISDIR ? EACCES : rc;  // a folder is not a file to remove
}

int EpsXpfFile::Rename(qv::platform::FileSystem& fs, const std::u16string& newPath,
                       const std::u16string& existingPath) {
  if (newPath.empty() || existingPath.empty()) return EINVAL;
  return fs.RenameNoReplace(qv::platform::Utf16ToUtf8(existingPath), qv::platform::Utf16ToUtf8(newPath));
}

int EpsXpfFile::FindFiles(qv::platform::FileSystem& fs, std::vector<FindData>& list, const std::u16string& pattern,
                          std::uint32_t mask) {
  using qv::platform::FileType;
  if (pattern.empty()) return EINVAL;
  const std::size_t slash = pattern.rfind(u'/');
  std::string folder = ".";
  std::u16string_view namePattern = pattern;
  if (slash != std::u16string::npos) {
    folder = slash == 0 ? std::string("/") : qv::platform::Utf16ToUtf8(pattern.substr(0, slash));
    namePattern = std::u16string_view(pattern).substr(slash + 1);
  }
  const std::u16string folded = qv::platform::FoldUnicode(namePattern);
  std::vector<qv::platform::FolderEntry> entries;
  if (const int rc = fs.List(folder, &entries); rc != 0) return rc;
  const std::string prefix = folder == "/" ? std::string("/") : folder + "/";
  bool matched = false;
  for (const qv::platform::FolderEntry& entry : entries) {
    // A name that is not UTF-8 cannot be named again through a wide path.
    if (!qv::platform::IsValidUtf8(entry.name)) continue;
    std::u16string name = qv::platform::Utf8ToUtf16(entry.name);
    if (!GlobMatch(folded, qv::platform::FoldUnicode(name))) continue;
    qv::platform::FileInfo info;
    if (fs.Lstat(prefix + entry.name, &info) != 0) continue;  // gone since it was listed
    matched = true;
    FindData data;
    switch (info.type) {
      case FileType::kDirectory: data.attrib = kAttributeDirectory; break;
      case FileType::kRegular: data.attrib = kAttributeArchive; break;
      case FileType::kSymlink: data.attrib = kAttributeReparsePoint; break;
      default: data.attrib = kAttributeDevice; break;
    }
    if (entry.name.front() == '.') data.attrib |= kAttributeHidden;
    if (info.type != FileType::kSymlink && (info.mode & 0222) == 0) data.attrib |= kAttributeReadOnly;
    data.timeCreate = info.changedNs / 1000000000;
    data.timeAccess = info.accessedNs / 1000000000;
    data.timeWrite = info.modifiedNs / 1000000000;
    data.size = info.size;
    data.name = std::move(name);
    if ((data.attrib & mask) != 0) list.push_back(std::move(data));
  }
  return matched ? 0 : ENOENT;
}

}  // namespace Quarvelon::Xpf
