#pragma once
// Turns one stop request (a signal) into terminate events that every module
// really sees.
//
// A module subscribes to the terminate event only once its constructor has
// run, so a request that arrives while a module is still starting would be
// dropped by the queue and the module would never stop. The coordinator
// therefore posts the terminate event at the first request and posts it again
// at a fixed interval for as long as any module is still running, up to a
// bounded number of posts. A module that already stopped is unsubscribed, so
// the extra posts reach nobody.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "platform/env.h"
#include "xpf/machine_env.h"

namespace qvagent {

class StopCoordinator {
 public:
  // post: queues one terminate event; called only from WaitForModules, never
  // with the coordinator's lock held.
  // repostEvery: interval between two posts while modules keep running.
  // maxPosts: bound on the posts made for the stop requests (at least 1).
  // The interval runs on `env`'s clock, which must outlive the coordinator.
  StopCoordinator(std::function<void()> post, std::chrono::milliseconds repostEvery, unsigned maxPosts,
                  const qv::platform::Env& env = qv::MachineEnv());

  // Counts one more running module. REQUIRES: called before the module's
  // thread starts, so that WaitForModules cannot miss it.
  void ModuleStarted();
  // One module's Execute returned. Thread safe.
  void ModuleReturned();
  // Asks every module to stop. Thread safe; any thread (the signal thread).
  // A second request restarts the post budget.
  void RequestStop();

  // Blocks until every started module has returned, posting the terminate
  // event as described above. Returns at once when no module is running.
  void WaitForModules();

  bool StopRequested() const;
  unsigned PostsMade() const;

 private:
  std::function<void()> post_;
  const std::chrono::milliseconds repostEvery_;
  const unsigned maxPosts_;
  qv::platform::Clock& clock_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  unsigned running_ = 0;
  unsigned stopRequests_ = 0;  // requests seen so far
  unsigned postsMade_ = 0;
};

}  // namespace qvagent
