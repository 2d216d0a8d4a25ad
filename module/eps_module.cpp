/*
 * Provides the base of a service module: a named wake-up signal, a binding to the event queue, and
 * a loop that waits on the signal and pulls records until a terminate record arrives. Both
 * constructors create the signal before the binding and then register the terminate and upgrade
 * names. Every queue helper tolerates an absent queue by returning false or null. RunServiceModule
 * builds a module through a factory, runs its loop and deletes it.
 */
#include "module/eps_module.h"

#include <cstdio>
#include <exception>
#include <utility>

#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "module/event_signal.h"
#include "platform/utf.h"

EPSModule::EPSModule(std::u16string moduleName, const qv::platform::Env& env)
    : moduleName_(std::move(moduleName)), clock_(env.clock()) {
  // The signal exists before the queue is bound, so that the queue never
  // sees a subscriber without one.
  wakeUpSignal_ = std::make_unique<xplat::WinEventSignal>(moduleName_, clock_);
  // This constructor builds its binding from the environment; the other wraps a queue the caller
  // supplies.
  queueBinding_ = std::make_unique<EventQueueBinding>(env);
  // Start goes through RegisterEvent, so both names are also recorded for the destructor.
  Start();
}

EPSModule::EPSModule(std::u16string moduleName, EventQueueInterface* queue, const qv::platform::Env& env)
    : moduleName_(std::move(moduleName)), clock_(env.clock()) {
  wakeUpSignal_ = std::make_unique<xplat::WinEventSignal>(moduleName_, clock_);
  queueBinding_ = std::make_unique<EventQueueBinding>(queue);
  Start();
}

void EPSModule::Start() {
  RegisterEvent(kTerminateEvent);
  RegisterEvent(kUpgradeEventPrefix + moduleName_);
}

EPSModule::~EPSModule() {
  UnregisterEvent(kTerminateEvent);
  UnregisterEvent(kUpgradeEventPrefix + moduleName_);
  // Every name ever registered, first to last; the constructor's two names
  // are thus ended a second time, which the queue tolerates.
  for (const std::u16string& name : registeredNames_) UnregisterEvent(name);
  // Names are ended before the binding is unloaded because UnregisterEvent needs the queue.
  if (queueBinding_->HoldsLibrary()) queueBinding_->Unload();
  queueBinding_.reset();
  // The signal is released last, after the binding it was registered with.
  wakeUpSignal_.reset();
}

EventQueueInterface* EPSModule::Queue() const {
  return queueBinding_ ? queueBinding_->Queue() : nullptr;
}

bool EPSModule::IsQueueBound() const { return Queue() != nullptr; }

std::u16string EPSModule::GetEndpointId() const {
  EventQueueInterface* queue = Queue();
  return queue != nullptr ? queue->GetEndpointId() : std::u16string();
}

void EPSModule::PrintLine(const std::string& utf8Line) {
  std::fputs(utf8Line.c_str(), stdout);
  std::fflush(stdout);
}

void EPSModule::Execute() {
  // Registered only while the loop runs, and ended when TerminateThread arrives.
  RegisterEvent(kModuleEvent);
  bool stopping = false;
  while (!stopping) {
    if (WaitForEvent()) {
      EventQueueInterface* queue = Queue();
      // Each wake-up drains every record waiting for this signal, not just one.
      while (queue != nullptr && queue->HasEvent(wakeUpSignal_.get())) {
        EventData* record = queue->PullEvent(wakeUpSignal_.get());
        if (record == nullptr) continue;
        if (record->category == u"EPS.Service") {
          if (record->name == u"TerminateThread") {
            stopping = true;
            UnregisterEvent(kModuleEvent);
          } else if (record->name == u"EPSModule") {
            PrintLine("EPS.Service.EPSModule event/message received\n");
          }
        }
        queue->ReleaseEvent(record);
        // Stops only after the terminate record has been released, so no pulled record is left
        // unreleased.
        if (stopping) break;
      }
    }
    // Printed after every wake-up and every time-out, including once more after termination.
    PrintLine("**** Running " + qv::platform::Utf16ToUtf8(moduleName_) + " Thread ****\n");
  }
}

bool EPSModule::WaitForEvent() {
  if (HasEvent()) return true;
  for (;;) {
    // Returns false on a time-out; Execute then prints its line and waits again.
    if (!wakeUpSignal_->Wait(waitTimeoutMs_)) return false;
    // A wake-up can come without a record for us (a record already pulled
    // after an earlier wake-up): wait a whole time-out again then.
    if (IsQueueBound() && HasEvent()) return true;
  }
}

EventData* EPSModule::PullEvent() {
  EventQueueInterface* queue = Queue();
  return queue != nullptr ? queue->PullEvent(wakeUpSignal_.get()) : nullptr;
}

bool EPSModule::HasEvent() {
  EventQueueInterface* queue = Queue();
  return queue != nullptr && queue->HasEvent(wakeUpSignal_.get());
}

void EPSModule::ReleaseEvent(EventData* record) {
  EventQueueInterface* queue = Queue();
  if (queue != nullptr) queue->ReleaseEvent(record);
}

void EPSModule::SetWaitTimeout(uint32_t milliseconds) { waitTimeoutMs_ = milliseconds; }

bool EPSModule::RegisterEvent(std::u16string fullName) {
  // Recorded before the queue is asked, even when there is no queue or registration fails, so the
  // destructor still ends it.
  registeredNames_.push_back(fullName);
  EventQueueInterface* queue = Queue();
  return queue != nullptr && queue->RegisterEvent(fullName, wakeUpSignal_.get());
}

bool EPSModule::UnregisterEvent(std::u16string fullName) {
  EventQueueInterface* queue = Queue();
  return queue != nullptr && queue->UnregisterEvent(fullName, wakeUpSignal_.get());
}

bool EPSModule::SendEvent(std::u16string fullName, uint32_t length, const uint8_t* bytes,
                          int32_t code) {
  EventData record;
  // The full name is split into category and name, the fields that Execute compares.
  EventData::SplitFullName(fullName, record.category, record.name);
  record.code = code;
  record.sender = moduleName_;
  // The record keeps its payload zero-terminated; a null source with a
  // non-zero length posts no payload rather than reading through null.
  if (bytes != nullptr) record.SetPayload(bytes, length);
  EventQueueInterface* queue = Queue();
  return queue != nullptr && queue->PostEvent(&record);
}

bool EPSModule::QueueEvent(EventData& record, uint32_t timeoutMs) {
  record.sender = moduleName_;
  // A time-out shorter than one interval gives zero attempts, yet one post is still tried before
  // the loop returns false.
  const uint32_t attempts = timeoutMs / kRetryIntervalMs;
  for (uint32_t n = 0;;) {
    // Sleeps only between attempts; a false result from SleepFor, as when retryInterrupt_
    // interrupts it, gives up at once.
    if (n > 0 && !clock_.SleepFor(kRetryIntervalMs, &retryInterrupt_)) {
      return false;
    }
    if (queueBinding_->Post(record)) return true;
    ++n;
    if (n >= attempts) return false;
  }
}

int32_t RunServiceModule(const std::function<EPSModule*()>& factory) {
  try {
    EPSModule* module = factory();
    // A null module counts as success, and no loop is run.
    if (module == nullptr) return 0;
    // The module is deleted whether its loop returns or throws.
    std::unique_ptr<EPSModule> owned(module);
    owned->Execute();
    owned.reset();
    return 0;
  } catch (...) {
    // Any exception from the factory, the loop or the deletion is reported as -1.
    return -1;
  }
}
