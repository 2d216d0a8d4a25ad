#pragma once
// A settable clock for tests, safe for many threads.
//
// By default SleepFor advances the clock by the time slept and returns at
// once. With SetSleepsBlock(true) a sleeper instead blocks until another
// thread advances the clock past its deadline, or the interrupt fires.
// A timed wait (WaitUntil) always waits for its condition or for the clock
// to be moved past its deadline: advancing the clock wakes it, so a test of
// a time-out moves the clock instead of sleeping.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/clock.h"

namespace qv::platform {

class FakeClock : public Clock {
 public:
  // Starts at `fileTime` (default 2024-01-01T00:00:00Z) and monotonic 0.
  explicit FakeClock(uint64_t fileTime = 133485408000000000ULL);

  uint64_t NowFileTime() override;
  uint64_t MonotonicMs() override;
  bool SleepFor(uint32_t ms, SleepInterrupt* interrupt = nullptr) override;
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, uint64_t deadlineMs,
                 const std::function<bool()>& done) override;

  // Sets the wall time; the monotonic clock is not moved.
  void SetFileTime(uint64_t fileTime);
  // Moves both clocks forward; wakes blocked sleepers and waiters whose time
  // has come.
  void AdvanceMs(uint64_t ms);
  // Moves the wall clock by a number of file-time units (100 ns), and the
  // monotonic clock by the whole milliseconds of it.
  void AdvanceFileTime(uint64_t units);
  void SetSleepsBlock(bool block);
  // Total milliseconds requested by SleepFor calls so far.
  uint64_t SleptMs() const;
  // Timed waits (WaitUntil) blocked on this clock right now; a test waits
  // for one to be in place before it moves the clock past its deadline.
  size_t Waiters() const;
  // Of those, the ones whose deadline is still ahead. Right after a move of
  // the clock, a waiter it made due is still listed until its thread runs;
  // once this count is back up, its thread has returned and waits again.
  size_t WaitersAhead() const;
  // True when a timed wait with exactly this deadline is listed: a test
  // that knows when a thread is due next waits for that thread to be in
  // place before it moves the clock.
  bool HasWaiterUntil(uint64_t deadlineMs) const;

 private:
  struct Waiter {
    std::mutex* mutex;
    std::condition_variable* cv;
    uint64_t deadlineMs;
  };
  void WakeWaiters();

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  uint64_t fileTime_;
  uint64_t monotonicMs_ = 0;
  uint64_t sleptMs_ = 0;
  uint64_t subMsUnits_ = 0;
  bool sleepsBlock_ = false;

  // Lock order: waitersMutex_, then a waiter's mutex, then mutex_.
  mutable std::mutex waitersMutex_;
  std::vector<Waiter*> waiters_;
};

}  // namespace qv::platform
