#pragma once
// EPSModule: the base of a service module hosted by the agent.
//
// It owns what a module needs to talk to the agent's event queue: the binding
// to the queue library, the module's wake-up signal (set by the queue whenever
// a record is queued for this module), the list of event names it subscribed
// to and the wait time-out. It offers subscription, wait, pull, release and
// post operations as virtual operations and a default handler loop that a
// derived module replaces.
//
// The virtual operations form a fixed table (slot numbers below) that derived
// modules and the host rely on: do not reorder them or add any before the
// destructor.
//
// Threading: every operation runs on the thread that called the module's
// Execute entry point. The one exception is the wake-up signal, which the
// queue sets from whichever thread posts for this module, and
// InterruptRetrySleep, which any thread may call.
//
// Failure handling: when the queue library is missing, every queue operation
// degrades to doing nothing (registrations and posts false, HasEvent false,
// PullEvent null); WaitForEvent then only returns false after each time-out.
// Exceptions are not caught here; they reach the entry point.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/env.h"

class EventData;
class EventQueueBinding;
class EventQueueInterface;
namespace xplat {
class EventSignal;
}

// The module interface: an abstract table of operations without data.
class EPSModuleInterface {
 public:
  // Slot 0: the handler loop; returns when the module must stop.
  virtual void Execute() = 0;
  // Slot 1: true when an event is queued for the module; false when a whole
  // wait time-out passed without one.
  virtual bool WaitForEvent() = 0;
  // Slot 2: the next record queued for the module, or null. The record
  // belongs to the queue; hand it back with ReleaseEvent once handled.
  virtual EventData* PullEvent() = 0;
  // Slot 3: true while a record is queued for the module.
  virtual bool HasEvent() = 0;
  // Slot 4: gives a pulled record back to the queue.
  virtual void ReleaseEvent(EventData* record) = 0;
  // Slot 5: time-out of every later wait, in milliseconds.
  virtual void SetWaitTimeout(uint32_t milliseconds) = 0;
  // Slot 6: subscribes to a full event name ("category.name").
  virtual bool RegisterEvent(std::u16string fullName) = 0;
  // Slot 7: ends a subscription.
  virtual bool UnregisterEvent(std::u16string fullName) = 0;
  // Slot 8: posts a new record built from a full name, payload bytes and code.
  virtual bool SendEvent(std::u16string fullName, uint32_t length, const uint8_t* bytes,
                         int32_t code) = 0;
  // Slot 9: posts a copy of record, retrying once a second within timeoutMs.
  virtual bool QueueEvent(EventData& record, uint32_t timeoutMs) = 0;
  // Slot 10.
  virtual ~EPSModuleInterface() = default;
};

class EPSModule : public EPSModuleInterface {
 public:
  static constexpr char16_t kTerminateEvent[] = u"EPS.Service.TerminateThread";
  static constexpr char16_t kUpgradeEventPrefix[] = u"EPS.Upgrade.";
  // Subscribed to by the default handler loop only.
  static constexpr char16_t kModuleEvent[] = u"EPS.Service.EPSModule";
  static constexpr uint32_t kDefaultWaitTimeoutMs = 30000;
  // Pause between two posting attempts of QueueEvent.
  static constexpr uint32_t kRetryIntervalMs = 1000;

  // Stores the name, creates the wake-up signal (named after the module),
  // binds the event queue (loading the queue library as EventQueueBinding
  // does, from `env`) and subscribes to "EPS.Service.TerminateThread" and
  // "EPS.Upgrade.<moduleName>" (results ignored). The retry pauses run on
  // `env`'s clock, which must outlive the module.
  EPSModule(std::u16string moduleName, const qv::platform::Env& env);

  // As above, but binds `queue` (null: as if the queue library were missing)
  // instead of loading the queue library. Nothing is unloaded.
  EPSModule(std::u16string moduleName, EventQueueInterface* queue, const qv::platform::Env& env);

  EPSModule(const EPSModule&) = delete;
  EPSModule& operator=(const EPSModule&) = delete;

  // Unsubscribes the two constructor names, then every name ever passed to
  // RegisterEvent (results ignored), unloads the queue library and deletes
  // the wake-up signal.
  ~EPSModule() override;

  // The default handler loop: subscribes to "EPS.Service.EPSModule", then
  // waits and pulls until it receives "EPS.Service.TerminateThread", writing
  // a progress line after every wait. It does not react to the upgrade event.
  void Execute() override;
  // Returns at once when an event is queued; otherwise waits on the wake-up
  // signal for the wait time-out, again and again while wake-ups come without
  // a queued event (each wait a whole time-out).
  bool WaitForEvent() override;
  EventData* PullEvent() override;
  bool HasEvent() override;
  void ReleaseEvent(EventData* record) override;
  void SetWaitTimeout(uint32_t milliseconds) override;
  // Records the name (always, even without a queue, duplicates kept) and
  // subscribes with the wake-up signal.
  bool RegisterEvent(std::u16string fullName) override;
  // Ends the subscription; the recorded names are left unchanged.
  bool UnregisterEvent(std::u16string fullName) override;
  // Posts a fresh record: category and name split at the last '.' (a name
  // without '.' gives the whole text to both), the code, this module as
  // sender, and a private zero-terminated copy of the length bytes.
  bool SendEvent(std::u16string fullName, uint32_t length, const uint8_t* bytes,
                 int32_t code) override;
  // Sets the record's sender to this module and posts it; a refused post is
  // retried after a pause of kRetryIntervalMs, for timeoutMs / 1000 attempts
  // in all (at least one). The pause is a sleep of the environment's clock
  // (so tests move a fake clock instead of waiting). False when every attempt
  // failed or the pause was interrupted.
  bool QueueEvent(EventData& record, uint32_t timeoutMs) override;

  // Cuts short the pause of a QueueEvent in progress on the module's thread,
  // and every later one (that QueueEvent then gives up). Any thread.
  void InterruptRetrySleep() { retryInterrupt_.Interrupt(); }

  const std::u16string& ModuleName() const { return moduleName_; }
  uint32_t WaitTimeout() const { return waitTimeoutMs_; }
  const std::vector<std::u16string>& RegisteredNames() const { return registeredNames_; }
  bool IsQueueBound() const;
  // The agent's endpoint identifier as the bound queue reports it; empty
  // without a queue.
  std::u16string GetEndpointId() const;

 protected:
  // Writes one progress line (UTF-8, with its line feed) to standard output
  // and flushes it, so that lines of several modules never interleave.
  static void PrintLine(const std::string& utf8Line);

  // Set by a derived handler loop when it must end; the base never sets it.
  bool stop_ = false;

 private:
  EventQueueInterface* Queue() const;
  // Subscribes the constructor's two names; signal and binding exist already.
  void Start();

  std::u16string moduleName_;
  qv::platform::Clock& clock_;
  std::unique_ptr<EventQueueBinding> queueBinding_;
  uint32_t waitTimeoutMs_ = kDefaultWaitTimeoutMs;
  std::unique_ptr<xplat::EventSignal> wakeUpSignal_;
  std::vector<std::u16string> registeredNames_;
  qv::platform::SleepInterrupt retryInterrupt_;
};

// Runs one service module the way the module's Execute entry point does:
// create (factory), run its handler loop, delete it. Returns 0 when the loop
// ran and the module was deleted, and also when the factory returned null
// (allocation failed; nothing runs); -1 when an exception escaped the
// creation, the loop or the deletion. The factory must allocate with
// new (std::nothrow), so that a throwing constructor releases the memory.
int32_t RunServiceModule(const std::function<EPSModule*()>& factory);
