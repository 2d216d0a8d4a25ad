#pragma once
// ThreadContextLog: what a working thread of the log manager is started with.
//
// The starter allocates it and hands it to the thread's body, which copies
// what it needs and deletes it (with its event lists) before its first wait;
// from then on the thread uses only its own copies. The events and the
// logger are not owned: the service object keeps them alive until the
// thread has been joined; nor are the parts of the environment.
#include <cstdint>
#include <string>
#include <vector>

#include "logmgr/log_mgr_policy.h"
#include "platform/env.h"
#include "xpf/machine_env.h"
#include "xpf/xpf_thread.h"

class CLogger;

class ThreadContextLog : public Quarvelon::Xpf::ThreadContextBase {
 public:
  using EventList = std::vector<Quarvelon::Xpf::EventHandler*>;

  // `waitEvents`: the stage's wake events, in the order the body expects
  // them; `signalEvents`: the events it sets; `stopEvent`: the manual-reset
  // stop event of the thread that runs the body.
  ThreadContextLog(EventList waitEvents, EventList signalEvents, Quarvelon::Xpf::EventHandler* stopEvent,
                   uint32_t timeoutMs, const LogMgrPolicy& policy, std::u16string endpointId, const CLogger* logger,
                   const qv::platform::Env& env = qv::MachineEnv())
      : ThreadContextBase(nullptr, 0, nullptr, 0, stopEvent, timeoutMs),
        policy(policy),
        endpointId(std::move(endpointId)),
        logger(logger),
        env(env),
        waitEvents_(std::move(waitEvents)),
        signalEvents_(std::move(signalEvents)) {
    SetWaitList(waitEvents_.data(), static_cast<uint32_t>(waitEvents_.size()));
    SetSignalList(signalEvents_.data(), static_cast<uint32_t>(signalEvents_.size()));
  }
  ~ThreadContextLog() override = default;

  // The event at `index` of a list, null when the list is shorter.
  Quarvelon::Xpf::EventHandler* WaitEvent(uint32_t index) const {
    return index < GetWaitCount() ? GetWaitList()[index] : nullptr;
  }
  Quarvelon::Xpf::EventHandler* SignalEvent(uint32_t index) const {
    return index < GetSignalCount() ? GetSignalList()[index] : nullptr;
  }

  LogMgrPolicy policy;      // the policy in force when the thread was started
  std::u16string endpointId;  // the agent's endpoint identifier, empty when unknown
  const CLogger* logger;    // may be null: the thread then logs nothing
  qv::platform::Env env;    // how the thread reaches the operating system

 private:
  EventList waitEvents_;  // storage of the base's lists
  EventList signalEvents_;
};
