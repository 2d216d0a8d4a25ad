/*
 * Implements EventQueueInterface in memory so module tests can inspect each call. Records move
 * from queued to pulled when handed out, and on release they are logged in released by full name.
 * Each operation taking a signal sets wrongSignal on a mismatch with the latest registered one.
 */
#pragma once
// An in-process stand-in for the agent's event queue that records every call.
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "platform/utf.h"

class FakeQueue final : public EventQueueInterface {
 public:
  void Reserved0() override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  bool RegisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) override {
    calls.push_back("register " + qv::platform::Utf16ToUtf8(fullName));
    // Each call replaces subscriber, so only the latest registered signal is compared later.
    subscriber = signal;
    return registerResult;
  }
  bool UnregisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) override {
    calls.push_back("unregister " + qv::platform::Utf16ToUtf8(fullName));
    // The flag is sticky: once any mismatch sets it, it stays set.
    wrongSignal |= signal != subscriber;
    return true;
  }
  bool PostEvent(const EventData* record) override {
    // A refused post still counts as an attempt; refusePosts counts down, and after that posts are
    // accepted and copied.
    ++postAttempts;
    if (refusePosts > 0) {
      --refusePosts;
      return false;
    }
    posted.push_back(*record);
    return true;
  }
  EventData* PullEvent(xplat::EventSignal* const& signal) override {
    wrongSignal |= signal != subscriber;
    if (queued.empty()) return nullptr;
    pulled.push_back(std::move(queued.front()));
    queued.pop_front();
    // The pointer stays valid until ReleaseEvent, since std::list elements do not move when others
    // are added or erased.
    return &pulled.back();
  }
  bool HasEvent(xplat::EventSignal* const& signal) override {
    wrongSignal |= signal != subscriber;
    ++hasEventCalls;
    // The count is bumped first, so the hook sees 1 on the first call; a set hook overrides the
    // queue's real contents.
    if (hasEventHook) return hasEventHook(hasEventCalls);
    return !queued.empty();
  }
  bool ReleaseEvent(EventData* record) override {
    for (auto it = pulled.begin(); it != pulled.end(); ++it) {
      // Records are matched by address, so any pointer not handed out by PullEvent, null included,
      // returns false.
      if (&*it == record) {
        released.push_back(qv::platform::Utf16ToUtf8(record->FullName()));
        pulled.erase(it);
        return true;
      }
    }
    return false;
  }
  std::u16string GetEndpointId() override { return u"endpoint"; }

  // Queues a record for the subscriber and sets its signal, as the queue does.
  void Deliver(const std::u16string& category, const std::u16string& name) {
    queued.emplace_back(category, name, u"");
    // Without a subscriber, the record is still queued but no signal is set.
    if (subscriber != nullptr) subscriber->Set();
  }

  bool registerResult = true;
  int refusePosts = 0;  // posts refused before the next one is accepted
  int postAttempts = 0;
  int hasEventCalls = 0;
  bool wrongSignal = false;  // an operation came with another subscriber's signal
  std::function<bool(int call)> hasEventHook;
  xplat::EventSignal* subscriber = nullptr;
  std::vector<std::string> calls;
  std::vector<EventData> posted;
  std::deque<EventData> queued;
  std::list<EventData> pulled;  // handed out, not yet released
  std::vector<std::string> released;
};
