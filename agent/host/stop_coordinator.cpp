/*
 * Counts running modules and stop requests; WaitForModules, on the waiting thread, turns each new
 * stop request into up to maxPosts_ calls of post_, repostEvery_ apart, until every module has
 * returned.
 */
#include "agent/host/stop_coordinator.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#include "platform/clock.h"

namespace qvagent {

StopCoordinator::StopCoordinator(std::function<void()> post, std::chrono::milliseconds repostEvery,
                                 unsigned maxPosts, const qv::platform::Env& env)
    : post_(std::move(post)),
      repostEvery_(std::max(repostEvery, std::chrono::milliseconds(0))),
      maxPosts_(maxPosts == 0 ? 1 : maxPosts),
      clock_(env.clock()) {}

void StopCoordinator::ModuleStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++running_;
}

void StopCoordinator::ModuleReturned() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_ > 0) --running_;
  }
  changed_.notify_all();
}

void StopCoordinator::RequestStop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++stopRequests_;
  }
  changed_.notify_all();
}

void StopCoordinator::WaitForModules() {
  std::unique_lock<std::mutex> lock(mutex_);
  unsigned handledRequests = 0;  // stop requests already turned into a post
  unsigned budget = 0;           // posts left for the current request
  while (running_ > 0) {
    // Requests arriving between two checks share one budget: with maxPosts 3 and two SIGTERMs seen
    // together, three posts follow, not six.
    if (stopRequests_ != handledRequests) {
      handledRequests = stopRequests_;
      budget = maxPosts_;
    }
    if (budget > 0) {
      --budget;
      ++postsMade_;
      // post_ runs unlocked, so ModuleReturned and RequestStop are not held up by it.
      lock.unlock();
      post_();
      lock.lock();
      if (running_ == 0) break;
      const unsigned seen = stopRequests_;
      const uint64_t deadlineMs = clock_.MonotonicMs() + static_cast<uint64_t>(repostEvery_.count());
      clock_.WaitUntil(lock, changed_, deadlineMs, [&] { return running_ == 0 || stopRequests_ != seen; });
      continue;
    }
    // Budget spent: waits without a deadline until a module returns or a new request restarts the
    // posts.
    const unsigned seen = stopRequests_;
    changed_.wait(lock, [&] { return running_ == 0 || stopRequests_ != seen; });
  }
}

bool StopCoordinator::StopRequested() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopRequests_ > 0;
}

unsigned StopCoordinator::PostsMade() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return postsMade_;
}

}  // namespace qvagent
