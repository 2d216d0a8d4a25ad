/*
 * Takes and inspects the agent's pid file through an exclusive flock on its inode. Acquire opens
 * or creates the file, takes the lock without waiting, checks that the path still names the locked
 * inode, then writes the pid; the object keeps the descriptor, and with it the lock, until its
 * destructor unlinks and closes the file. PidFileHolder tries a shared lock instead: getting it
 * means nobody holds the file, EWOULDBLOCK means a holder whose pid is read from the file.
 */
#include "agent/host/pid_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "platform/system_info.h"

namespace qvagent {
namespace {

// Reads from offset 0 whatever the descriptor's position; the last byte of the buffer stays zero
// so strtol stops there. "1234\n" gives 1234; an empty file, no leading digits, zero or a negative
// number give nullopt.
std::optional<pid_t> ReadPid(int fd) {
  char buffer[32] = {};
  const ssize_t n = pread(fd, buffer, sizeof buffer - 1, 0);
  if (n <= 0) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(buffer, &end, 10);
  if (errno != 0 || end == buffer || value <= 0) return std::nullopt;
  return static_cast<pid_t>(value);
}

}  // namespace

std::string PidFilePath() { return qv::platform::PathUnderRoot("run/quarvelon/qvagent.pid"); }

PidFile::~PidFile() {
  if (fd_ < 0) return;
  // Removed while the lock is still held: a new agent that opened the old
  // inode would find it unlinked and try again (see Acquire).
  unlink(path_.c_str());
  close(fd_);
}

PidFile::Result PidFile::Acquire(const std::string& path, std::string& error) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    error = "cannot create " + folder.string() + ": " + ec.message();
    return Result::kFailed;
  }
  // Each try lost to an agent that unlinks the file between our open and our lock costs one of the
  // three.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
      error = "cannot open " + path + ": " + std::strerror(errno);
      return Result::kFailed;
    }
    // LOCK_NB makes a running agent's lock fail at once with EWOULDBLOCK instead of stalling
    // startup.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      const std::optional<pid_t> holder = ReadPid(fd);
      close(fd);
      if (err == EWOULDBLOCK) {
        error = "another qvagent" + (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()) +
                " runs on this root (" + path + " is locked)";
        return Result::kTaken;
      }
      error = "cannot lock " + path + ": " + std::strerror(err);
      return Result::kFailed;
    }
    // The lock is on the inode; a previous agent may have unlinked it after
    // we opened it. Only the file the path still names counts.
    struct stat opened {};
    struct stat named {};
    if (fstat(fd, &opened) != 0 || stat(path.c_str(), &named) != 0 || opened.st_ino != named.st_ino ||
        opened.st_dev != named.st_dev) {
      close(fd);
      continue;
    }
    const std::string text = std::to_string(getpid()) + "\n";
    // Truncating first leaves only this pid and its newline; without it "987\n" written over
    // "12345\n" would leave "987\n5\n".
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      error = "cannot write " + path + ": " + std::strerror(errno);
      close(fd);
      return Result::kFailed;
    }
    fd_ = fd;
    path_ = path;
    return Result::kHeld;
  }
  error = "the pid file " + path + " keeps being replaced";
  return Result::kFailed;
}

std::optional<pid_t> PidFileHolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<pid_t> holder;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // A shared lock is granted only while no exclusive lock is held, so getting one proves the
    // file stale; it is dropped at once.
    if (flock(fd, LOCK_SH | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);  // nobody holds it: a stale file
    } else if (errno == EWOULDBLOCK) {
      holder = ReadPid(fd);
    }
  }
  close(fd);
  return holder;
}

}  // namespace qvagent
