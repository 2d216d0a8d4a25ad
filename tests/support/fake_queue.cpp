/*
 * Fakes an event queue that can stand alone or wrap an inner queue. Register, unregister and post
 * calls are all logged as text lines in calls_. Every post goes through Accept, which applies the
 * hook, the refusals and the forwarding. Standing alone, Deliver queues events and sets the one
 * subscriber signal; PullEvent moves them to pulled_, where they stay until ReleaseEvent. With
 * inner_ set, pull, has-event, release and endpoint calls go to the inner queue. mutex_ guards the
 * state, and hooks and inner calls run after it is let go.
 */
#include "tests/support/fake_queue.h"

#include <utility>

#include "platform/utf.h"

namespace qvtest {

using qv::platform::Utf16ToUtf8;

void FakeQueue::CheckSignal(xplat::EventSignal* signal) {
  // Sticky: one pull, check or unregister with a signal other than the registered one keeps
  // WrongSignal true. The caller holds mutex_.
  if (inner_ == nullptr) wrongSignal_ |= signal != subscriber_;
}

bool FakeQueue::RegisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) {
  bool refused;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("register " + Utf16ToUtf8(fullName));
    refused = !refuseRegister_.empty() && fullName == refuseRegister_;
    if (inner_ == nullptr) {
      // The last registered signal becomes the subscriber even when the registration is then
      // reported as failed.
      subscriber_ = signal;
      return registerResult_ && !refused;
    }
  }
  return !refused && inner_->RegisterEvent(fullName, signal);
}

bool FakeQueue::UnregisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back("unregister " + Utf16ToUtf8(fullName));
    if (inner_ == nullptr) {
      CheckSignal(signal);
      return true;
    }
  }
  return inner_->UnregisterEvent(fullName, signal);
}

bool FakeQueue::Accept(const EventData& record, uint32_t timeoutMs, bool forward) {
  std::function<void(const EventData&)> hook;
  bool refused;
  bool swallow;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = postHook_;
    ++postAttempts_;
    calls_.push_back("post " + Utf16ToUtf8(record.FullName()) + " " + Utf16ToUtf8(record.dataText));
    // Refusal by name comes first and does not use up the count. Otherwise refusePosts_ above 0
    // refuses that many posts, and below 0 refuses every post. For example, RefusePosts(2) refuses
    // the next two posts and lets the third through.
    refused = !refusePostsNamed_.empty() && record.name == refusePostsNamed_;
    if (!refused && refusePosts_ != 0) {
      refused = true;
      if (refusePosts_ > 0) --refusePosts_;
    }
    swallow = swallow_;
  }
  // The hook sees every attempt, refused ones included. It runs without mutex_, so it may call
  // back into the fake.
  if (hook) hook(record);
  if (refused) return false;
  if (forward && inner_ != nullptr && !swallow) {
    // Raised before the inner post, so an inner pull on another thread, which lowers it, cannot
    // run first. A failed inner post undoes it and is left out of posts_.
    ++unpulled_;
    if (!inner_->PostEvent(&record)) {
      --unpulled_;
      return false;
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    posts_.push_back({record, timeoutMs});
  }
  // Wakes WaitForPosts; only accepted posts are recorded.
  posted_.notify_all();
  return true;
}

// Posts carry timeout 0, while Queue keeps its caller's timeout.
bool FakeQueue::PostEvent(const EventData* record) { return Accept(*record, 0, true); }

bool FakeQueue::Queue(EventData& record, uint32_t timeoutMs) { return Accept(record, timeoutMs, true); }

EventData* FakeQueue::PullEvent(xplat::EventSignal* const& signal) {
  if (inner_ != nullptr) {
    EventData* event = inner_->PullEvent(signal);
    if (event != nullptr) --unpulled_;
    return event;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  CheckSignal(signal);
  if (queued_.empty()) return nullptr;
  // The pulled event's address is handed out, and ReleaseEvent finds it by that address.
  pulled_.push_back(std::move(queued_.front()));
  queued_.pop_front();
  return &pulled_.back();
}

bool FakeQueue::HasEvent(xplat::EventSignal* const& signal) {
  if (inner_ != nullptr) return inner_->HasEvent(signal);
  std::function<bool(int)> hook;
  int call;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    CheckSignal(signal);
    call = ++hasEventCalls_;
    // Without a hook the answer is whether events are queued. A hook gets the 1-based call number
    // instead, so it can script the answer to each call.
    if (!hasEventHook_) return !queued_.empty();
    hook = hasEventHook_;
  }
  return hook(call);
}

bool FakeQueue::ReleaseEvent(EventData* record) {
  if (inner_ != nullptr) return inner_->ReleaseEvent(record);
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = pulled_.begin(); it != pulled_.end(); ++it) {
    // An address that was never pulled, or was already released, gives false.
    if (&*it == record) {
      released_.push_back(Utf16ToUtf8(record->FullName()));
      pulled_.erase(it);
      return true;
    }
  }
  return false;
}

std::u16string FakeQueue::GetEndpointId() {
  if (inner_ != nullptr) return inner_->GetEndpointId();
  std::lock_guard<std::mutex> lock(mutex_);
  return endpointId_;
}

void FakeQueue::SetRegisterResult(bool result) {
  std::lock_guard<std::mutex> lock(mutex_);
  registerResult_ = result;
}

void FakeQueue::RefuseRegister(std::u16string fullName) {
  std::lock_guard<std::mutex> lock(mutex_);
  refuseRegister_ = std::move(fullName);
}

void FakeQueue::RefusePosts(int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusePosts_ = count;
}

void FakeQueue::RefusePostsNamed(std::u16string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  refusePostsNamed_ = std::move(name);
}

void FakeQueue::SetSwallowPosts(bool swallow) {
  std::lock_guard<std::mutex> lock(mutex_);
  swallow_ = swallow;
}

void FakeQueue::SetPostHook(std::function<void(const EventData&)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  postHook_ = std::move(hook);
}

void FakeQueue::SetHasEventHook(std::function<bool(int call)> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hasEventHook_ = std::move(hook);
}

void FakeQueue::SetEndpointId(std::u16string id) {
  std::lock_guard<std::mutex> lock(mutex_);
  endpointId_ = std::move(id);
}

void FakeQueue::Deliver(const std::u16string& category, const std::u16string& name) {
  xplat::EventSignal* subscriber;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.emplace_back(category, name, u"");
    subscriber = subscriber_;
  }
  // Set outside the lock, so a woken thread can pull at once.
  if (subscriber != nullptr) subscriber->Set();
}

std::vector<std::string> FakeQueue::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

std::vector<std::string> FakeQueue::Subscriptions() const {
  std::vector<std::string> lines;
  for (std::string& call : Calls()) {
    // Keeps only lines starting with "register " or "unregister ", in call order.
    if (call.rfind("register ", 0) == 0 || call.rfind("unregister ", 0) == 0) lines.push_back(std::move(call));
  }
  return lines;
}

std::vector<FakeQueue::Post> FakeQueue::Posts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return posts_;
}

std::vector<EventData> FakeQueue::Posted() const {
  std::vector<EventData> events;
  for (Post& post : Posts()) events.push_back(std::move(post.event));
  return events;
}

int FakeQueue::PostAttempts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return postAttempts_;
}

int FakeQueue::HasEventCalls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return hasEventCalls_;
}

std::vector<std::string> FakeQueue::Released() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return released_;
}

size_t FakeQueue::QueuedCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.size();
}

size_t FakeQueue::PulledCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pulled_.size();
}

xplat::EventSignal* FakeQueue::Subscriber() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return subscriber_;
}

bool FakeQueue::WrongSignal() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wrongSignal_;
}

void FakeQueue::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void FakeQueue::ClearPosts() {
  std::lock_guard<std::mutex> lock(mutex_);
  posts_.clear();
}

bool FakeQueue::WaitForPosts(size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives up after kBound and returns false if fewer than count posts were recorded. ClearPosts
  // restarts the count.
  return posted_.wait_for(lock, kBound, [&] { return posts_.size() >= count; });
}

}  // namespace qvtest
