#pragma once
// The running agent's pid file, ROOT/run/quarvelon/qvagent.pid.
//
// qvagent holds an exclusive flock on the file for as long as it runs, so a
// reader tells a running agent from a stale file by trying the lock (see
// PidFileHolder) rather than by trusting the pid, which the system may have
// given to another process since. A second qvagent on the same root finds the
// lock taken and refuses to start: two pipelines on one log folder and one
// ledger would undo each other's work.
#include <sys/types.h>

#include <optional>
#include <string>

namespace qvagent {

// ROOT/run/quarvelon/qvagent.pid for the current QV_ROOT.
std::string PidFilePath();

class PidFile {
 public:
  enum class Result { kHeld, kTaken, kFailed };

  PidFile() = default;
  ~PidFile();  // Removes the file and drops the lock.
  PidFile(const PidFile&) = delete;
  PidFile& operator=(const PidFile&) = delete;

  // Creates the folder (0755) and the file (0644) when missing, takes the
  // lock and writes this process's pid. kTaken when another process holds
  // the lock (its pid in `error`), kFailed with the reason in `error`.
  Result Acquire(const std::string& path, std::string& error);

 private:
  int fd_ = -1;
  std::string path_;
};

// The pid of the agent holding the lock on `path`, or nullopt when no
// process holds it (no file, a stale file, or a file that names no pid).
std::optional<pid_t> PidFileHolder(const std::string& path);

}  // namespace qvagent
