#include "xpf/event_handler.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <new>
#include <vector>

#include "platform/process_lifetime.h"

namespace Quarvelon::Xpf {
namespace {

// One call of WaitFor. It is released exactly once: by the first event that
// hands it a signal, or by its own time-out. Whoever releases it first wins;
// a later attempt fails, so an auto-reset signal offered to a waiter that is
// already gone moves on to the next waiter instead of being lost.
struct Waiter {
  std::mutex mutex;
  std::condition_variable wake;
  bool released = false;
  std::int32_t result = EventHandler::kWaitTimeout;

  bool Release(std::int32_t index) {
    std::lock_guard<std::mutex> lock(mutex);
    if (released) return false;
    released = true;
    result = index;
    wake.notify_one();
    return true;
  }
};

struct WaitEntry {
  Waiter* waiter;
  std::int32_t index;  // position of the event in that waiter's array
};

}  // namespace

// Lock order: an event's mutex, then a waiter's. A waiter never holds its own
// mutex while it takes an event's, and it leaves every event's list (under
// that event's mutex) before its WaitFor returns, so an event never touches
// a waiter that is gone.
struct EventObject {
  explicit EventObject(bool manualReset) : manualReset(manualReset) {}

  void Set() {
    std::lock_guard<std::mutex> lock(mutex);
    if (manualReset) {
      signalled = true;
      for (const WaitEntry& entry : waiters) entry.waiter->Release(entry.index);
      waiters.clear();
      return;
    }
    // Auto reset: hand the signal to the longest-waiting waiter that takes
    // it; the event stays unsignalled. Nobody took it: it stays pending.
    std::size_t i = 0;
    bool handedOver = false;
    for (; i < waiters.size() && !handedOver; ++i) {
      handedOver = waiters[i].waiter->Release(waiters[i].index);
    }
    waiters.erase(waiters.begin(), waiters.begin() + static_cast<std::ptrdiff_t>(i));
    if (!handedOver) signalled = true;
  }

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    signalled = false;
  }

  void Forget(const Waiter* waiter) {
    std::lock_guard<std::mutex> lock(mutex);
    std::erase_if(waiters, [waiter](const WaitEntry& e) { return e.waiter == waiter; });
  }

  const bool manualReset;
  std::mutex mutex;
  bool signalled = false;
  std::vector<WaitEntry> waiters;  // oldest first
};

namespace {

// Named events of this process. An entry lives while some handler holds its
// event; expired entries are swept at the next named Create.
struct NameTable {
  std::mutex mutex;
  std::map<std::u16string, std::weak_ptr<EventObject>> events;
};

NameTable& Names() {
  // Never destroyed: usable at exit.
  static NameTable* table = qv::platform::BuildForProcessLifetime([] { return new NameTable(); });
  return *table;
}

}  // namespace

EventHandler::~EventHandler() { Close(); }

void EventHandler::Close() {
  handle = nullptr;
  object.reset();
}

bool EventHandler::Create(bool manualReset, const char16_t* name) {
  Close();
  try {
    if (name == nullptr || *name == u'\0') {
      object = std::make_shared<EventObject>(manualReset);
    } else {
      std::u16string fullName(name);
      if (fullName.find(u'\\') == std::u16string::npos) fullName.insert(0, u"Global\\");
      NameTable& table = Names();
      std::lock_guard<std::mutex> lock(table.mutex);
      std::erase_if(table.events, [](const auto& entry) { return entry.second.expired(); });
      auto found = table.events.find(fullName);
      if (found != table.events.end()) object = found->second.lock();
      if (!object) {
        object = std::make_shared<EventObject>(manualReset);
        table.events[fullName] = object;
      }
    }
  } catch (const std::bad_alloc&) {
    object.reset();
  }
  handle = object.get();
  return handle != nullptr;
}

bool EventHandler::Set() {
  if (handle == nullptr) return false;
  handle->Set();
  return true;
}

bool EventHandler::Reset() {
  if (handle == nullptr) return false;
  handle->Reset();
  return true;
}

std::int32_t EventHandler::Wait(std::uint32_t timeoutMs, qv::platform::Clock& clock) const {
  if (handle == nullptr) return kWaitFailed;
  return WaitFor(&handle, 1, timeoutMs, clock);
}

std::size_t EventHandler::WaitingCount() const {
  if (handle == nullptr) return 0;
  std::lock_guard<std::mutex> lock(handle->mutex);
  return handle->waiters.size();
}

std::int32_t EventHandler::WaitFor(const EventHandle* handles, std::uint32_t count,
                                   std::uint32_t timeoutMs, qv::platform::Clock& clock) {
  if (handles == nullptr || count == 0 || count > kMaxWaitHandles) return kWaitFailed;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (handles[i] == nullptr) return kWaitFailed;
    for (std::uint32_t j = 0; j < i; ++j) {
      if (handles[j] == handles[i]) return kWaitFailed;
    }
  }
  const std::uint64_t deadlineMs = clock.MonotonicMs() + timeoutMs;

  // Visit the events in index order: the first one found signalled is taken
  // (unless an event visited earlier released the waiter meanwhile); every
  // other one gets the waiter in its list, so a Set after the visit wakes it.
  Waiter waiter;
  std::uint32_t listed = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    EventObject& event = *handles[i];
    std::lock_guard<std::mutex> lock(event.mutex);
    if (event.signalled) {
      if (waiter.Release(static_cast<std::int32_t>(i)) && !event.manualReset) {
        event.signalled = false;
      }
      break;
    }
    if (timeoutMs == 0) continue;  // a test only: nobody to wake
    event.waiters.push_back({&waiter, static_cast<std::int32_t>(i)});
    listed = i + 1;
  }

  {
    std::unique_lock<std::mutex> lock(waiter.mutex);
    if (!waiter.released) {
      const auto isReleased = [&waiter] { return waiter.released; };
      bool signalled = true;
      if (timeoutMs == kInfinite) {
        waiter.wake.wait(lock, isReleased);
      } else if (timeoutMs != 0) {
        signalled = clock.WaitUntil(lock, waiter.wake, deadlineMs, isReleased);
      } else {
        signalled = false;
      }
      if (!signalled) {
        waiter.released = true;  // a Set from now on passes this waiter by
        waiter.result = kWaitTimeout;
      }
    }
  }
  for (std::uint32_t i = 0; i < listed; ++i) handles[i]->Forget(&waiter);
  return waiter.result;
}

}  // namespace Quarvelon::Xpf
