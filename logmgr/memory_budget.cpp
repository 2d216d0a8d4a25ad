#include "logmgr/memory_budget.h"

#include <chrono>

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
                                                uint32_t pollMs) {
  if (bytes == 0) return Reservation(this, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  // Fits beside what is reserved, or is alone (however large).
  auto fits = [&] { return reserved_ == 0 || (reserved_ <= capacity_ && bytes <= capacity_ - reserved_); };
  while (!fits()) {
    if (stopRequested && stopRequested()) return {};
    released_.wait_for(lock, std::chrono::milliseconds(pollMs));
  }
  reserved_ += bytes;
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
