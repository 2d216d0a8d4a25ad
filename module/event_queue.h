#pragma once
// EventQueueBinding: loads the agent's event queue library
// (libMessageBroker.so) and holds the table of operations it hands out
// (EventQueueInterface, interfaces/event_queue.h).
#include <cstdint>
#include <string>

#include "interfaces/event_data.h"
#include "interfaces/event_queue.h"
#include "module/event_signal.h"
#include "platform/env.h"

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
