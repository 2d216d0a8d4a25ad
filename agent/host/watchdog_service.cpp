#include "agent/host/watchdog_service.h"

#include <algorithm>

#include "interfaces/event_data.h"
#include "platform/clock.h"

namespace qvagent {
namespace {

// OnIdle runs at least every quarter interval (and at least every second,
// at most every 10 ms), so two chances to feed fall within each half.
uint32_t IdleMs(std::chrono::microseconds interval) {
  const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(interval / 4).count();
  return static_cast<uint32_t>(std::clamp<long long>(quarter, 10, 1000));
}

}  // namespace

WatchdogService::WatchdogService(std::chrono::microseconds interval, std::function<bool()> modulesAlive,
                                 std::function<void()> feed, const qv::platform::Env& env)
    : QueueService({kPingEvent}, IdleMs(interval), env.clock()),
      limitMs_(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(interval / 2).count())),
      pingEveryMs_(IdleMs(interval)),
      modulesAlive_(std::move(modulesAlive)),
      feed_(std::move(feed)) {}

void WatchdogService::Handle(const EventData&) {
  pingPending_ = false;
  lastAnswer_ = clock().MonotonicMs();
}

void WatchdogService::OnIdle() {
  const uint64_t now = clock().MonotonicMs();
  // The answer wakes this thread and OnIdle follows it at once: one ping per
  // idle period, not one per answer.
  // A ping lost for longer than the limit is given up and sent anew, so
  // that a queue that delivers again feeds the watchdog again.
  if (pingPending_ && now - *pingSent_ > limitMs_) pingPending_ = false;
  if (!pingPending_ && (!pingSent_ || now - *pingSent_ >= pingEveryMs_)) {
    EventData ping(u"EPS.Service", u"HostPing", u"");
    if (Post(ping)) {
      pingPending_ = true;
      pingSent_ = now;
    }
  }
  const bool queueAnswers = lastAnswer_ && now - *lastAnswer_ <= limitMs_;
  const bool alive = modulesAlive_();
  if (queueAnswers && alive) {
    feed_();
    starved_ = false;
    return;
  }
  if (!starved_ && lastAnswer_) {
    starved_ = true;
    Complain(alive ? "the event queue has not delivered the host's ping; the watchdog is no longer fed"
                   : "a module returned without a stop; the watchdog is no longer fed");
  }
}

}  // namespace qvagent
