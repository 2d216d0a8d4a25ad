// The memory budget of the file stages: reservations that fit run together,
// others wait for a release, one larger than the budget runs alone, and a
// stop ends a wait. Waits poll for the stop on a fake clock that only the
// test moves.
#include "logmgr/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/fake_clock.h"

namespace {

constexpr uint32_t kPollMs = 100;

// Waits (bounded) for another thread to reach a point.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return done();
}

// A thread that reserves `bytes` and holds them until told to let go.
// `polls` counts the stop checks of its wait: one before each wait, so a
// count above zero means the reservation was refused at least once.
class Holder {
 public:
  Holder(MemoryBudget& budget, uint64_t bytes, qv::platform::FakeClock& clock)
      : clock_(clock), thread_([this, &budget, bytes] {
          const MemoryBudget::Reservation held = budget.Reserve(
              bytes,
              [this] {
                ++polls;
                return false;
              },
              clock_, kPollMs);
          std::unique_lock<std::mutex> lock(mutex_);
          acquired = true;
          changed_.notify_all();
          changed_.wait(lock, [this] { return release_; });
        }) {}
  ~Holder() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      release_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  bool WaitAcquired() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [this] { return acquired; });
  }
  bool Acquired() {
    std::lock_guard<std::mutex> lock(mutex_);
    return acquired;
  }
  // True when the reservation is still refused after it looked again: the
  // clock moves one poll period at a time until its wait has come round.
  bool StillWaitsAfterAnotherLook() {
    const int before = polls;
    if (!Eventually([&] {
          clock_.AdvanceMs(kPollMs);
          return polls > before;
        })) {
      return false;
    }
    return !Acquired();
  }
  bool Refused() {
    return Eventually([this] { return polls > 0; }) && !Acquired();
  }

  std::atomic<int> polls{0};

 private:
  qv::platform::FakeClock& clock_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool acquired = false;
  bool release_ = false;
  std::thread thread_;
};

TEST(MemoryBudgetTest, ReservationsWaitWhileTheBudgetIsSpent) {
  qv::platform::FakeClock clock;
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Reservation> first(budget.Reserve(60, {}, clock));
  ASSERT_TRUE(first->Held());
  Holder fits(budget, 40, clock);
  ASSERT_TRUE(fits.WaitAcquired());
  EXPECT_EQ(fits.polls.load(), 0);  // never waited
  Holder waits(budget, 30, clock);
  EXPECT_TRUE(waits.Refused());
  EXPECT_TRUE(waits.StillWaitsAfterAnotherLook());
  first.reset();  // the release wakes it: no clock move needed
  ASSERT_TRUE(waits.WaitAcquired());
  EXPECT_EQ(budget.Reserved(), 70u);
}

TEST(MemoryBudgetTest, OneLargerThanTheBudgetRunsAloneAndIsNotOvertaken) {
  qv::platform::FakeClock clock;
  MemoryBudget budget(100);
  std::optional<Holder> small(std::in_place, budget, 10, clock);
  ASSERT_TRUE(small->WaitAcquired());
  std::optional<Holder> large(std::in_place, budget, 500, clock);
  EXPECT_TRUE(large->Refused());  // waits for the small one
  Holder behind(budget, 10, clock);  // would fit, but the large one asked first
  EXPECT_TRUE(behind.Refused());
  EXPECT_TRUE(behind.StillWaitsAfterAnotherLook());
  small.reset();
  ASSERT_TRUE(large->WaitAcquired());
  EXPECT_TRUE(behind.StillWaitsAfterAnotherLook());  // nothing fits beside it
  EXPECT_EQ(budget.Reserved(), 500u);
  large.reset();
  EXPECT_TRUE(behind.WaitAcquired());
}

TEST(MemoryBudgetTest, StopIsAskedOncePerPollPeriodAndEndsAWaitWithoutAReservation) {
  qv::platform::FakeClock clock;
  MemoryBudget budget(100);
  const MemoryBudget::Reservation all = budget.Reserve(100, {}, clock);
  std::atomic<int> asked{0};
  auto refused = std::async(std::launch::async, [&] {
    return budget.Reserve(1, [&asked] { return ++asked >= 3; }, clock, kPollMs).Held();
  });
  // Asked once before the first wait, then once at the end of each period.
  for (int ask = 1; ask < 3; ++ask) {
    ASSERT_TRUE(Eventually([&] { return asked.load() == ask && clock.Waiters() == 1; })) << ask;
    clock.AdvanceMs(kPollMs - 1);
    EXPECT_EQ(asked.load(), ask);
    clock.AdvanceMs(1);
  }
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(refused.get());
  EXPECT_EQ(asked.load(), 3);
  EXPECT_EQ(budget.Reserved(), 100u);
  EXPECT_TRUE(budget.Reserve(0, {}, clock).Held());  // nothing needed: never waits
}

}  // namespace
