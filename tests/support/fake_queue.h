#pragma once
// The event queue's operation table for tests: records every subscription
// and post, refuses what the test tells it to refuse, and either stands alone
// (one subscriber, records delivered by the test) or forwards to a real queue
// (the broker) so that the code under test runs against the real delivery.
// Thread safe; tests wait for posts (bounded) instead of sleeping.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/event_data.h"
#include "interfaces/event_queue.h"

namespace qvtest {

class FakeQueue final : public EventQueueInterface {
 public:
  struct Post {
    EventData event;
    uint32_t timeoutMs;  // 0 through the table's PostEvent, which has none
  };

  // Long enough for a loaded machine under a sanitizer.
  static constexpr std::chrono::seconds kBound{60};

  // Stands alone: the last registered signal is the subscriber; records
  // reach it through Deliver.
  FakeQueue() = default;
  // Forwards subscriptions, pulls and accepted posts to `inner`, which must
  // outlive this queue.
  explicit FakeQueue(EventQueueInterface& inner) : inner_(&inner) {}
  FakeQueue(const FakeQueue&) = delete;
  FakeQueue& operator=(const FakeQueue&) = delete;

  void Reserved0() override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}
  bool RegisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) override;
  bool UnregisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) override;
  bool PostEvent(const EventData* record) override;
  EventData* PullEvent(xplat::EventSignal* const& signal) override;
  bool HasEvent(xplat::EventSignal* const& signal) override;
  bool ReleaseEvent(EventData* record) override;
  std::u16string GetEndpointId() override;

  // A post with a time-out, as the module's queue function makes it; counts
  // and is refused like PostEvent.
  bool Queue(EventData& record, uint32_t timeoutMs);
  // That function, bound to this queue.
  std::function<bool(EventData&, uint32_t)> Function() {
    return [this](EventData& record, uint32_t timeoutMs) { return Queue(record, timeoutMs); };
  }

  // ---- What the test makes it do.
  // RegisterEvent answers `result` (stand-alone only; the subscription is
  // kept either way).
  void SetRegisterResult(bool result);
  // Registering `fullName` fails (nothing forwarded); empty: none fails.
  void RefuseRegister(std::u16string fullName);
  // The next `count` posts are refused; a negative count refuses every post.
  void RefusePosts(int count);
  // Posts of records named `name` (the name without its category) are
  // refused; empty: none is.
  void RefusePostsNamed(std::u16string name);
  // Posts are accepted and recorded but not forwarded: a queue that stopped
  // delivering.
  void SetSwallowPosts(bool swallow);
  // Sees each record as it is handed to PostEvent or Queue, before anything
  // is decided (the caller's record, not a copy). Called without the lock.
  void SetPostHook(std::function<void(const EventData&)> hook);
  // Decides HasEvent (stand-alone) from its call number, counted from 1.
  // Called without the lock, so it may use this queue.
  void SetHasEventHook(std::function<bool(int call)> hook);
  void SetEndpointId(std::u16string id);
  // Queues a record for the subscriber and sets its signal, as the queue
  // does (stand-alone).
  void Deliver(const std::u16string& category, const std::u16string& name);

  // ---- What happened.
  // "register <full name>", "unregister <full name>" and
  // "post <full name> <data text>" lines, in order.
  std::vector<std::string> Calls() const;
  // Only the register and unregister lines.
  std::vector<std::string> Subscriptions() const;
  // The accepted posts (copies), in order.
  std::vector<Post> Posts() const;
  std::vector<EventData> Posted() const;
  int PostAttempts() const;
  // In front of a real queue: records it took and nobody has pulled yet.
  int Unpulled() const { return unpulled_.load(); }
  int HasEventCalls() const;
  // Full names of the records given back with ReleaseEvent (stand-alone).
  std::vector<std::string> Released() const;
  // Records delivered and not yet pulled; pulled and not yet released.
  size_t QueuedCount() const;
  size_t PulledCount() const;
  // The subscriber's signal (stand-alone), null before a registration.
  xplat::EventSignal* Subscriber() const;
  // True when an operation came with another signal than the subscriber's.
  bool WrongSignal() const;
  // Forgets the calls; forgets the posts (PostAttempts keeps counting).
  void ClearCalls();
  void ClearPosts();
  // Waits until at least `count` posts were accepted; false after kBound.
  bool WaitForPosts(size_t count) const;

 private:
  bool Accept(const EventData& record, uint32_t timeoutMs, bool forward);
  void CheckSignal(xplat::EventSignal* signal);

  EventQueueInterface* const inner_ = nullptr;
  mutable std::mutex mutex_;
  mutable std::condition_variable posted_;
  bool registerResult_ = true;
  std::u16string refuseRegister_;
  int refusePosts_ = 0;
  std::u16string refusePostsNamed_;
  bool swallow_ = false;
  std::function<void(const EventData&)> postHook_;
  std::function<bool(int)> hasEventHook_;
  std::u16string endpointId_ = u"endpoint";
  xplat::EventSignal* subscriber_ = nullptr;
  bool wrongSignal_ = false;
  int postAttempts_ = 0;
  // Counted before the post is forwarded: the pull may come first.
  std::atomic<int> unpulled_{0};
  int hasEventCalls_ = 0;
  std::vector<std::string> calls_;
  std::vector<Post> posts_;
  std::deque<EventData> queued_;
  std::list<EventData> pulled_;  // handed out, not yet released; addresses stay put
  std::vector<std::string> released_;
};

}  // namespace qvtest
