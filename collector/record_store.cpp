#include "collector/record_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <vector>

#include "collector/protocol.h"

namespace qv::collector {
namespace {

// The default argument reads errno at the call, before building the message can change it.
[[noreturn]] void Fail(const std::string& what, int err = errno) {
  throw std::runtime_error(what + ": " + std::strerror(err));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd(fd) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd; }

 private:
  int fd;
};

void MakeDir(const std::string& path) {
  // EEXIST is accepted; lstat then checks that the path is a real folder, since it does not follow
  // a symbolic link.
  if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) Fail("cannot create " + path);
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail("not a directory: " + path, ENOTDIR);
}

void SyncDir(const std::string& path) {
  // Syncing the folder makes a created or renamed entry durable, not just the file's contents.
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) Fail("cannot sync " + path);
}

void WriteAll(int fd, std::string_view data, const std::string& what) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      // A write interrupted by a signal is retried; short writes loop until every byte is written.
      if (errno == EINTR) continue;
      Fail("cannot write " + what);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Lock(int fd, const std::string& what) {
  // Blocks until no other process holds the lock; the store processes sharing the folder serialize
  // on it. Within one process the mutex already orders the threads.
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) Fail("cannot lock " + what);
  }
}

// Opens (creating) a regular file for appending without following a link.
int OpenRegular(const std::string& path, int flags, bool& created) {
  created = false;
  // The first try opens without O_CREAT. On ENOENT an exclusive create makes `created` true only
  // for the opener that made the file; on EEXIST another opener won the race and the existing file
  // is opened. O_NOFOLLOW makes a symbolic link fail.
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd >= 0) created = true;
    if (fd < 0 && errno == EEXIST) fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) Fail("cannot open " + path);
  struct stat st;
  // fstat checks the object actually opened, so a FIFO or a device is refused after opening.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    Fail("not a regular file: " + path, EINVAL);
  }
  return fd;
}

std::string ReadWholeFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) Fail("cannot read " + path);
  std::string data;
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Fail("cannot read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

// Writes `data` to `path` atomically: temporary file, fsync, rename, fsync
// of the folder.
void WriteFileAtomic(const std::string& dir, const std::string& name, std::string_view data) {
  // The temporary file sits in the target folder, so rename stays within one filesystem. The pid
  // keeps two processes from writing the same temporary file.
  const std::string tmp = dir + "/." + name + ".tmp." + std::to_string(::getpid());
  {
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640));
    if (fd.get() < 0) Fail("cannot create " + tmp);
    WriteAll(fd.get(), data, tmp);
    if (::fsync(fd.get()) != 0) Fail("cannot sync " + tmp);
  }
  // rename replaces the target in one step, so a reader sees either the old contents or the new
  // ones.
  if (::rename(tmp.c_str(), (dir + "/" + name).c_str()) != 0) Fail("cannot rename " + tmp);
  SyncDir(dir);
}

}  // namespace

// The first 32 hex digits (128 bits) of the id's SHA-256: a fixed-length file name whatever
// characters the file id holds.
std::string FileKey(const std::string& fileId) { return Sha256Hex(fileId).substr(0, 32); }

RecordStore::RecordStore(std::string dir) : outDir(std::move(dir)) {
  while (outDir.size() > 1 && outDir.back() == '/') outDir.pop_back();
  MakeDir(outDir);
}

std::string RecordStore::UtcDay() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

int RecordStore::OpenIndex(const std::string& endpoint) {
  // The endpoint id becomes a path component, so it is checked first.
  if (!IsValidEndpointId(endpoint)) throw std::runtime_error("invalid endpoint id");
  const std::string dir = outDir + "/" + endpoint;
  struct stat st;
  // The endpoint folder is created, and its parent synced, only when it is missing.
  if (::lstat(dir.c_str(), &st) != 0) {
    MakeDir(dir);
    SyncDir(outDir);
  }
  bool created = false;
  const int fd = OpenRegular(dir + "/.index", O_RDWR | O_APPEND, created);
  // Only a newly created index needs its folder entry synced.
  if (created) SyncDir(dir);
  return fd;
}

void RecordStore::Refresh(int fd, IndexState& state) {
  struct stat st;
  if (::fstat(fd, &st) != 0) Fail("cannot stat index");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < state.offset) {
    // Only a torn tail is ever cut, and the cache never covers one; a
    // shorter journal means it was replaced: read it again from the start.
    state = IndexState{};
  }
  // The cache already covers every byte of the journal.
  if (size == state.offset) return;
  std::string text(size - state.offset, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    // pread reads from the cached offset without moving the file position. Writes go to the end
    // anyway because the index is opened with O_APPEND.
    const ssize_t n = ::pread(fd, text.data() + got, text.size() - got, static_cast<off_t>(state.offset + got));
    if (n < 0 && errno == EINTR) continue;
    // End of file before the expected size counts as an I/O error.
    if (n <= 0) Fail("cannot read index", n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
  std::size_t pos = 0;
  while (true) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) break;
    const std::string_view line(text.data() + pos, nl - pos);
    // "C" adds the id to committed and clears pending; "B" sets pending to its file name and
    // offset. Lines of any other form are skipped.
    if (line.size() > 2 && line.substr(0, 2) == "C ") {
      const std::string id(line.substr(2));
      state.committed.insert(id);
      state.pending.reset();
    } else if (line.size() > 2 && line.substr(0, 2) == "B ") {
      // "B <name> <offset> <file id>"
      const std::size_t s1 = line.find(' ', 2);
      const std::size_t s2 = s1 == std::string_view::npos ? s1 : line.find(' ', s1 + 1);
      if (s2 != std::string_view::npos) {
        state.pending.emplace(std::string(line.substr(2, s1 - 2)),
                              std::stoull(std::string(line.substr(s1 + 1, s2 - s1 - 1))));
      }
    }
    pos = nl + 1;
  }
  // The offset advances only past the last newline, so a partial last line is not counted and is
  // cut just below.
  state.offset += pos;
  if (state.offset < size) {
    // A torn last line: its writer died before finishing it.
    if (::ftruncate(fd, static_cast<off_t>(state.offset)) != 0 || ::fsync(fd) != 0) Fail("cannot repair index");
  }
}

// Checks the cache first. Only on a miss is the journal read, under its lock, for entries other
// processes have added since.
bool RecordStore::IsStored(const std::string& endpoint, const std::string& fileId) {
  std::lock_guard lock(mutex);
  if (!IsValidEndpointId(endpoint)) return false;
  auto& state = states[endpoint];
  if (state.committed.count(fileId) != 0) return true;
  const std::string path = outDir + "/" + endpoint + "/.index";
  Fd fd(::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  // No index yet means nothing has been stored for this endpoint.
  if (fd.get() < 0) return false;
  // The lock keeps Refresh from cutting a line that another process is still writing.
  Lock(fd.get(), path);
  Refresh(fd.get(), state);
  return state.committed.count(fileId) != 0;
}

bool RecordStore::Append(const std::string& endpoint, const std::string& fileId, const std::string& day,
                         std::string_view lines) {
  std::lock_guard lock(mutex);
  // Closing the Fd releases the flock on return or on throw.
  Fd index(OpenIndex(endpoint));
  const std::string dir = outDir + "/" + endpoint;
  Lock(index.get(), dir + "/.index");
  auto& state = states[endpoint];
  Refresh(index.get(), state);

  if (state.pending) {
    // The previous append died between its "B" and its "C": drop what it
    // wrote. Nothing else can have written there since (same lock).
    const std::string target = dir + "/" + state.pending->first;
    Fd t(::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    if (t.get() >= 0) {
      Lock(t.get(), target);
      struct stat st;
      // The file is cut only when it grew past the recorded offset; a missing day file (ENOENT)
      // has nothing to drop.
      if (::fstat(t.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > state.pending->second) {
        if (::ftruncate(t.get(), static_cast<off_t>(state.pending->second)) != 0 || ::fsync(t.get()) != 0) {
          Fail("cannot truncate " + target);
        }
      }
    } else if (errno != ENOENT) {
      Fail("cannot open " + target);
    }
    state.pending.reset();
  }
  // A duplicate writes nothing and returns false. The check comes after the recovery so the
  // journal is left consistent either way.
  if (state.committed.count(fileId) != 0) return false;

  const std::string name = day + ".jsonl";
  const std::string target = dir + "/" + name;
  bool created = false;
  Fd out(OpenRegular(target, O_WRONLY | O_APPEND, created));
  Lock(out.get(), target);
  struct stat st;
  if (::fstat(out.get(), &st) != 0) Fail("cannot stat " + target);
  // The start offset is read under the day file's lock, so it is where these lines will begin.
  const auto start = static_cast<std::uint64_t>(st.st_size);

  const std::string begin = "B " + name + " " + std::to_string(start) + " " + fileId + "\n";
  WriteAll(index.get(), begin, "index");
  // The begin is durable before any line is written, so a crash after the lines reach disk always
  // finds it, and the next Append truncates back to the start.
  if (::fsync(index.get()) != 0) Fail("cannot sync index");
  state.offset += begin.size();
  state.pending.emplace(name, start);

  WriteAll(out.get(), lines, target);
  if (::fsync(out.get()) != 0) Fail("cannot sync " + target);
  // A newly created day file needs its folder entry synced.
  if (created) SyncDir(dir);

  const std::string commit = "C " + fileId + "\n";
  WriteAll(index.get(), commit, "index");
  // Until this fsync succeeds the file does not count as stored: a crash leaves the begin pending,
  // and the next Append rolls the lines back.
  if (::fsync(index.get()) != 0) Fail("cannot sync index");
  state.offset += commit.size();
  state.pending.reset();
  state.committed.insert(fileId);
  return true;
}

// Keeps each rejected file's bytes at most once, with one line of reason per kept file, under the
// lock of reasons.log.
void RecordStore::Reject(const std::string& fileId, std::string_view bytes, const std::string& reason) {
  std::lock_guard lock(mutex);
  const std::string dir = outDir + "/rejected";
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    MakeDir(dir);
    SyncDir(outDir);
  }
  bool created = false;
  Fd log(OpenRegular(dir + "/reasons.log", O_WRONLY | O_APPEND, created));
  Lock(log.get(), dir + "/reasons.log");
  const std::string name = FileKey(fileId) + ".cl";
  // The check runs under the log's lock, so only the first rejection of a file id is kept and
  // logged.
  if (::lstat((dir + "/" + name).c_str(), &st) == 0) return;  // kept already
  WriteFileAtomic(dir, name, bytes);
  std::string why = reason;
  // Line breaks are flattened so that each reason stays on one log line.
  for (char& c : why) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
  WriteAll(log.get(), std::string(stamp) + " " + fileId + " " + name + ": " + why + "\n", "reasons.log");
  if (::fsync(log.get()) != 0) Fail("cannot sync reasons.log");
  if (created) SyncDir(dir);
}

// Each chunk is written atomically as a file named by its 1-based index, so a redelivered chunk
// just replaces the same name. The spool lock serializes processes.
std::optional<std::string> RecordStore::SpoolChunk(const std::string& fileId, std::size_t index, std::size_t count,
                                                   std::string_view data) {
  std::lock_guard lock(mutex);
  const std::string spool = outDir + "/.spool";
  struct stat st;
  if (::lstat(spool.c_str(), &st) != 0) MakeDir(spool);
  bool created = false;
  Fd lockFd(OpenRegular(spool + "/.lock", O_RDWR, created));
  Lock(lockFd.get(), spool + "/.lock");
  const std::string dir = spool + "/" + FileKey(fileId);
  if (::lstat(dir.c_str(), &st) != 0) {
    MakeDir(dir);
    SyncDir(spool);
  }
  WriteFileAtomic(dir, std::to_string(index), data);
  // Returns nullopt while any chunk from 1 to count is missing. Any call made once all are present
  // returns the whole file in index order, so a redelivered chunk can return it again.
  for (std::size_t i = 1; i <= count; ++i) {
    if (::lstat((dir + "/" + std::to_string(i)).c_str(), &st) != 0) return std::nullopt;
  }
  std::string whole;
  for (std::size_t i = 1; i <= count; ++i) whole += ReadWholeFile(dir + "/" + std::to_string(i));
  return whole;
}

void RecordStore::SpoolDone(const std::string& fileId) {
  std::lock_guard lock(mutex);
  const std::string spool = outDir + "/.spool";
  bool created = false;
  Fd lockFd(OpenRegular(spool + "/.lock", O_RDWR, created));
  Lock(lockFd.get(), spool + "/.lock");
  const std::string dir = spool + "/" + FileKey(fileId);
  DIR* d = ::opendir(dir.c_str());
  // A missing folder, for example one already removed, is not an error.
  if (d == nullptr) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  ::closedir(d);
  // Names are gathered first and removed after closedir, so the folder is not changed while it is
  // being read. Failures of unlink and rmdir are not reported.
  for (const auto& n : names) ::unlink((dir + "/" + n).c_str());
  ::rmdir(dir.c_str());
}

}  // namespace qv::collector
