#pragma once
// The agent's event queue as the module sees it: EventQueueInterface, the
// table of operations that the queue library (libMessageBroker.so) hands out
// through its exported `GetEventQueueInstance`, and EventQueueBinding, which
// loads that library and holds the interface.
#include <cstdint>
#include <string>

#include "module/event_data.h"
#include "module/event_signal.h"
#include "platform/env.h"

// Operations of the event queue, in slot order. A subscriber is identified
// by the value of its signal pointer; the queue keeps the value, never the
// reference it is passed. Full event names are category + "." + name.
class EventQueueInterface {
 public:
  // Slots 0 to 3 exist for the layout of the table; the module never calls them.
  virtual void Reserved0() = 0;
  virtual void Reserved1() = 0;
  virtual void Reserved2() = 0;
  virtual void Reserved3() = 0;

  // Subscribes `signal` to `fullName`: from then on every posted record with
  // that full name is queued for it and its signal is set. True when
  // subscribed (also when it already was).
  virtual bool RegisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) = 0;
  // Ends that subscription; names never registered are tolerated (false).
  virtual bool UnregisterEvent(const std::u16string& fullName, xplat::EventSignal* const& signal) = 0;
  // Queues a copy of `record` for every subscriber of its full name. True when
  // accepted, also when nobody subscribes (the record is dropped then). The
  // caller keeps and may destroy its record at once.
  virtual bool PostEvent(const EventData* record) = 0;
  // The subscriber's oldest queued record, or null. The record belongs to the
  // queue and stays valid until given back with ReleaseEvent.
  virtual EventData* PullEvent(xplat::EventSignal* const& signal) = 0;
  // True while a record is queued for the subscriber.
  virtual bool HasEvent(xplat::EventSignal* const& signal) = 0;
  // Gives back a pulled record; the caller no longer touches it. False for a
  // pointer the queue did not hand out (it is then left alone).
  virtual bool ReleaseEvent(EventData* record) = 0;
  // The agent's endpoint identifier; empty when none is configured.
  virtual std::u16string GetEndpointId() = 0;

 protected:
  // The interface is never released through this table.
  ~EventQueueInterface() = default;
};

// Signature of the queue library's exported instance function.
using GetEventQueueInstanceFn = EventQueueInterface* (*)();

// Binds the agent's event queue library. Always exists once its owner is
// constructed; Queue() is null when binding failed, and every operation of
// the owner then degrades to doing nothing.
class EventQueueBinding {
 public:
  // Bare name of the queue library (libMessageBroker.so here).
  static constexpr char kLibraryName[] = "MessageBroker";
  static constexpr char kInstanceFunction[] = "GetEventQueueInstance";

  // Loads the library and binds its instance. The library is searched in the
  // folder named by the string value "Path" of the agent's key in `env`'s
  // registry store (used only when it is a terminated string), then beside
  // the executable, then on the default search path; an instance already
  // loaded into the process (by the host) is always the one bound. Prints
  // "MessageBroker.dll not loaded.\n" to standard output when loading fails.
  explicit EventQueueBinding(const qv::platform::Env& env);
  // Binds `queue` directly; nothing is loaded (in-process queues, tests). A
  // null `queue` behaves as a library that is missing (unbound, silent).
  explicit EventQueueBinding(EventQueueInterface* queue);
  // Unloads the library if still held.
  ~EventQueueBinding();

  EventQueueBinding(const EventQueueBinding&) = delete;
  EventQueueBinding& operator=(const EventQueueBinding&) = delete;

  // The bound queue, or null.
  EventQueueInterface* Queue() const { return queue_; }
  bool IsBound() const { return queue_ != nullptr; }
  // True while a library handle is held.
  bool HoldsLibrary() const { return library_ != nullptr; }
  // Unloads the library and unbinds; the owner calls it from its destructor.
  void Unload();

  // Posts a private copy of `record` (its payload re-made as count + 1 bytes
  // with a final zero); false when unbound or refused.
  bool Post(const EventData& record) const;

 private:
  void* library_ = nullptr;
  EventQueueInterface* queue_ = nullptr;
};
