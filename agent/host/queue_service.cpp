/*
 * Runs one service thread that waits on its own event signal, drains every record the queue holds
 * for it, then calls OnIdle. Start prepares the service, subscribes the signal to each event name
 * (unregistering the names if one fails) and starts the thread; Stop sets stopping_, wakes both
 * the signal wait and any SleepUnlessStopping, joins, then unsubscribes. Handle and OnIdle run on
 * that thread, and an exception from either is reported while the loop goes on.
 */
#include "agent/host/queue_service.h"

#include <algorithm>
#include <cstdio>

#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "module/event_signal.h"
#include "platform/clock.h"
#include "platform/utf.h"

namespace qvagent {

QueueService::QueueService(std::vector<std::u16string> events, uint32_t idleMs, qv::platform::Clock& clock)
    : events_(std::move(events)), idleMs_(idleMs), clock_(clock) {}

// Only a Start that got as far as the thread leaves anything to stop.
QueueService::~QueueService() {
  if (thread_.joinable()) Stop();
}

bool QueueService::Start(EventQueueInterface& queue) {
  if (!Prepare()) return false;
  queue_ = &queue;
  signal_ = std::make_unique<xplat::WinEventSignal>(qv::platform::Utf8ToUtf16(Name()), clock_);
  for (const std::u16string& name : events_) {
    if (!queue_->RegisterEvent(name, signal_.get())) {
      Complain("cannot subscribe to " + qv::platform::Utf16ToUtf8(name));
      Unsubscribe();
      return false;
    }
  }
  // Cleared so a Start after an earlier Stop runs its loop.
  stopping_ = false;
  thread_ = std::thread([this] { Run(); });
  return true;
}

void QueueService::Stop() {
  {
    // Under the sleep's lock, so a sleeper cannot miss the wake.
    std::lock_guard<std::mutex> lock(sleepMutex_);
    stopping_ = true;
  }
  sleepWake_.notify_all();
  // The thread may be waiting on the signal rather than sleeping, so both are woken.
  if (signal_) signal_->Set();
  if (thread_.joinable()) thread_.join();
  Unsubscribe();
}

void QueueService::Unsubscribe() {
  if (queue_ == nullptr || !signal_) return;
  for (const std::u16string& name : events_) queue_->UnregisterEvent(name, signal_.get());
}

void QueueService::Run() {
  while (!stopping_) {
    // Whether woken by the signal or by idleMs_ passing, the queue is drained and OnIdle follows,
    // so a Wake with no record pending still gets its OnIdle call.
    signal_->Wait(idleMs_);
    while (!stopping_) {
      EventData* event = queue_->PullEvent(signal_.get());
      if (event == nullptr) break;
      try {
        Handle(*event);
      } catch (const std::exception& e) {
        Complain(std::string("event handling failed: ") + e.what());
      }
      // Reached even when Handle threw, so the queue always takes the record back.
      queue_->ReleaseEvent(event);
    }
    if (stopping_) break;
    try {
      OnIdle();
    } catch (const std::exception& e) {
      Complain(std::string("idle step failed: ") + e.what());
    }
  }
}

void QueueService::Wake() {
  if (signal_) signal_->Set();
}

bool QueueService::SleepUnlessStopping(std::chrono::milliseconds duration) {
  std::unique_lock<std::mutex> lock(sleepMutex_);
  // A negative duration counts as zero and returns at once.
  const uint64_t deadlineMs = clock_.MonotonicMs() + static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  return !clock_.WaitUntil(lock, sleepWake_, deadlineMs, [this] { return stopping_.load(); });
}

std::u16string QueueService::EndpointId() const {
  return queue_ != nullptr ? queue_->GetEndpointId() : std::u16string();
}

bool QueueService::Post(EventData& event) {
  event.sender = qv::platform::Utf8ToUtf16("qvagent." + Name());
  // With no queue attached yet the sender is still set and the post reports false.
  return queue_ != nullptr && queue_->PostEvent(&event);
}

void QueueService::Say(const std::string& text) const {
  // One call per line keeps lines whole beside the modules' output.
  std::fprintf(stdout, "qvagent: %s: %s\n", Name().c_str(), text.c_str());
  std::fflush(stdout);
}

void QueueService::Complain(const std::string& text) const {
  std::fprintf(stderr, "qvagent: %s: %s\n", Name().c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace qvagent
