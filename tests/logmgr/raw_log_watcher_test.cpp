// The folder watcher that wakes the rename thread when a raw log arrives.
#include "logmgr/raw_log_watcher.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "module/logger.h"
#include "platform/utf.h"
#include "tests/support/fake_clock.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_folder.h"
#include "xpf/event_handler.h"
#include "xpf/machine_env.h"

namespace {

namespace fs = std::filesystem;
using qvtest::RecordingLogger;
using Action = RawLogWatcher::Action;
using Quarvelon::Xpf::EventHandler;

constexpr uint32_t kBoundMs = 60000;  // a watcher that never wakes fails, never hangs
constexpr uint32_t kRetryMs = 1000;   // on a fake clock: only the test moves it

// Waits (bounded) until the watcher's thread waits on `clock` for its next
// retry (any retry the clock made due is over then).
bool WaitsToRetry(const qv::platform::FakeClock& clock) {
  for (int i = 0; i < 5000 && clock.WaitersAhead() == 0; ++i) usleep(1000);
  return clock.WaitersAhead() == 1;
}

// An inotify event with room for its name.
class Event {
 public:
  explicit Event(int wd, uint32_t mask, const char* name = "") {
    inotify_event header{};
    header.wd = wd;
    header.mask = mask;
    header.len = std::strlen(name) == 0 ? 0 : kNameRoom;
    std::memcpy(bytes_, &header, sizeof header);
    std::strncpy(bytes_ + sizeof header, name, kNameRoom - 1);
  }
  const inotify_event& event() const { return *reinterpret_cast<const inotify_event*>(bytes_); }

 private:
  static constexpr uint32_t kNameRoom = 32;
  alignas(inotify_event) char bytes_[sizeof(inotify_event) + kNameRoom] = {};
};

TEST(RawLogWatcherTest, ClassifiesEvents) {
  struct Case {
    const char* what;
    int wd;
    uint32_t mask;
    const char* name;
    Action action;
  };
  const Case cases[] = {
      {"raw log written", 1, IN_CLOSE_WRITE, "a.raw", Action::kWake},
      {"raw log moved in", 1, IN_MOVED_TO, "a.raw", Action::kWake},
      {"another extension", 1, IN_CLOSE_WRITE, "a.rl", Action::kIgnore},
      {"still being written under another name", 1, IN_CLOSE_WRITE, "a.raw.partial", Action::kIgnore},
      {"extension case differs", 1, IN_MOVED_TO, "a.RAW", Action::kIgnore},
      {"only the extension", 1, IN_MOVED_TO, ".raw", Action::kIgnore},
      {"a folder named like a raw log", 1, IN_MOVED_TO | IN_ISDIR, "d.raw", Action::kIgnore},
      {"queue overflow", -1, IN_Q_OVERFLOW, "", Action::kWake},
      {"watch dropped", 1, IN_IGNORED, "", Action::kWatchDropped},
      {"folder moved away", 1, IN_MOVE_SELF, "", Action::kFolderMoved},
      {"an earlier watch", 2, IN_CLOSE_WRITE, "a.raw", Action::kIgnore},
      {"an earlier watch dropped", 2, IN_IGNORED, "", Action::kIgnore},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Event event(c.wd, c.mask, c.name);
    EXPECT_EQ(RawLogWatcher::Classify(event.event(), 1), c.action);
  }
  const Event overflow(-1, IN_Q_OVERFLOW);
  EXPECT_EQ(RawLogWatcher::Classify(overflow.event(), -1), Action::kWake);  // also without a watch
}

class RawLogWatcherFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = root_ + "/logs";
    fs::create_directory(folder_);
    ASSERT_TRUE(wake_.Create(false));
  }

  static void WriteFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ::close(fd);
  }

  RecordingLogger library_;
  CLogger logger_{qv::MachineEnv(), &library_};
  const qvtest::TempFolder temp_;
  const std::string root_ = temp_.path();
  std::string folder_;
  EventHandler wake_;
};

TEST_F(RawLogWatcherFolderTest, WakesOnceForARawLogAndNotForOtherNames) {
  RawLogWatcher watcher(qv::platform::Utf8ToUtf16(folder_), wake_, &logger_);
  ASSERT_TRUE(watcher.Start());
  EXPECT_TRUE(watcher.IsWatching());
  // Starting wakes once for what arrived before the watch.
  ASSERT_EQ(wake_.Wait(kBoundMs), 0);
  EXPECT_EQ(watcher.WakeCount(), 1u);

  // Names the rename step does not take, then one written in place, then one
  // moved in. Events arrive in order, so when a wake is seen every earlier
  // name has been looked at.
  WriteFile(folder_ + "/a.txt");
  WriteFile(folder_ + "/b.raw.partial");
  fs::create_directory(folder_ + "/c.raw");
  WriteFile(folder_ + "/d.raw");
  ASSERT_EQ(wake_.Wait(kBoundMs), 0);
  EXPECT_EQ(watcher.WakeCount(), 2u);

  fs::rename(folder_ + "/b.raw.partial", folder_ + "/b.raw");
  ASSERT_EQ(wake_.Wait(kBoundMs), 0);
  EXPECT_EQ(watcher.WakeCount(), 3u);

  watcher.Stop();
  EXPECT_FALSE(watcher.IsRunning());
  watcher.Stop();  // a second stop does nothing
}

TEST_F(RawLogWatcherFolderTest, WatchesTheFolderAgainOnceItIsRecreated) {
  struct Case {
    const char* what;
    void (*drop)(const std::string& folder, const std::string& root);
  };
  const Case cases[] = {
      {"deleted", [](const std::string& folder, const std::string&) { fs::remove_all(folder); }},
      {"moved away",
       [](const std::string& folder, const std::string& root) { fs::rename(folder, root + "/moved"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(root_ + "/moved");
    fs::create_directories(folder_);
    qv::platform::FakeClock clock;
    RawLogWatcher::Options options;
    options.retryMs = kRetryMs;
    options.clock = &clock;
    RawLogWatcher watcher(qv::platform::Utf8ToUtf16(folder_), wake_, &logger_, options);
    ASSERT_TRUE(watcher.Start());
    ASSERT_EQ(wake_.Wait(kBoundMs), 0);  // the start's own wake
    c.drop(folder_, root_);
    // A file written into the folder that moved away no longer counts.
    if (fs::exists(root_ + "/moved")) WriteFile(root_ + "/moved/old.raw");

    ASSERT_TRUE(WaitsToRetry(clock));
    fs::create_directory(folder_);
    // Looked for again once a retry period has passed, not before.
    clock.AdvanceMs(kRetryMs - 1);
    EXPECT_FALSE(watcher.IsWatching());
    clock.AdvanceMs(1);
    // Coming back wakes the rename step once: files may have arrived while
    // nothing watched.
    ASSERT_EQ(wake_.Wait(kBoundMs), 0);
    ASSERT_TRUE(watcher.IsWatching());
    const uint64_t before = watcher.WakeCount();
    WriteFile(folder_ + "/new.raw");
    ASSERT_EQ(wake_.Wait(kBoundMs), 0);
    EXPECT_EQ(watcher.WakeCount(), before + 1);
    watcher.Stop();
    fs::remove_all(folder_);
  }
  EXPECT_GE(library_.CountContaining("RawLogWatcher: watching " + folder_ + " again"), 2u);
}

TEST_F(RawLogWatcherFolderTest, LivesWithoutInotifyAndWaitsForAMissingFolder) {
  // The per-user instance limit.
  RawLogWatcher::Options noInotify;
  noInotify.init = [](int) {
    errno = EMFILE;
    return -1;
  };
  RawLogWatcher refused(qv::platform::Utf8ToUtf16(folder_), wake_, &logger_, noInotify);
  EXPECT_FALSE(refused.Start());
  EXPECT_FALSE(refused.IsRunning());
  refused.Stop();
  EXPECT_EQ(library_.CountContaining("RawLogWatcher: inotify is unavailable (Too many open files)"), 1u);

  // A folder that does not exist yet: the watch is added at the first retry
  // after it appears.
  fs::remove_all(folder_);
  qv::platform::FakeClock clock;
  RawLogWatcher::Options options;
  options.retryMs = kRetryMs;
  options.clock = &clock;
  RawLogWatcher waiting(qv::platform::Utf8ToUtf16(folder_), wake_, &logger_, options);
  ASSERT_TRUE(waiting.Start());
  EXPECT_FALSE(waiting.IsWatching());
  ASSERT_TRUE(WaitsToRetry(clock));
  clock.AdvanceMs(kRetryMs);  // a retry while it is still missing
  ASSERT_TRUE(WaitsToRetry(clock));
  fs::create_directory(folder_);
  clock.AdvanceMs(kRetryMs - 1);
  EXPECT_FALSE(waiting.IsWatching());
  clock.AdvanceMs(1);
  ASSERT_EQ(wake_.Wait(kBoundMs), 0);
  EXPECT_TRUE(waiting.IsWatching());
  EXPECT_EQ(library_.CountContaining("RawLogWatcher: cannot watch " + folder_), 1u);  // logged once, not per retry
}

}  // namespace
