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
//
// Every age (of the ping, of the last answer) is a reading of the monotonic
// clock of the environment the service was given.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "agent/host/queue_service.h"
#include "xpf/machine_env.h"

namespace qvagent {

class WatchdogService final : public QueueService {
 public:
  static constexpr char16_t kPingEvent[] = u"EPS.Service.HostPing";

  // `interval`: the service manager's watchdog interval; `feed` sends one
  // proof of life (NotifyWatchdog outside tests); `env`'s clock (which
  // must outlive the service) measures every period.
  WatchdogService(std::chrono::microseconds interval, std::function<bool()> modulesAlive,
                  std::function<void()> feed, const qv::platform::Env& env = qv::MachineEnv());

  std::string Name() const override { return "watchdog"; }

 private:
  void Handle(const EventData& event) override;
  void OnIdle() override;

  // Milliseconds of the clock's monotonic reading.
  const uint64_t limitMs_;  // half the interval
  const uint64_t pingEveryMs_;
  std::function<bool()> modulesAlive_;
  std::function<void()> feed_;
  bool pingPending_ = false;
  std::optional<uint64_t> pingSent_;    // none yet: the first idle call pings
  std::optional<uint64_t> lastAnswer_;  // none yet: not fed, nothing to complain of
  bool starved_ = false;
};

}  // namespace qvagent
