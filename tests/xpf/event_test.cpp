/*
 * Exercises EventHandler, an event that is either manual-reset (stays set until Reset) or
 * auto-reset (one successful wait consumes it). It covers Create, Set, Reset, Wait with an
 * optional clock, the static WaitFor over several handles, WaitingCount and named events. Threads
 * are lined up by polling WaitingCount instead of sleeping, so a test never depends on timing.
 * kLongBound only bounds a wait that would otherwise hang when a test fails.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "xpf/event_handler.h"

namespace {

using Quarvelon::Xpf::EventHandle;
using Quarvelon::Xpf::EventHandler;

constexpr std::uint32_t kLongBound = 20000;  // ms; only reached when a test fails

// Blocks until `count` WaitFor calls are in place on `event`.
void AwaitWaiters(const EventHandler& event, std::size_t count) {
  while (event.WaitingCount() < count) std::this_thread::yield();
}

// Every malformed handle list is refused with kWaitFailed before any waiting starts, even with
// kInfinite as the bound. A handler on which Create was never called refuses Set, Reset and Wait.
TEST(EventHandlerWaitFor, RefusesBadArgumentsWithoutWaiting) {
  EventHandler a;
  EventHandler b;
  ASSERT_TRUE(a.Create(false));
  ASSERT_TRUE(b.Create(false));
  const EventHandle pair[] = {a.GetHandle(), b.GetHandle()};
  const EventHandle withNull[] = {a.GetHandle(), nullptr};
  const EventHandle twice[] = {a.GetHandle(), a.GetHandle()};
  // One handle past kMaxWaitHandles; every entry is the same event, but the count alone must be
  // enough to refuse it.
  std::vector<EventHandle> tooMany(EventHandler::kMaxWaitHandles + 1, a.GetHandle());
  const struct {
    const char* label;
    const EventHandle* handles;
    std::uint32_t count;
  } cases[] = {
      {"null array", nullptr, 1},
      {"count 0", pair, 0},
      {"null entry", withNull, 2},
      {"same event twice", twice, 2},
      {"more than the limit", tooMany.data(), static_cast<std::uint32_t>(tooMany.size())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(EventHandler::WaitFor(c.handles, c.count, EventHandler::kInfinite),
              EventHandler::kWaitFailed);
  }
  EventHandler none;
  EXPECT_FALSE(none.Set());
  EXPECT_FALSE(none.Reset());
  EXPECT_EQ(none.Wait(0), EventHandler::kWaitFailed);
}

// All three events are auto-reset, so each successful WaitFor consumes exactly one signal.
TEST(EventHandlerWaitFor, ReturnsTheLowestSignalledIndexAndConsumesOnlyIt) {
  EventHandler events[3];
  for (EventHandler& e : events) ASSERT_TRUE(e.Create(false));
  // The third handle is read through GetHandleAddress, so both accessors must yield the same
  // usable handle.
  const EventHandle handles[] = {events[0].GetHandle(), events[1].GetHandle(),
                                 *events[2].GetHandleAddress()};
  EXPECT_EQ(EventHandler::WaitFor(handles, 3, 0), EventHandler::kWaitTimeout);
  events[2].Set();
  events[1].Set();
  // Events 1 and 2 are both set; the lowest index, 1, is reported and consumed, and event 2 stays
  // set for the next call.
  EXPECT_EQ(EventHandler::WaitFor(handles, 3, 0), 1);
  EXPECT_EQ(EventHandler::WaitFor(handles, 3, 0), 2);
  EXPECT_EQ(EventHandler::WaitFor(handles, 3, 0), EventHandler::kWaitTimeout);
}

// The wait measures time on the FakeClock passed in, so only AdvanceMs moves it toward the 50 ms
// bound.
TEST(EventHandlerWaitFor, TimesOutWhenItsClockPassesTheBound) {
  EventHandler event;
  ASSERT_TRUE(event.Create(true));
  qv::platform::FakeClock clock;
  std::int32_t result = -2;
  std::thread waiter([&] { result = event.Wait(50, clock); });
  // Advancing the clock is only meaningful once the waiter is registered both on the event and on
  // the clock; otherwise the advance could be missed.
  AwaitWaiters(event, 1);
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.AdvanceMs(49);
  EXPECT_EQ(event.WaitingCount(), 1u);  // one millisecond short: still waiting
  clock.AdvanceMs(1);
  waiter.join();
  EXPECT_EQ(result, EventHandler::kWaitTimeout);
  EXPECT_EQ(event.WaitingCount(), 0u);  // the timed-out waiter left the list
  event.Set();
  // The event is manual-reset, so after a timed-out wait a later Set still satisfies a zero-length
  // wait.
  EXPECT_EQ(event.Wait(0, clock), 0);
}

TEST(EventHandlerReset, ManualStaysSetAutoIsConsumedOnceAndASetWithoutWaiterStaysPending) {
  EventHandler manual;
  EventHandler automatic;
  ASSERT_TRUE(manual.Create(true));
  // Auto-reset, so the second successful Wait below must time out.
  ASSERT_TRUE(automatic.Create(false, u""));
  EXPECT_TRUE(manual.Set());
  EXPECT_TRUE(automatic.Set());
  EXPECT_TRUE(automatic.Set());  // two Sets with nobody waiting: one pending signal
  EXPECT_EQ(manual.Wait(0), 0);
  EXPECT_EQ(manual.Wait(0), 0);
  EXPECT_EQ(automatic.Wait(0), 0);
  EXPECT_EQ(automatic.Wait(0), EventHandler::kWaitTimeout);
  EXPECT_TRUE(manual.Reset());
  EXPECT_EQ(manual.Wait(0), EventHandler::kWaitTimeout);
}

// Each round waits until exactly the still-blocked threads are registered, then does one Set and
// waits for one more thread to wake. For 4 waiters, round 1 expects 4 registered, then 1 woken and
// 3 still waiting.
TEST(EventHandlerThreads, AutoResetReleasesExactlyOneWaiterPerSet) {
  EventHandler event;
  ASSERT_TRUE(event.Create(false));
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      // A return other than 0 means the bound ran out or the wait failed; both count as failures.
      if (event.Wait(kLongBound) != 0) ++failures;
      ++woken;
    });
  }
  for (int released = 1; released <= kWaiters; ++released) {
    AwaitWaiters(event, static_cast<std::size_t>(kWaiters - released + 1));
    event.Set();
    while (woken.load() < released) std::this_thread::yield();
    EXPECT_EQ(event.WaitingCount(), static_cast<std::size_t>(kWaiters - released));
    EXPECT_EQ(woken.load(), released);
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(event.Wait(0), EventHandler::kWaitTimeout);  // no Set was left over
}

// All four threads are registered before the single Set, so a manual-reset event must release
// every one of them with result 0.
TEST(EventHandlerThreads, ManualResetReleasesEveryWaiter) {
  EventHandler event;
  ASSERT_TRUE(event.Create(true));
  constexpr int kWaiters = 4;
  std::atomic<int> released{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&] {
      if (event.Wait(kLongBound) == 0) ++released;
    });
  }
  AwaitWaiters(event, kWaiters);
  event.Set();
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(released.load(), kWaiters);
}

// stop is manual-reset and never set; only work, at index 1, can end the wait.
TEST(EventHandlerThreads, WaitAnyWakesOnTheEventSetLaterAndLeavesTheOthers) {
  EventHandler stop;
  EventHandler work;
  ASSERT_TRUE(stop.Create(true));
  ASSERT_TRUE(work.Create(false));
  std::int32_t result = -2;
  std::thread waiter([&] {
    const EventHandle handles[] = {stop.GetHandle(), work.GetHandle()};
    result = EventHandler::WaitFor(handles, 2, kLongBound);
  });
  AwaitWaiters(work, 1);
  work.Set();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(work.Wait(0), EventHandler::kWaitTimeout);  // handed over, not left set
  // After WaitFor returns, neither event still lists the waiter, including the event that did not
  // fire.
  EXPECT_EQ(stop.WaitingCount(), 0u);
  EXPECT_EQ(work.WaitingCount(), 0u);
}

// Two threads hand a turn back and forth through two auto-reset events; a
// lost wake-up would stall one of them until the bound.
TEST(EventHandlerThreads, PingPongLosesNoWakeUp) {
  EventHandler ping;
  EventHandler pong;
  EventHandler idle;  // never set: makes every wait a wait-any
  ASSERT_TRUE(ping.Create(false));
  ASSERT_TRUE(pong.Create(false));
  ASSERT_TRUE(idle.Create(true));
  constexpr int kRounds = 2000;
  std::atomic<int> failures{0};
  std::thread other([&] {
    const EventHandle handles[] = {idle.GetHandle(), ping.GetHandle()};
    for (int i = 0; i < kRounds; ++i) {
      // Any result other than 1 (timeout or failure) is counted, and pong is still set so the main
      // loop is not left blocked.
      if (EventHandler::WaitFor(handles, 2, kLongBound) != 1) ++failures;
      pong.Set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.Set();
    if (pong.Wait(kLongBound) != 0) ++failures;
  }
  other.join();
  EXPECT_EQ(failures.load(), 0);
}

// Names are shared within one process. A "Global\\" prefix names the same event as the bare name,
// while "Local\\" names a different one.
TEST(EventHandlerNames, SameNameSharesOneEventWithinTheProcess) {
  EventHandler first;
  EventHandler second;
  EventHandler prefixed;
  EventHandler local;
  ASSERT_TRUE(first.Create(true, u"xpf-test"));
  // When the name already exists, the existing event's reset mode wins over the argument given
  // here.
  ASSERT_TRUE(second.Create(false, u"xpf-test"));  // gets the existing manual event
  ASSERT_TRUE(prefixed.Create(false, u"Global\\xpf-test"));
  ASSERT_TRUE(local.Create(false, u"Local\\xpf-test"));
  EXPECT_EQ(first.GetHandle(), second.GetHandle());
  EXPECT_EQ(first.GetHandle(), prefixed.GetHandle());
  EXPECT_NE(first.GetHandle(), local.GetHandle());
  first.Set();
  EXPECT_EQ(second.Wait(0), 0);
  EXPECT_EQ(second.Wait(0), 0);  // manual reset, as created first
  // The event named with "Local\\" is separate, so setting first does not reach it.
  EXPECT_EQ(local.Wait(0), EventHandler::kWaitTimeout);

  first.Close();
  second.Close();
  prefixed.Close();
  EventHandler fresh;  // the name died with its last holder
  ASSERT_TRUE(fresh.Create(false, u"xpf-test"));
  // A new event under the old name starts unset and auto-reset, with no state carried over from
  // the closed one.
  EXPECT_EQ(fresh.Wait(0), EventHandler::kWaitTimeout);
}

}  // namespace
