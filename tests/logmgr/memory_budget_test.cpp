// The memory budget of the file stages: reservations that fit run together,
// others wait for a release, one larger than the budget runs alone, and a
// stop ends a wait.
#include "logmgr/memory_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

namespace {

void Pause() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

// A thread that reserves `bytes` and holds them until told to let go.
class Holder {
 public:
  Holder(MemoryBudget& budget, uint64_t bytes)
      : thread_([this, &budget, bytes] {
          const MemoryBudget::Reservation held = budget.Reserve(bytes, {}, 5);
          acquired = true;
          while (!release) Pause();
        }) {}
  ~Holder() {
    release = true;
    thread_.join();
  }
  std::atomic<bool> acquired{false};
  std::atomic<bool> release{false};

 private:
  std::thread thread_;
};

void WaitUntil(const std::atomic<bool>& flag) {
  while (!flag) Pause();
}

TEST(MemoryBudgetTest, ReservationsWaitWhileTheBudgetIsSpent) {
  MemoryBudget budget(100);
  std::optional<MemoryBudget::Reservation> first(budget.Reserve(60, {}));
  ASSERT_TRUE(first->Held());
  Holder fits(budget, 40);
  WaitUntil(fits.acquired);
  Holder waits(budget, 30);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(waits.acquired);
  first.reset();
  WaitUntil(waits.acquired);
  EXPECT_EQ(budget.Reserved(), 70u);
}

TEST(MemoryBudgetTest, OneLargerThanTheBudgetRunsAloneAndIsNotOvertaken) {
  MemoryBudget budget(100);
  std::optional<Holder> small(std::in_place, budget, 10);
  WaitUntil(small->acquired);
  std::optional<Holder> large(std::in_place, budget, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(large->acquired);  // waits for the small one
  Holder behind(budget, 10);      // would fit, but the large one asked first
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(behind.acquired);
  small.reset();
  WaitUntil(large->acquired);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(behind.acquired);  // nothing fits beside it
  EXPECT_EQ(budget.Reserved(), 500u);
  large.reset();
  WaitUntil(behind.acquired);
}

TEST(MemoryBudgetTest, StopEndsAWaitWithoutAReservation) {
  MemoryBudget budget(100);
  const MemoryBudget::Reservation all = budget.Reserve(100, {});
  std::atomic<int> asked{0};
  const MemoryBudget::Reservation refused = budget.Reserve(1, [&asked] { return ++asked >= 3; }, 1);
  EXPECT_FALSE(refused.Held());
  EXPECT_EQ(budget.Reserved(), 100u);
  EXPECT_TRUE(budget.Reserve(0, {}).Held());  // nothing needed: never waits
}

}  // namespace
