#include "module/event_signal.h"

#include "xpf/event_handler.h"

namespace xplat {

using Quarvelon::Xpf::EventHandler;

WinEventSignal::WinEventSignal(std::u16string name, qv::platform::Clock& clock)
    : EventSignal(std::move(name)), event_(std::make_unique<EventHandler>()), clock_(clock) {
  // Unnamed: the name identifies the module, not a shared system object.
  event_->Create(/*manualReset=*/false, nullptr);
}

WinEventSignal::~WinEventSignal() = default;  // the handler closes the event

bool WinEventSignal::Reset() { return event_->Reset(); }

bool WinEventSignal::Set() { return event_->Set(); }

bool WinEventSignal::Wait(uint32_t timeoutMs) { return event_->Wait(timeoutMs, clock_) == 0; }

}  // namespace xplat
