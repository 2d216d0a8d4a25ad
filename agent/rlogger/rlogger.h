#pragma once
// The logging library's writer: one UTF-8 log file, one line per message,
// rotated by size. librlogger.so exports one process-wide instance; tests make
// their own with a chosen path and clock.
//
// Line format (fields separated by one space, the message last):
//   2026-12-12T13:43:28.123Z 200 4711 [LogMgrModule] LogMgr::OnInitialize: enter
// time stamp (UTC, milliseconds), level, kernel thread id, component, message.
// A message's trailing line breaks are dropped; other control characters are
// written as \r, \n, \t or \xHH so that one message is always one line.
//
// Rotation: before a line would take the live file past the maximum size, the
// file is renamed to "<path>.1" (older ones move up to "<path>.<maxFiles-1>",
// the oldest is deleted) and a new file is started.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "interfaces/rlogger.h"
#include "platform/clock.h"

namespace rlogger {

class RLogger final : public RLoggerInterface {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `path` is the live log file (UTF-8); its folder is created on first use.
  // Nothing is opened until the first line is written. `now` gives the time
  // stamps (null: the system's wall clock); the retry delay after a failed
  // open runs on `clock`'s monotonic reading, so a wall clock set back does
  // not lengthen it. `clock` must outlive the writer.
  explicit RLogger(std::string path, Now now = nullptr, qv::platform::Clock& clock = qv::platform::SystemClock());
  RLogger(const RLogger&) = delete;
  RLogger& operator=(const RLogger&) = delete;
  ~RLogger();

  void Log(uint8_t level, const char16_t* component, const char16_t* message) override;
  void SetLevelOverridden(bool overridden) override;
  bool Flush() override;
  void SetLevel(uint8_t level) override;
  bool Rotate() override;
  void SetMaxFileSize(uint32_t bytes) override;
  uint32_t GetLevel() override;
  void SetMaxFiles(uint8_t count) override;
  bool IsLevelOverridden() override;
  std::u16string GetLogFilePath() override;

  // The text of one line as written, ending in '\n'. Exposed for tests.
  static std::string FormatLine(std::chrono::system_clock::time_point when, uint8_t level,
                                long threadId, const char16_t* component,
                                const char16_t* message);

 private:
  // REQUIRES: mutex_ held.
  bool OpenLocked();
  void CloseLocked();
  bool RotateLocked();
  void NoteOpenFailedLocked();

  const std::string path_;
  const Now now_;
  qv::platform::Clock& clock_;
  std::atomic<uint8_t> level_{kRLoggerDefaultLevel};
  std::atomic<bool> overridden_{false};

  std::mutex mutex_;
  int fd_ = -1;
  uint64_t size_ = 0;
  uint32_t maxFileSize_ = kRLoggerDefaultMaxFileSize;
  uint8_t maxFiles_ = kRLoggerDefaultMaxFiles;
  // After a failed open, no new attempt before this reading of the monotonic
  // clock: a missing or unwritable folder must not cost a mkdir and an open
  // per line.
  uint64_t retryAfterMs_ = 0;
};

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string ToUtf8(std::u16string_view text);

}  // namespace rlogger
