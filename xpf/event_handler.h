#pragma once
// Events with manual or automatic reset, and a wait for any of several.
//
// An event is signalled by Set and cleared by Reset. A manual-reset event
// stays signalled until Reset and releases every waiter; an auto-reset event
// releases exactly one waiter per Set (a Set that finds no waiter stays
// pending and ends the next wait at once). Set may be called from any thread.
//
// Time-outs run on the monotonic reading of a clock (the caller's, from its
// environment; the system clock when none is given), so a test that moves a
// fake clock ends them; kInfinite waits without limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace Quarvelon::Xpf {

// The event object behind a handle (opaque outside event_handler.cpp).
struct EventObject;
using EventHandle = EventObject*;

class EventHandler {
 public:
  static constexpr std::uint32_t kInfinite = 0xFFFFFFFF;
  static constexpr std::int32_t kWaitTimeout = 258;
  static constexpr std::int32_t kWaitFailed = -1;
  // Most handles one WaitFor takes.
  static constexpr std::uint32_t kMaxWaitHandles = 64;

  EventHandler() = default;
  virtual ~EventHandler();
  EventHandler(const EventHandler&) = delete;
  EventHandler& operator=(const EventHandler&) = delete;

  // Closes any event held and creates one, not signalled. A null or empty
  // `name` creates an unnamed event. A name without '\' is prefixed with
  // "Global\". A named event is shared by every handler of this process that
  // creates the same name (case-sensitive) while one of them holds it; the
  // later creators get the existing event with its reset kind and state.
  // Names are process-local: there is no system-wide object and no access
  // list. True when an event is held afterwards.
  bool Create(bool manualReset, const char16_t* name = nullptr);
  bool Create(bool manualReset, const std::u16string& name) {
    return Create(manualReset, name.c_str());
  }
  // Releases the event held (the object lives on while other handlers or
  // waits use it).
  void Close();

  // False when no event is held.
  bool Set();
  bool Reset();
  bool IsValid() const { return handle != nullptr; }

  // The handle, null when none; for building wait arrays.
  EventHandle GetHandle() const { return handle; }
  // The address of the handle member.
  EventHandle* GetHandleAddress() { return &handle; }

  // Waits until one of `handles[0..count)` is signalled or `timeoutMs`
  // passes. Returns the 0-based index of the signalled handle (the lowest
  // one when several are; only that one is consumed when it resets
  // automatically), kWaitTimeout (258) when the time ran out, kWaitFailed
  // (-1) when `handles` is null, `count` is 0 or above kMaxWaitHandles, an
  // entry is null, or one event appears twice. A time-out of 0 only tests.
  // The time-out is measured on `clock`'s monotonic reading.
  // REQUIRES: every handle stays held by its handler during the wait.
  static std::int32_t WaitFor(const EventHandle* handles, std::uint32_t count,
                              std::uint32_t timeoutMs,
                              qv::platform::Clock& clock = qv::platform::SystemClock());
  // Waits for this one event: 0, kWaitTimeout or kWaitFailed.
  std::int32_t Wait(std::uint32_t timeoutMs, qv::platform::Clock& clock = qv::platform::SystemClock()) const;

  // How many WaitFor calls are blocked on this event right now (0 without
  // an event).
  std::size_t WaitingCount() const;

 private:
  EventHandle handle = nullptr;
  std::shared_ptr<EventObject> object;
};

}  // namespace Quarvelon::Xpf
