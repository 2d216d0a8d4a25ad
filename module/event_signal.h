#pragma once
// The wake-up signal of a queue subscriber. The event queue sets it, from
// whatever thread posts, each time it queues a record for the subscriber; the
// subscriber waits on it and then pulls. The signal's address identifies the
// subscriber to the queue.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/clock.h"

namespace Quarvelon::Xpf {
class EventHandler;
}

namespace xplat {

class EventSignal {
 public:
  explicit EventSignal(std::u16string name) : name_(std::move(name)) {}
  virtual ~EventSignal() = default;
  EventSignal(const EventSignal&) = delete;
  EventSignal& operator=(const EventSignal&) = delete;

  // Clears the signal; false when that failed.
  virtual bool Reset() = 0;
  // Signals; true on success. Safe from any thread.
  virtual bool Set() = 0;
  // True only when the signal was set within `timeoutMs` milliseconds
  // (0xFFFFFFFF waits without limit); a successful wait consumes the signal.
  virtual bool Wait(uint32_t timeoutMs) = 0;

  const std::u16string& Name() const { return name_; }

 private:
  std::u16string name_;
};

// The signal over an unnamed auto-reset event of the portability layer. The
// name is kept only as a member; it names no system object.
class WinEventSignal : public EventSignal {
 public:
  // Creates the event, not signalled. Wait's time-outs run on `clock`, which
  // must outlive the signal.
  explicit WinEventSignal(std::u16string name, qv::platform::Clock& clock = qv::platform::SystemClock());
  // Closes the event.
  ~WinEventSignal() override;

  bool Reset() override;
  bool Set() override;
  bool Wait(uint32_t timeoutMs) override;

 private:
  std::unique_ptr<Quarvelon::Xpf::EventHandler> event_;
  qv::platform::Clock& clock_;
};

}  // namespace xplat
