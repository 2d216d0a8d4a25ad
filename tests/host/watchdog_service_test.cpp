// The watchdog is fed while the event queue delivers the host's ping and
// every module runs, and starves as soon as either fails.
#include "agent/host/watchdog_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/broker/message_broker.h"
#include "tests/support/fake_queue.h"
#include "tests/support/memory_registry_store.h"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `feeds` moves past `from`.
bool FedAfter(const std::atomic<int>& feeds, int from) {
  for (int i = 0; i < 500 && feeds.load() <= from; ++i) std::this_thread::sleep_for(10ms);
  return feeds.load() > from;
}

// True when `feeds` stays still over a few watchdog intervals, once an
// OnIdle already under way has had time to finish.
bool Starved(const std::atomic<int>& feeds) {
  std::this_thread::sleep_for(100ms);
  const int before = feeds.load();
  std::this_thread::sleep_for(400ms);
  return feeds.load() == before;
}

TEST(WatchdogServiceTest, FedWhileQueueAndModulesAnswerStarvedOtherwise) {
  struct Case {
    const char* name;
    bool modulesFail;  // a module returns on its own
    bool queueFails;   // the queue stops delivering
  };
  for (const Case c : {Case{"a module returned", true, false}, Case{"the queue stopped delivering", false, true}}) {
    SCOPED_TRACE(c.name);
    // The agent's queue; swallowing posts (accepted, never delivered) makes
    // it a queue that stopped delivering.
    qv::platform::MemoryRegistryStore registry;
    MessageBroker broker{registry};
    qvtest::FakeQueue queue{broker};
    std::atomic<bool> modulesAlive{true};
    std::atomic<int> feeds{0};
    qvagent::WatchdogService service(
        std::chrono::microseconds(100ms), [&] { return modulesAlive.load(); }, [&] { ++feeds; });
    ASSERT_TRUE(service.Start(queue));
    EXPECT_TRUE(FedAfter(feeds, 2));

    if (c.modulesFail) modulesAlive = false;
    if (c.queueFails) queue.SetSwallowPosts(true);
    EXPECT_TRUE(Starved(feeds));

    // Both healthy again: fed again.
    modulesAlive = true;
    queue.SetSwallowPosts(false);
    EXPECT_TRUE(FedAfter(feeds, feeds.load()));
    service.Stop();
  }
}

}  // namespace
