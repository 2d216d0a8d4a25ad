#pragma once
// The memory budget of the file stages: every transformation reserves what
// it may hold at its peak (twice its input) before it starts and gives it
// back when it ends, so that many working threads on large inputs cannot
// together take more than the machine grants the agent.
//
// Reservations are served in the order they were asked for; one that does
// not fit waits (and the ones behind it with it) until enough is given back.
// One larger than the whole budget waits until nothing else is reserved and
// then runs alone (nothing else fits beside it), so that no input is refused
// for its size here.
//
// Thread safe.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace qv::platform {
class Clock;
}

class MemoryBudget {
 public:
  static constexpr uint64_t kDefaultMiB = 1024;
  // What a transformation reserves per byte of its input.
  static constexpr uint64_t kReservePerInputByte = 2;

  explicit MemoryBudget(uint64_t capacityBytes = kDefaultMiB << 20) : capacity_(capacityBytes) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // The budget of the working threads of this process.
  static MemoryBudget& Process();

  // Changes the capacity (0: the default); reservations already held stay.
  void SetCapacity(uint64_t capacityBytes);
  uint64_t Capacity() const;
  uint64_t Reserved() const;

  // Holds `bytes` of the budget until destroyed.
  class Reservation {
   public:
    Reservation() = default;
    Reservation(Reservation&& other) noexcept : budget_(other.budget_), bytes_(other.bytes_) { other.budget_ = nullptr; }
    Reservation& operator=(Reservation&&) = delete;
    ~Reservation();
    bool Held() const { return budget_ != nullptr; }

   private:
    friend class MemoryBudget;
    Reservation(MemoryBudget* budget, uint64_t bytes) : budget_(budget), bytes_(bytes) {}
    MemoryBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  // Reserves `bytes`, waiting while they do not fit (0 never waits). `stopRequested` is
  // asked before the first wait and then every `pollMs` milliseconds of
  // `clock` while waiting; when it answers true the wait ends with a
  // reservation that is not Held.
  Reservation Reserve(uint64_t bytes, const std::function<bool()>& stopRequested, qv::platform::Clock& clock,
                      uint32_t pollMs = 100);

 private:
  void Release(uint64_t bytes);

  mutable std::mutex mutex_;
  std::condition_variable released_;
  uint64_t capacity_;
  uint64_t reserved_ = 0;
  uint64_t nextTicket_ = 0;
  std::deque<uint64_t> waiting_;  // tickets in the order they were asked for
};
