#pragma once
// The module host: loads the agent's event queue and the modules, runs each
// module's Execute on a thread of its own, turns SIGINT/SIGTERM into the
// terminate event and returns when every module has returned.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/host/host_service.h"

namespace qvagent {

class SignalWaiter;

// Exit statuses of the host.
constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;  // a module or the queue could not be loaded or run, or returned -1
constexpr int kExitUsage = 2;    // command-line error

struct HostOptions {
  // Root of the agent's files (QV_ROOT) for everything the host loads; empty
  // leaves the environment as it is.
  std::string root;
  // Module libraries to run; empty runs libLogMgr.so from beside the host.
  std::vector<std::string> modules;
  ServiceOptions services;
  // How often, and how many times at most, the terminate event is posted
  // after a stop request while modules are still running.
  // (A module subscribes within milliseconds of starting; the posts go on for
  // half a minute in all.)
  std::chrono::milliseconds repostEvery{250};
  unsigned maxTerminatePosts = 120;
};

// A shared library held open for the host's lifetime; unloaded on
// destruction.
class SharedLibrary {
 public:
  // Loads `path` (a path, never searched for); null with `error` set when
  // that fails.
  static std::unique_ptr<SharedLibrary> Open(const std::string& path, std::string& error);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  void* Symbol(const char* name) const;
  const std::string& Path() const { return path_; }

 private:
  SharedLibrary(std::string path, void* handle) : path_(std::move(path)), handle_(handle) {}
  std::string path_;
  void* handle_;
};

// The folder of the running executable (no trailing '/').
std::string ExecutableFolder();

// The folders the host loads its own libraries from, in order: beside the
// executable (the build tree), then <exe folder>/../lib/quarvelon (the
// installed layout: /usr/sbin/qvagent, /usr/lib/quarvelon).
std::vector<std::string> HostLibraryFolders();
// The first of HostLibraryFolders() that holds `file`; the first folder's
// path when none does (so that the error names where it was looked for).
std::string FindHostLibrary(const std::string& file);

// Runs the host as described above and returns the process exit status.
// REQUIRES: `signals` was constructed before any other thread started.
int RunAgentHost(const HostOptions& options, SignalWaiter& signals);

}  // namespace qvagent
