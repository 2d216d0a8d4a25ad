#pragma once
// The wake-up signal of a queue subscriber. The event queue sets it, from
// whatever thread posts, each time it queues a record for the subscriber; the
// subscriber waits on it and then pulls. The signal's address identifies the
// subscriber to the queue.
#include <cstdint>
#include <string>
#include <utility>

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

}  // namespace xplat
