#include "agent/host/stop_coordinator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

using std::chrono::milliseconds;

TEST(StopCoordinatorTest, ReturnsAtOnceWithoutRunningModules) {
  int posts = 0;
  qvagent::StopCoordinator coordinator([&] { ++posts; }, milliseconds(0), 5);
  coordinator.RequestStop();
  coordinator.WaitForModules();
  EXPECT_EQ(posts, 0);
}

TEST(StopCoordinatorTest, PostsAgainUntilTheModuleHasReturned) {
  // The module only hears the third post (it subscribed late); the post
  // function plays the module.
  std::atomic<int> posts{0};
  qvagent::StopCoordinator* self = nullptr;
  qvagent::StopCoordinator coordinator(
      [&] {
        if (++posts == 3) self->ModuleReturned();
      },
      milliseconds(1), 60);
  self = &coordinator;
  coordinator.ModuleStarted();
  std::thread signalThread([&] { coordinator.RequestStop(); });
  coordinator.WaitForModules();
  signalThread.join();
  EXPECT_EQ(posts.load(), 3);
  EXPECT_EQ(coordinator.PostsMade(), 3u);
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
