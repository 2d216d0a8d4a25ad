#include "logmgr/memory_budget.h"

#include <algorithm>

#include "platform/clock.h"

MemoryBudget& MemoryBudget::Process() {
  static MemoryBudget budget;
  return budget;
}

void MemoryBudget::SetCapacity(uint64_t capacityBytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    capacity_ = capacityBytes != 0 ? capacityBytes : kDefaultMiB << 20;
  }
  released_.notify_all();
}

uint64_t MemoryBudget::Capacity() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return capacity_;
}

uint64_t MemoryBudget::Reserved() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reserved_;
}

MemoryBudget::Reservation MemoryBudget::Reserve(uint64_t bytes, const std::function<bool()>& stopRequested,
                                                qv::platform::Clock& clock, uint32_t pollMs) {
  if (bytes == 0) return Reservation(this, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  const uint64_t ticket = nextTicket_++;
  waiting_.push_back(ticket);
  // First come, first served, so that a large reservation waiting for the
  // budget to empty is not overtaken forever by small ones. It goes when it
  // fits beside what is reserved, or is alone (however large).
  auto mayGo = [&] {
    return waiting_.front() == ticket &&
           (reserved_ == 0 || (reserved_ <= capacity_ && bytes <= capacity_ - reserved_));
  };
  while (!mayGo()) {
    if (stopRequested && stopRequested()) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
      lock.unlock();
      released_.notify_all();  // the next in line may fit now
      return {};
    }
    clock.WaitUntil(lock, released_, clock.MonotonicMs() + pollMs, mayGo);
  }
  waiting_.pop_front();
  reserved_ += bytes;
  lock.unlock();
  released_.notify_all();  // the next in line may fit beside this one
  return Reservation(this, bytes);
}

void MemoryBudget::Release(uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reserved_ -= bytes;
  }
  released_.notify_all();
}

MemoryBudget::Reservation::~Reservation() {
  if (budget_ != nullptr) budget_->Release(bytes_);
}
