#pragma once
// The clock: wall time as Windows file time (100-nanosecond units since
// 1601-01-01 UTC, 64-bit), broken-down UTC fields, a monotonic millisecond
// count for time-outs, a sleep that a stop request cuts short, and a wait on
// a condition whose deadline is a reading of that monotonic count.
//
// Code takes its clock from the environment (platform/env.h) it was handed;
// tests hand down a settable clock and move time instead of sleeping.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace qv::platform {

// File time of 1970-01-01T00:00:00Z.
inline constexpr uint64_t kFileTimeUnixEpoch = 116444736000000000ULL;
inline constexpr uint64_t kFileTimeUnitsPerSecond = 10000000ULL;
inline constexpr uint64_t kFileTimeUnitsPerMs = 10000ULL;

// SYSTEMTIME-like UTC fields. dayOfWeek: 0 is Sunday.
struct SystemTime {
  uint16_t year = 0;
  uint16_t month = 0;  // 1-12
  uint16_t dayOfWeek = 0;
  uint16_t day = 0;  // 1-31
  uint16_t hour = 0;
  uint16_t minute = 0;
  uint16_t second = 0;
  uint16_t milliseconds = 0;

  friend bool operator==(const SystemTime&, const SystemTime&) = default;
};

// File time to UTC fields (sub-millisecond units are dropped). False for file
// times of 0x8000000000000000 and above, as on Windows.
bool FileTimeToSystemTime(uint64_t fileTime, SystemTime* out);
// UTC fields to file time; dayOfWeek is ignored. False when a field is out
// of range (year 1601-30827, a day that the month does not have, ...).
bool SystemTimeToFileTime(const SystemTime& in, uint64_t* out);

// (seconds since 1970 + 11644473600) * 10^7 + nanoseconds / 100. Instants
// before 1601 give 0.
uint64_t FileTimeFromUnix(int64_t seconds, int64_t nanoseconds);
uint64_t FileTimeFromTimespec(const timespec& ts);
// Whole seconds since 1970 (floor) of a file time.
int64_t UnixSecondsFromFileTime(uint64_t fileTime);

// A sleep interrupter: Interrupt() wakes every sleeper that passed it and
// makes later sleeps return at once, until Reset(). Safe from any thread.
class SleepInterrupt {
 public:
  void Interrupt();
  void Reset();
  bool IsInterrupted() const;

  // Waits until `deadline` (steady clock) or an interrupt. False when interrupted.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline);

  // Callbacks run (outside the lock) by Interrupt(); used by clocks whose
  // sleepers wait on a condition of their own. The id removes it again.
  uint64_t AddListener(std::function<void()> listener);
  void RemoveListener(uint64_t id);

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool interrupted_ = false;
  uint64_t nextListener_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> listeners_;
};

class Clock {
 public:
  virtual ~Clock() = default;

  // Current wall time as file time (UTC).
  virtual uint64_t NowFileTime() = 0;
  // Milliseconds on a clock that never goes back (CLOCK_MONOTONIC).
  virtual uint64_t MonotonicMs() = 0;
  // Sleeps `ms` milliseconds, or less when `interrupt` (may be null) is
  // interrupted. Returns false when cut short by the interrupt.
  virtual bool SleepFor(uint32_t ms, SleepInterrupt* interrupt = nullptr) = 0;
  // Waits on `cv` until `done()` holds or MonotonicMs() reaches `deadlineMs`;
  // `lock` (the mutex that guards what done() reads and that notifiers of
  // `cv` hold) is held on entry and on return. Answers done(). Every
  // time-out of the agent waits through this, so a clock that is moved by
  // hand also ends the waits that were measured on it.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         uint64_t deadlineMs, const std::function<bool()>& done) = 0;

  // NowFileTime() as UTC fields.
  SystemTime NowUtc();
};

// The real clock: clock_gettime(CLOCK_REALTIME) plus the process-wide
// offset, CLOCK_MONOTONIC, and sleeps and waits on the steady clock (which is
// CLOCK_MONOTONIC).
Clock& SystemClock();

// A process-wide offset (file-time units, may be negative) added to the wall
// time of SystemClock(); the monotonic clock is not affected. Used by the
// host option that runs the agent at another date. Its initial value is the
// int64_t (whole seconds) that the running executable exports under
// kHostClockOffsetSymbol, looked up when the library holding this layer is
// loaded, so modules a host loads share it; 0 in every other program.
void SetClockOffset(int64_t fileTimeUnits);
inline constexpr char kHostClockOffsetSymbol[] = "QvHostClockOffsetSeconds";
int64_t ClockOffset();

}  // namespace qv::platform
