#pragma once
// MessageBroker: the agent's event queue, in process.
//
// Publish/subscribe by full event name (category + "." + name). Subscribers
// are identified by the address of their wake-up signal. Each subscriber has
// one FIFO: a posted record is copied once for every subscriber of its full
// name, appended to that subscriber's FIFO, and the subscriber's signal is
// set once per record. A record nobody subscribes to is accepted and dropped.
//
// Full names match without regard to the case of ASCII letters, as event
// names do on the agent's other platform ("EPS.Service.TerminateThread" and
// "eps.service.terminatethread" are one event); other characters match
// exactly.
//
// Every operation is safe from any number of threads. Signals are set while
// the broker's lock is held, so a subscriber that has unregistered (the call
// has returned) is never signalled afterwards and may destroy its signal.
// When a subscriber's last subscription ends, its queued records are dropped,
// so a new signal at the same address starts empty. Records handed out by
// PullEvent stay valid until ReleaseEvent, whatever happens to the
// subscription.
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "interfaces/event_queue.h"

namespace qv::platform {
class RegistryStore;
}

class MessageBroker final : public EventQueueInterface {
 public:
  // Registry value of the agent key that holds the endpoint identifier.
  static constexpr char16_t kEndpointIdValue[] = u"EndpointId";

  // `registry` (which must outlive the broker) answers GetEndpointId.
  // The store must outlive the broker.
  explicit MessageBroker(qv::platform::RegistryStore& registry);
  ~MessageBroker();

  MessageBroker(const MessageBroker&) = delete;
  MessageBroker& operator=(const MessageBroker&) = delete;

  void Reserved0() override {}
  void Reserved1() override {}
  void Reserved2() override {}
  void Reserved3() override {}

  // False for a null signal.
  bool RegisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) override;
  // True when the subscription existed.
  bool UnregisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) override;
  // False for a null record or when memory runs out.
  bool PostEvent(const EventData* record) override;
  EventData* PullEvent(xplat::EventSignal* const& signal) override;
  bool HasEvent(xplat::EventSignal* const& signal) override;
  bool ReleaseEvent(EventData* record) override;
  // The string value "EndpointId" of the agent key; empty when the key or
  // value is missing or not a string.
  std::u16string GetEndpointId() override;

  // Case folding of full names (ASCII letters to lower case).
  static std::u16string FoldName(std::u16string_view fullName);

 private:
  struct Subscriber {
    std::set<std::u16string> names;  // folded full names
    std::deque<std::unique_ptr<EventData>> queue;
  };

  qv::platform::RegistryStore& registry_;
  std::mutex mutex_;
  std::map<std::u16string, std::set<xplat::EventSignal*>> byName_;  // folded full name -> subscribers
  std::map<xplat::EventSignal*, Subscriber> subscribers_;
  std::unordered_map<EventData*, std::unique_ptr<EventData>> pulled_;  // handed out, not yet released
};
