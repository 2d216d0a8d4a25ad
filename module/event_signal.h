#pragma once
// The module's subscriber signal: xplat::EventSignal (interfaces/event_signal.h)
// over an event of the portability layer.
#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/event_signal.h"
#include "platform/clock.h"

namespace Quarvelon::Xpf {
class EventHandler;
}

namespace xplat {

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
