// The watchdog is fed while the event queue delivers the host's ping and
// every module runs, and starves as soon as either fails. Time is a fake
// clock that the test moves one idle period at a time.
#include "agent/host/watchdog_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/broker/message_broker.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_queue.h"
#include "tests/support/memory_registry_store.h"
#include "xpf/machine_env.h"

namespace {

using namespace std::chrono_literals;

constexpr auto kInterval = 100ms;  // half of it is the limit
constexpr uint64_t kIdleMs = 25;   // a quarter of the interval

// The service on a fake clock. Step() moves the clock by one idle period and
// returns once the service's thread has made its idle call(s) and sleeps
// again with nothing to handle.
class Watchdog {
 public:
  Watchdog()
      : service_(
            std::chrono::microseconds(kInterval),
            [this] {
              ++idleCalls_;
              return modulesAlive.load();
            },
            [this] { ++feeds; }, qv::MachineEnv().WithClock(clock_)) {}

  // Started, and the thread waits for its first idle period.
  bool Start() {
    if (!service_.Start(queue)) return false;
    for (int i = 0; i < 5000 && clock_.Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
    return clock_.Waiters() == 1;
  }
  void Stop() { service_.Stop(); }

  bool Step() {
    const int before = idleCalls_;
    clock_.AdvanceMs(kIdleMs);
    return Asleep(before);
  }
  // Steps over `ms` and answers how many feeds came meanwhile.
  int FeedsOver(uint64_t ms) {
    const int before = feeds;
    for (uint64_t t = 0; t < ms; t += kIdleMs) EXPECT_TRUE(Step());
    return feeds - before;
  }

  // The agent's queue; swallowing posts (accepted, never delivered) makes
  // it a queue that stopped delivering.
  qv::platform::MemoryRegistryStore registry;
  MessageBroker broker{registry};
  qvtest::FakeQueue queue{broker};
  std::atomic<bool> modulesAlive{true};
  std::atomic<int> feeds{0};

 private:
  // The idle calls went past `idleCallsBefore`, nothing waits to be pulled,
  // and the thread waits on the clock again. An idle call counts after its
  // ping is posted, and the thread only waits on the clock while nothing is
  // pending, so this holds only once the step is over.
  bool Asleep(int idleCallsBefore) {
    for (int i = 0; i < 5000; ++i) {
      if (idleCalls_ > idleCallsBefore && queue.Unpulled() == 0 && clock_.Waiters() == 1) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  qv::platform::FakeClock clock_;
  std::atomic<int> idleCalls_{0};
  qvagent::WatchdogService service_;
};

TEST(WatchdogServiceTest, FedWhileQueueAndModulesAnswerStarvedOtherwise) {
  struct Case {
    const char* name;
    bool modulesFail;  // a module returns on its own
    bool queueFails;   // the queue stops delivering
    uint64_t fedForMs;  // still fed this long after the fault, once per idle period
  };
  const uint64_t limitMs = std::chrono::milliseconds(kInterval).count() / 2;
  for (const Case c : {Case{"a module returned", true, false, 0},
                       Case{"the queue stopped delivering", false, true, limitMs}}) {
    SCOPED_TRACE(c.name);
    Watchdog watchdog;
    ASSERT_TRUE(watchdog.Start());
    EXPECT_EQ(watchdog.feeds.load(), 0);  // no idle period has passed yet
    // The first idle call pings and the answer feeds; then fed in every
    // idle period of a healthy agent.
    for (int i = 0; i < 8; ++i) EXPECT_GE(watchdog.FeedsOver(kIdleMs), 1) << i;

    if (c.modulesFail) watchdog.modulesAlive = false;
    if (c.queueFails) watchdog.queue.SetSwallowPosts(true);
    // A module that returned counts at once; the last answer of the queue
    // counts for half an interval.
    EXPECT_EQ(watchdog.FeedsOver(c.fedForMs), static_cast<int>(c.fedForMs / kIdleMs));
    EXPECT_EQ(watchdog.FeedsOver(4 * std::chrono::milliseconds(kInterval).count()), 0);

    // Both healthy again: fed again within an interval.
    watchdog.modulesAlive = true;
    watchdog.queue.SetSwallowPosts(false);
    EXPECT_GE(watchdog.FeedsOver(std::chrono::milliseconds(kInterval).count()), 1);
    watchdog.Stop();
  }
}

}  // namespace
