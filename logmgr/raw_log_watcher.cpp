/*
 * Turns inotify events on one folder into settings of a shared wake event, from a thread of its
 * own that Start creates and Stop joins. Classify decides what each event means, and Drain reads
 * the non-blocking descriptor until it is empty and acts on each event. Run either polls the
 * inotify and stop descriptors or, while no watch exists, sleeps one retry period on the clock.
 * Stop signals both waits before joining, and the descriptors close only after the join.
 */
#include "logmgr/raw_log_watcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <system_error>

#include "module/logger.h"
#include "logmgr/error_text.h"
#include "platform/clock.h"
#include "platform/utf.h"
#include "xpf/event_handler.h"

namespace {

constexpr std::string_view kRawSuffix = ".raw";
// IN_ONLYDIR makes adding the watch fail when the path is not a folder, and IN_EXCL_UNLINK drops
// events for children already unlinked; IN_IGNORED and IN_Q_OVERFLOW arrive without being asked
// for.
constexpr uint32_t kWatchMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVE_SELF | IN_ONLYDIR | IN_EXCL_UNLINK;

bool EndsWithRaw(const inotify_event& event) {
  if (event.len == 0) return false;
  const std::string_view name(event.name);  // NUL-padded to len
  // The name must be longer than the suffix and end with it exactly: 'a.raw' wakes, while '.raw'
  // and 'a.RAW' do not.
  return name.size() > kRawSuffix.size() && name.substr(name.size() - kRawSuffix.size()) == kRawSuffix;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

RawLogWatcher::Action RawLogWatcher::Classify(const inotify_event& event, int watch) {
  // Overflow is checked before the descriptor match, because an overflow event belongs to no
  // watch.
  if ((event.mask & IN_Q_OVERFLOW) != 0) return Action::kWake;
  if (watch < 0 || event.wd != watch) return Action::kIgnore;  // an earlier watch's leftovers
  if ((event.mask & IN_IGNORED) != 0) return Action::kWatchDropped;
  if ((event.mask & IN_MOVE_SELF) != 0) return Action::kFolderMoved;
  // A subfolder named like a raw log is not a raw log.
  if ((event.mask & IN_ISDIR) != 0) return Action::kIgnore;
  if ((event.mask & (IN_CLOSE_WRITE | IN_MOVED_TO)) != 0 && EndsWithRaw(event)) return Action::kWake;
  return Action::kIgnore;
}

RawLogWatcher::RawLogWatcher(std::u16string folder, Quarvelon::Xpf::EventHandler& wake, const CLogger* logger,
                             Options options)
    : folder_(qv::platform::Utf16ToUtf8(folder)),
      folderWide_(std::move(folder)),
      wake_(wake),
      logger_(logger),
      options_(options) {
  if (options_.init == nullptr) options_.init = &::inotify_init1;
  if (options_.clock == nullptr) options_.clock = &qv::platform::SystemClock();
}

RawLogWatcher::~RawLogWatcher() { Stop(); }

bool RawLogWatcher::Start() {
  // Non-blocking, so Drain can read until the queue is empty and stop at EAGAIN.
  inotifyFd_ = options_.init(IN_NONBLOCK | IN_CLOEXEC);
  if (inotifyFd_ < 0) {
    const int error = errno;
    if (logger_ != nullptr) {
      logger_->LogMsg(kLogError,
                      u"RawLogWatcher: inotify is unavailable (%s); new raw logs in %s wait for the periodic pass",
                      ErrorText(error), folderWide_);
    }
    inotifyFd_ = -1;
    return false;
  }
  stopFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (stopFd_ < 0) {
    const int error = errno;
    if (logger_ != nullptr) {
      logger_->LogMsg(kLogError, u"RawLogWatcher: cannot start (%s); new raw logs in %s wait for the periodic pass",
                      ErrorText(error), folderWide_);
    }
    CloseFd(inotifyFd_);
    return false;
  }
  // Reset here so that a watcher started again after Stop logs its first failure and does not end
  // at once.
  addFailureLogged_ = false;
  {
    std::lock_guard<std::mutex> lock(stopMutex_);
    stopping_ = false;
  }
  // Raw logs that arrived before the watch existed are taken by one pass
  // right away, as after a watch that comes back.
  if (AddWatch()) Wake();
  try {
    thread_ = std::thread(&RawLogWatcher::Run, this);
  } catch (const std::system_error&) {
    if (logger_ != nullptr) {
      logger_->LogMsg(kLogError, u"RawLogWatcher: cannot start a thread; new raw logs in %s wait for the periodic pass",
                      folderWide_);
    }
    CloseFd(stopFd_);
    CloseFd(inotifyFd_);
    watch_ = -1;
    watching_ = false;
    return false;
  }
  return true;
}

void RawLogWatcher::Stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(stopMutex_);
      stopping_ = true;
    }
    // The thread waits either on stopWake_ in WaitToRetry or in poll, so both the flag and the
    // eventfd are signalled.
    stopWake_.notify_all();
    const uint64_t one = 1;
    // The eventfd counter cannot overflow from one write; EINTR is retried.
    while (::write(stopFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
    thread_.join();
  }
  // Closed only after the join, so the thread never uses a closed descriptor.
  CloseFd(stopFd_);
  CloseFd(inotifyFd_);
  watch_ = -1;
  watching_ = false;
}

bool RawLogWatcher::AddWatch() {
  watch_ = ::inotify_add_watch(inotifyFd_, folder_.c_str(), kWatchMask);
  if (watch_ >= 0) {
    watching_ = true;
    addFailureLogged_ = false;
    return true;
  }
  const int error = errno;
  watching_ = false;
  if (!addFailureLogged_ && logger_ != nullptr) {
    logger_->LogMsg(kLogError, u"RawLogWatcher: cannot watch %s (%s); trying again every %u ms", folderWide_,
                    ErrorText(error), options_.retryMs);
  }
  // Set on every failure and cleared on success, so only the first failure of each streak is
  // logged.
  addFailureLogged_ = true;
  return false;
}

bool RawLogWatcher::Rewatch() {
  if (!AddWatch()) return false;
  if (logger_ != nullptr) logger_->LogMsg(kLogNormal, u"RawLogWatcher: watching %s again", folderWide_);
  return true;
}

void RawLogWatcher::Wake() {
  ++wakes_;
  wake_.Set();
}

bool RawLogWatcher::Drain() {
  alignas(inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(inotifyFd_, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // EAGAIN means the queue is empty, which is success; any other error ends watching.
      return errno == EAGAIN;
    }
    if (got == 0) return false;
    bool wake = false;
    for (std::size_t at = 0; at + sizeof(inotify_event) <= static_cast<std::size_t>(got);) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      switch (Classify(*event, watch_)) {
        case Action::kWake:
          wake = true;
          break;
        case Action::kFolderMoved:
          // The watch would follow the moved folder, but the log folder is
          // the path: drop it (its later events, IN_IGNORED included, no
          // longer match) and watch the path again.
          ::inotify_rm_watch(inotifyFd_, watch_);
          [[fallthrough]];
        case Action::kWatchDropped:
          watch_ = -1;
          watching_ = false;
          if (logger_ != nullptr) {
            logger_->LogMsg(kLogNormal, u"RawLogWatcher: the watch of %s was dropped", folderWide_);
          }
          if (Rewatch()) wake = true;
          break;
        case Action::kIgnore:
          break;
      }
      // Each record is the fixed header followed by len bytes of NUL-padded name.
      at += sizeof(inotify_event) + event->len;
    }
    // One wake per read, however many raw logs the read held.
    if (wake) Wake();
  }
}

bool RawLogWatcher::WaitToRetry() {
  qv::platform::Clock& clock = *options_.clock;
  std::unique_lock<std::mutex> lock(stopMutex_);
  // A true result of WaitUntil means Stop was asked for, so it is negated.
  return !clock.WaitUntil(lock, stopWake_, clock.MonotonicMs() + options_.retryMs, [this] { return stopping_; });
}

void RawLogWatcher::Run() {
  for (;;) {
    if (watch_ < 0) {
      // No watch, no events to read: only the retry period or a stop.
      if (!WaitToRetry()) break;
      if (Rewatch()) Wake();
      continue;
    }
    pollfd fds[2] = {{stopFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
    // With no time-out, only a stop or an inotify event ends the wait.
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A stop takes precedence over pending events, which are left unread.
    if (fds[0].revents != 0) break;
    if (fds[1].revents != 0 && !Drain()) {
      if (logger_ != nullptr) {
        logger_->LogMsg(kLogError, u"RawLogWatcher: reading the events of %s failed; watching stops", folderWide_);
      }
      break;
    }
    // Drain may have lost the watch and failed to add it back. This is one more attempt, and its
    // failure is not logged again; after it, the retry branch takes over.
    if (watch_ < 0 && Rewatch()) Wake();
  }
}
