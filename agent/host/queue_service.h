#pragma once
// QueueService: the frame of a host service that answers events of the
// agent's event queue on a thread of its own.
//
// Start subscribes the service's own wake-up signal to its event names and
// starts the thread; the thread pulls and handles every queued record each
// time the signal is set, and calls OnIdle at least once per idle period
// (for polling). Stop ends the thread and unsubscribes.
//
// Idle periods and sleeps are measured on the clock the service was given, so
// a test that moves a fake clock runs them without waiting.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/host/host_service.h"
#include "platform/env.h"
#include "xpf/machine_env.h"

class EventData;

namespace xplat {
class EventSignal;
}

namespace qvagent {

class QueueService : public HostService {
 public:
  ~QueueService() override;

  bool Start(EventQueueInterface& queue) final;
  void Stop() final;

 protected:
  // `events`: full names to subscribe; `idleMs`: longest time between two
  // OnIdle calls, kNoIdle for a service that only answers events (its thread
  // then sleeps until one comes or Stop is asked for); `clock` (which must
  // outlive the service) measures the idle period and SleepUnlessStopping.
  static constexpr uint32_t kNoIdle = 0xFFFFFFFF;
  QueueService(std::vector<std::u16string> events, uint32_t idleMs,
               qv::platform::Clock& clock = qv::MachineEnv().clock());

  // Prepares what the service needs before it subscribes; false (after
  // complaining) when it cannot run.
  virtual bool Prepare() { return true; }
  // One pulled record; the queue takes it back afterwards.
  virtual void Handle(const EventData& event) = 0;
  virtual void OnIdle() {}

  // Posts a copy of `event` with this service's name as its sender.
  bool Post(EventData& event);
  // One line on standard output ("qvagent: <name>: <text>"), or on standard
  // error for Complain.
  void Say(const std::string& text) const;
  void Complain(const std::string& text) const;
  // Wakes the service's thread for an OnIdle call soon. Thread safe; only
  // between Start and Stop.
  void Wake();
  // True once Stop was asked for; a long step gives up when it is.
  bool Stopping() const { return stopping_; }
  // Waits `duration` on the service's clock, or less when Stop is asked
  // for; false when stopping.
  bool SleepUnlessStopping(std::chrono::milliseconds duration);
  qv::platform::Clock& clock() const { return clock_; }
  // The queue's endpoint id (empty before Start).
  std::u16string EndpointId() const;

 private:
  void Run();
  void Unsubscribe();

  const std::vector<std::u16string> events_;
  const uint32_t idleMs_;
  qv::platform::Clock& clock_;
  EventQueueInterface* queue_ = nullptr;
  std::unique_ptr<xplat::EventSignal> signal_;
  std::atomic<bool> stopping_{false};
  std::mutex sleepMutex_;
  std::condition_variable sleepWake_;
  std::thread thread_;
};

}  // namespace qvagent
