#pragma once
// The module's subscriber signal: xplat::EventSignal (interfaces/event_signal.h)
// over an event of the portability layer.
#include <cstdint>
#include <memory>
#include <string>

#include "interfaces/event_signal.h"

namespace Quarvelon::Xpf {
class EventHandler;
}

namespace xplat {

// The signal over an unnamed auto-reset event of the portability layer. The
// name is kept only as a member; it names no system object.
class WinEventSignal : public EventSignal {
 public:
  // Creates the event, not signalled.
  explicit WinEventSignal(std::u16string name);
  // Closes the event.
  ~WinEventSignal() override;

  bool Reset() override;
  bool Set() override;
  bool Wait(uint32_t timeoutMs) override;

 private:
  std::unique_ptr<Quarvelon::Xpf::EventHandler> event_;
};

}  // namespace xplat
