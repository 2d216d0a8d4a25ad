/*
 * Keeps a map from case-folded event name to the set of subscriber signals and, per signal, the
 * names it holds and a FIFO of owned record copies. PostEvent copies a record into the FIFO of
 * each signal registered for its folded name and sets that signal. PullEvent moves the front
 * record into pulled_, which keeps it alive until ReleaseEvent takes it back and destroys it. One
 * mutex guards all three containers. Allocation failures are caught and turned into false or null
 * returns instead of escaping through the interface.
 */
#include "agent/broker/message_broker.h"

#include <new>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/registry.h"

MessageBroker::MessageBroker(qv::platform::RegistryStore& registry) : registry_(registry) {}

MessageBroker::~MessageBroker() = default;

// Only the 26 ASCII capitals change, so "EPS.Service" folds to "eps.service", while a letter such
// as "Ä" stays as it is and matches only itself.
std::u16string MessageBroker::FoldName(std::u16string_view fullName) {
  std::u16string folded(fullName);
  for (char16_t& c : folded) {
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  }
  return folded;
}

// Both maps change under one lock, so byName_ and subscribers_ agree. Registering the same name
// and signal twice leaves one entry, since both containers are sets.
bool MessageBroker::RegisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) {
  if (signal == nullptr) return false;
  try {
    const std::u16string key = FoldName(fullName);
    std::lock_guard<std::mutex> lock(mutex_);
    byName_[key].insert(signal);
    subscribers_[signal].names.insert(key);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool MessageBroker::UnregisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) {
  try {
    const std::u16string key = FoldName(fullName);
    std::lock_guard<std::mutex> lock(mutex_);
    const auto named = byName_.find(key);
    // A name the signal never held returns false here, before its queue or its other subscriptions
    // are touched.
    if (named == byName_.end() || named->second.erase(signal) == 0) return false;
    if (named->second.empty()) byName_.erase(named);
    const auto subscriber = subscribers_.find(signal);
    if (subscriber != subscribers_.end()) {
      subscriber->second.names.erase(key);
      // Its last subscription: forget the subscriber and what it left unread.
      if (subscriber->second.names.empty()) subscribers_.erase(subscriber);
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool MessageBroker::PostEvent(const EventData* record) {
  if (record == nullptr) return false;
  try {
    const std::u16string key = FoldName(record->FullName());
    std::lock_guard<std::mutex> lock(mutex_);
    const auto named = byName_.find(key);
    if (named == byName_.end()) return true;  // nobody listens: accepted and dropped
    // Copy for every subscriber first, so that running out of memory queues
    // nothing rather than part of the fan-out.
    std::vector<std::unique_ptr<EventData>> copies;
    copies.reserve(named->second.size());
    // With three subscribers, three copies exist before any queue changes. They are then handed
    // out one per signal, in the set's order.
    for (size_t i = 0; i < named->second.size(); ++i) copies.push_back(std::make_unique<EventData>(*record));
    auto copy = copies.begin();
    for (xplat::EventSignal* signal : named->second) {
      subscribers_[signal].queue.push_back(std::move(*copy++));
      signal->Set();
    }
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

EventData* MessageBroker::PullEvent(xplat::EventSignal* const& signal) {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto subscriber = subscribers_.find(signal);
    if (subscriber == subscribers_.end() || subscriber->second.queue.empty()) return nullptr;
    auto& queue = subscriber->second.queue;
    // The raw pointer is taken before ownership moves, and it is the key by which ReleaseEvent
    // finds the record again.
    EventData* record = queue.front().get();
    pulled_.emplace(record, std::move(queue.front()));
    queue.pop_front();
    return record;
  } catch (const std::bad_alloc&) {
    return nullptr;  // the record stays queued
  }
}

// No try block is needed: a lookup allocates nothing.
bool MessageBroker::HasEvent(xplat::EventSignal* const& signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto subscriber = subscribers_.find(signal);
  return subscriber != subscribers_.end() && !subscriber->second.queue.empty();
}

bool MessageBroker::ReleaseEvent(EventData* record) {
  std::unique_ptr<EventData> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto pulled = pulled_.find(record);
    // Each pulled record can be released once; a second call with the same pointer finds nothing
    // and returns false.
    if (pulled == pulled_.end()) return false;  // not ours: leave it alone
    released = std::move(pulled->second);
    pulled_.erase(pulled);
  }
  return true;  // destroyed here, outside the lock
}

std::u16string MessageBroker::GetEndpointId() {
  try {
    qv::platform::RegistryKey key(registry_);
    // A non-zero result from Open or QueryString means failure, and every failure, including a
    // thrown exception, yields an empty string.
    if (key.Open(qv::kAgentKey, qv::platform::RegAccess::kRead) != 0) return {};
    std::u16string id;
    if (key.QueryString(kEndpointIdValue, &id) != 0) return {};
    return id;
  } catch (const std::exception&) {
    return {};
  }
}
