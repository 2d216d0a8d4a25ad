// The event queue under concurrent posters, a concurrent consumer and
// subscription churn.
#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

#include "agent/broker/message_broker.h"
#include "tests/broker/test_signal.h"
#include "tests/support/memory_registry_store.h"

namespace {

// Eight posters each post 500 records, with the poster in code and its sequence number in
// extraValue. Two subscribers share the event: one is drained while posting goes on, the other is
// left to pile up.
TEST(BrokerThreadsTest, ManyPostersLoseNothingAndKeepEachPostersOrder) {
  constexpr int kPosters = 8;
  constexpr int kPerPoster = 500;
  qv::platform::MemoryRegistryStore registry;
  MessageBroker broker(registry);
  CountingSignal consumer, bystander;
  xplat::EventSignal* pc = &consumer;
  xplat::EventSignal* pb = &bystander;
  ASSERT_TRUE(broker.RegisterEvent(u"Load.Test", pc));
  ASSERT_TRUE(broker.RegisterEvent(u"Load.Test", pb));

  std::atomic<bool> postingDone{false};
  std::map<int, std::vector<int>> seen;  // poster -> sequence numbers, in pull order
  std::thread puller([&] {
    for (;;) {
      // The flag is read before draining, so the pass that sees it set starts only after every
      // post is done and empties the queue.
      const bool last = postingDone.load();
      while (EventData* record = broker.PullEvent(pc)) {
        // Only the puller thread writes seen, and the main thread reads it only after join, so no
        // lock is needed.
        seen[record->code].push_back(static_cast<int>(record->extraValue));
        broker.ReleaseEvent(record);
      }
      if (last) return;
      std::this_thread::yield();
    }
  });
  // A subscriber that comes and goes while records fly.
  std::thread churn([&] {
    CountingSignal transient;
    xplat::EventSignal* pt = &transient;
    // Registering, polling and unregistering a third signal races with PostEvent and PullEvent the
    // whole time posting runs.
    while (!postingDone.load()) {
      broker.RegisterEvent(u"Load.Test", pt);
      broker.HasEvent(pt);
      broker.UnregisterEvent(u"Load.Test", pt);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p) {
    posters.emplace_back([&broker, p] {
      for (int i = 0; i < kPerPoster; ++i) {
        EventData record(u"Load", u"Test", u"");
        record.code = p;
        record.extraValue = static_cast<uint32_t>(i);
        EXPECT_TRUE(broker.PostEvent(&record));
      }
    });
  }
  for (std::thread& t : posters) t.join();
  postingDone = true;
  puller.join();
  churn.join();

  // One Set per post for each subscriber: 8 × 500 = 4000.
  EXPECT_EQ(consumer.sets.load(), kPosters * kPerPoster);
  EXPECT_EQ(bystander.sets.load(), kPosters * kPerPoster);
  ASSERT_EQ(seen.size(), static_cast<size_t>(kPosters));
  for (const auto& [poster, numbers] : seen) {
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kPerPoster)) << "poster " << poster;
    // Each poster's numbers must come out as 0 to 499 in order, even though posts from different
    // posters interleave.
    for (int i = 0; i < kPerPoster; ++i) ASSERT_EQ(numbers[i], i) << "poster " << poster;
  }
  int queuedForBystander = 0;
  // The bystander was never pulled from during the run, so all 4000 records must still be waiting
  // for it.
  while (EventData* record = broker.PullEvent(pb)) {
    ++queuedForBystander;
    broker.ReleaseEvent(record);
  }
  EXPECT_EQ(queuedForBystander, kPosters * kPerPoster);
}

}  // namespace
