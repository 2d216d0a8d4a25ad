#pragma once
// RawLogWatcher: wakes the rename step as soon as a raw log is ready.
//
// The rename thread makes a pass over the log folder once a minute; this
// watcher sets an event that the thread also waits on whenever a name ending
// in ".raw" is closed after writing or moved into the folder (inotify
// IN_CLOSE_WRITE, IN_MOVED_TO), so a new raw log enters the pipeline at once.
// The minute pass stays: the watcher only shortens the wait. Starting sets
// the event once, so raw logs already waiting need not wait for the minute.
//
// - Queue overflow (events lost): the event is set, so the pass that follows
//   sees every file.
// - The watch is dropped (folder deleted, unmounted, moved away): it is added
//   again by path every `retryMs` (of the options' clock) until the folder
//   exists again; the event is set once it is back, since files may have
//   arrived meanwhile.
// - inotify unavailable (the per-user instance limit reached, no memory):
//   Start answers false after one log line, and the caller lives without it.
//
// The watcher runs one thread of its own that polls the inotify descriptor
// and an eventfd that Stop uses to end it. Without a watch it has nothing to
// read and waits for the next retry on the clock instead, which Stop wakes.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

struct inotify_event;
class CLogger;

namespace Quarvelon::Xpf {
class EventHandler;
}

namespace qv::platform {
class Clock;
}

class RawLogWatcher {
 public:
  // inotify_init1's signature; replaceable by tests.
  using InitFn = int (*)(int flags);

  struct Options {
    InitFn init = nullptr;   // null: inotify_init1
    uint32_t retryMs = 1000;  // how often a dropped watch is added again
    // Measures retryMs; null: the system clock. Must outlive the watcher.
    qv::platform::Clock* clock = nullptr;
  };

  // What one inotify event means for the watcher.
  enum class Action {
    kIgnore,
    kWake,          // a raw log arrived, or events were lost: set the event
    kWatchDropped,  // the watch is gone: add it again
    kFolderMoved,   // the watched folder moved away: drop the watch (kWatchDropped follows)
  };
  // `watch` is the descriptor of the current watch (-1 when none).
  static Action Classify(const inotify_event& event, int watch);

  // `folder` is watched (not its subfolders); `wake` is set from the
  // watcher's thread; `logger` may be null. All three must outlive the
  // watcher.
  RawLogWatcher(std::u16string folder, Quarvelon::Xpf::EventHandler& wake, const CLogger* logger,
                Options options);
  RawLogWatcher(std::u16string folder, Quarvelon::Xpf::EventHandler& wake, const CLogger* logger)
      : RawLogWatcher(std::move(folder), wake, logger, Options()) {}
  // Stops the thread.
  ~RawLogWatcher();
  RawLogWatcher(const RawLogWatcher&) = delete;
  RawLogWatcher& operator=(const RawLogWatcher&) = delete;

  // Creates the inotify instance, adds the watch (a missing folder is
  // retried later), sets the event once the watch is in place and starts
  // the thread. False, with one error line, when
  // inotify cannot be used or the thread cannot start; nothing runs then.
  // REQUIRES: not running.
  bool Start();
  // Ends the thread and closes the descriptors. Safe to call again.
  void Stop();

  bool IsRunning() const { return thread_.joinable(); }
  // How often the event has been set; for tests.
  uint64_t WakeCount() const { return wakes_.load(); }
  // True while a watch is in place; for tests.
  bool IsWatching() const { return watching_.load(); }

 private:
  void Run();
  // Adds the watch; true on success. Logs the first failure of a streak.
  bool AddWatch();
  // AddWatch after the watch was lost; logs the success.
  bool Rewatch();
  void Wake();
  // Reads and handles the pending events; false when the descriptor failed.
  bool Drain();
  // Waits one retry period; false when Stop was asked for.
  bool WaitToRetry();

  std::string folder_;  // UTF-8 path
  std::u16string folderWide_;
  Quarvelon::Xpf::EventHandler& wake_;
  const CLogger* logger_;
  Options options_;
  int inotifyFd_ = -1;
  int stopFd_ = -1;
  int watch_ = -1;  // watcher thread only (and Start before it runs)
  bool addFailureLogged_ = false;
  std::atomic<bool> watching_{false};
  std::atomic<uint64_t> wakes_{0};
  std::mutex stopMutex_;
  std::condition_variable stopWake_;
  bool stopping_ = false;  // under stopMutex_
  std::thread thread_;
};
