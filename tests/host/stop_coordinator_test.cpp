#include "agent/host/stop_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/fake_clock.h"
#include "xpf/machine_env.h"

namespace {

using std::chrono::milliseconds;

constexpr milliseconds kRepost{250};

// Waits (bounded) for another thread to reach a point.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(milliseconds(1));
  return done();
}

TEST(StopCoordinatorTest, ReturnsAtOnceWithoutRunningModules) {
  int posts = 0;
  qvagent::StopCoordinator coordinator([&] { ++posts; }, milliseconds(0), 5);
  coordinator.RequestStop();
  coordinator.WaitForModules();
  EXPECT_EQ(posts, 0);
}

TEST(StopCoordinatorTest, PostsAgainEachIntervalUntilTheModuleHasReturned) {
  // The module only hears the third post (it subscribed late); the post
  // function plays the module. The interval runs on a clock the test moves.
  qv::platform::FakeClock clock;
  const qv::platform::Env env = qv::MachineEnv().WithClock(clock);
  std::atomic<int> posts{0};
  qvagent::StopCoordinator* self = nullptr;
  qvagent::StopCoordinator coordinator(
      [&] {
        if (++posts == 3) self->ModuleReturned();
      },
      kRepost, 60, env);
  self = &coordinator;
  coordinator.ModuleStarted();
  std::thread signalThread([&] { coordinator.RequestStop(); });
  std::thread host([&] { coordinator.WaitForModules(); });
  for (int post = 1; post < 3; ++post) {
    // The host waits out the interval after each post.
    ASSERT_TRUE(Eventually([&] { return posts.load() == post && clock.Waiters() == 1; })) << post;
    clock.AdvanceMs(kRepost.count() - 1);
    EXPECT_EQ(posts.load(), post);
    clock.AdvanceMs(1);
  }
  host.join();
  signalThread.join();
  EXPECT_EQ(posts.load(), 3);
  EXPECT_EQ(coordinator.PostsMade(), 3u);
  EXPECT_EQ(clock.MonotonicMs(), 2 * static_cast<uint64_t>(kRepost.count()));
}

TEST(StopCoordinatorTest, PostsAreBoundedPerStopRequest) {
  // A module that never hears the event: each request is worth three posts;
  // a second request grants three more, and the sixth post finally stops it.
  std::atomic<int> posts{0};
  std::atomic<int> postsBeforeSecondRequest{0};
  std::atomic<bool> secondRequest{false};
  qvagent::StopCoordinator* self = nullptr;
  qvagent::StopCoordinator coordinator(
      [&] {
        const int n = ++posts;
        if (!secondRequest.load()) postsBeforeSecondRequest = n;
        if (n == 6) self->ModuleReturned();
      },
      milliseconds(0), 3);
  self = &coordinator;
  coordinator.ModuleStarted();
  coordinator.RequestStop();
  std::thread host([&] { coordinator.WaitForModules(); });
  while (posts.load() < 3) std::this_thread::yield();
  secondRequest = true;
  coordinator.RequestStop();
  host.join();
  EXPECT_EQ(postsBeforeSecondRequest.load(), 3);
  EXPECT_EQ(posts.load(), 6);
}

TEST(StopCoordinatorTest, ModulesThatReturnByThemselvesNeedNoPost) {
  int posts = 0;
  qvagent::StopCoordinator coordinator([&] { ++posts; }, milliseconds(0), 3);
  coordinator.ModuleStarted();
  coordinator.ModuleStarted();
  std::thread a([&] { coordinator.ModuleReturned(); });
  std::thread b([&] { coordinator.ModuleReturned(); });
  coordinator.WaitForModules();
  a.join();
  b.join();
  EXPECT_EQ(posts, 0);
  EXPECT_FALSE(coordinator.StopRequested());
}

}  // namespace
