#include "tests/support/fake_clock.h"

#include <algorithm>

namespace qv::platform {

FakeClock::FakeClock(uint64_t fileTime) : fileTime_(fileTime) {}

uint64_t FakeClock::NowFileTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return fileTime_;
}

uint64_t FakeClock::MonotonicMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return monotonicMs_;
}

bool FakeClock::SleepFor(uint32_t ms, SleepInterrupt* interrupt) {
  // The deadline is taken with the request, so that time moved by another
  // thread right after this call counts towards it.
  uint64_t deadline = 0;
  bool block = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    sleptMs_ += ms;
    deadline = monotonicMs_ + ms;
    block = sleepsBlock_;
  }
  if (!block) {
    if (interrupt != nullptr && interrupt->IsInterrupted()) return false;
    AdvanceMs(ms);
    return true;
  }
  // The interrupt wakes this clock's sleepers through a listener; it takes
  // mutex_ before notifying, so a sleeper between its check and its wait
  // cannot miss the wake-up.
  uint64_t listener = 0;
  if (interrupt != nullptr) {
    listener = interrupt->AddListener([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      cv_.notify_all();
    });
  }
  bool interrupted = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [&] {
      interrupted = interrupt != nullptr && interrupt->IsInterrupted();
      return interrupted || monotonicMs_ >= deadline;
    });
  }
  if (interrupt != nullptr) interrupt->RemoveListener(listener);
  return !interrupted;
}

void FakeClock::SetFileTime(uint64_t fileTime) {
  std::lock_guard<std::mutex> lock(mutex_);
  fileTime_ = fileTime;
}

void FakeClock::AdvanceMs(uint64_t ms) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileTime_ += ms * kFileTimeUnitsPerMs;
    monotonicMs_ += ms;
  }
  cv_.notify_all();
  WakeWaiters();
}

void FakeClock::AdvanceFileTime(uint64_t units) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    fileTime_ += units;
    subMsUnits_ += units;
    monotonicMs_ += subMsUnits_ / kFileTimeUnitsPerMs;
    subMsUnits_ %= kFileTimeUnitsPerMs;
  }
  cv_.notify_all();
  WakeWaiters();
}

void FakeClock::SetSleepsBlock(bool block) {
  std::lock_guard<std::mutex> lock(mutex_);
  sleepsBlock_ = block;
}

uint64_t FakeClock::SleptMs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleptMs_;
}

bool FakeClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          uint64_t deadlineMs, const std::function<bool()>& done) {
  // Listed before the first check, so a move of the clock after that check
  // finds this waiter; the caller's lock is let go while the list is
  // changed (lock order) and done() is asked again afterwards.
  Waiter self{lock.mutex(), &cv, deadlineMs};
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(waitersMutex_);
    waiters_.push_back(&self);
  }
  lock.lock();
  while (!done() && MonotonicMs() < deadlineMs) cv.wait(lock);
  lock.unlock();
  {
    std::lock_guard<std::mutex> guard(waitersMutex_);
    std::erase(waiters_, &self);
  }
  lock.lock();
  return done();
}

size_t FakeClock::Waiters() const {
  std::lock_guard<std::mutex> guard(waitersMutex_);
  return waiters_.size();
}

size_t FakeClock::WaitersAhead() const {
  std::lock_guard<std::mutex> guard(waitersMutex_);
  uint64_t now = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    now = monotonicMs_;
  }
  return static_cast<size_t>(
      std::count_if(waiters_.begin(), waiters_.end(), [now](const Waiter* w) { return w->deadlineMs > now; }));
}

bool FakeClock::HasWaiterUntil(uint64_t deadlineMs) const {
  std::lock_guard<std::mutex> guard(waitersMutex_);
  return std::any_of(waiters_.begin(), waiters_.end(),
                     [deadlineMs](const Waiter* w) { return w->deadlineMs == deadlineMs; });
}

void FakeClock::WakeWaiters() {
  // Each waiter's mutex is taken before its notify: a waiter between its
  // check of the time and its wait holds that mutex, so it cannot miss this.
  std::lock_guard<std::mutex> guard(waitersMutex_);
  for (Waiter* waiter : waiters_) {
    std::lock_guard<std::mutex> lock(*waiter->mutex);
    waiter->cv->notify_all();
  }
}

}  // namespace qv::platform
