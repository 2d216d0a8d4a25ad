#pragma once
// WatchdogService: feeds the service manager's watchdog while the host works.
//
// A proof of life ("WATCHDOG=1") is sent only when both hold:
//   - the event queue delivers: the service posts a ping event to itself and
//     it came back within half the watchdog interval;
//   - every module is still inside its Execute, unless a stop was asked for
//     (`modulesAlive` answers that).
// A module that returned on its own, or a queue that stopped delivering,
// starves the watchdog and the service manager restarts the agent. A module
// thread busy for long inside its own work is not seen: the host cannot ask a
// module whether it makes progress.
#include <atomic>
#include <chrono>
#include <functional>

#include "agent/host/queue_service.h"

namespace qvagent {

class WatchdogService final : public QueueService {
 public:
  static constexpr char16_t kPingEvent[] = u"EPS.Service.HostPing";

  // `interval`: the service manager's watchdog interval; `feed` sends one
  // proof of life (NotifyWatchdog outside tests).
  WatchdogService(std::chrono::microseconds interval, std::function<bool()> modulesAlive,
                  std::function<void()> feed);

  std::string Name() const override { return "watchdog"; }

 private:
  void Handle(const EventData& event) override;
  void OnIdle() override;

  using Clock = std::chrono::steady_clock;
  const Clock::duration limit_;  // half the interval
  const Clock::duration pingEvery_;
  std::function<bool()> modulesAlive_;
  std::function<void()> feed_;
  bool pingPending_ = false;
  Clock::time_point pingSent_{};
  Clock::time_point lastAnswer_{};
  bool starved_ = false;
};

}  // namespace qvagent
