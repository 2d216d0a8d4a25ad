#pragma once
// Threads with a stop protocol, and the base of their start context.
//
// Stop protocol: the owner calls RequestStop (sets the thread's manual-reset
// stop event), then Join. The thread procedure waits on its stop event
// together with its wake events at each wait, and between steps tests the
// stop event with a time-out of 0.
#include <cstdint>
#include <memory>

#include "platform/clock.h"
#include "xpf/event_handler.h"

namespace Quarvelon::Xpf {

// Start context of a working thread; derived contexts add their own fields.
// The lists are arrays of event pointers that the context does not own.
class ThreadContextBase {
 public:
  ThreadContextBase(EventHandler** waitList, std::uint32_t waitCount, EventHandler** signalList,
                    std::uint32_t signalCount, EventHandler* stopEvent, std::uint32_t timeoutMs)
      : waitList(waitList),
        waitCount(waitCount),
        signalList(signalList),
        signalCount(signalCount),
        stopEvent(stopEvent),
        timeoutMs(timeoutMs) {}
  virtual ~ThreadContextBase() = default;
  ThreadContextBase(const ThreadContextBase&) = delete;
  ThreadContextBase& operator=(const ThreadContextBase&) = delete;

  EventHandler** GetWaitList() const { return waitList; }
  std::uint32_t GetWaitCount() const { return waitCount; }
  EventHandler** GetSignalList() const { return signalList; }
  std::uint32_t GetSignalCount() const { return signalCount; }
  EventHandler* GetStopEvent() const { return stopEvent; }
  std::uint32_t GetTimeout() const { return timeoutMs; }

  void SetWaitList(EventHandler** list, std::uint32_t count) {
    waitList = list;
    waitCount = count;
  }
  void SetSignalList(EventHandler** list, std::uint32_t count) {
    signalList = list;
    signalCount = count;
  }

 private:
  EventHandler** waitList;
  std::uint32_t waitCount;
  EventHandler** signalList;
  std::uint32_t signalCount;
  EventHandler* stopEvent;
  std::uint32_t timeoutMs;
};

// The procedure a thread runs; its result is the thread's exit code.
using ThreadProc = std::uint32_t (*)(void* context);

class EpsXpfThread {
 public:
  static constexpr std::uint32_t kInfinite = EventHandler::kInfinite;

  // No thread yet; creates the stop event (manual reset, unnamed).
  EpsXpfThread();
  // Does not wait. A thread still running is detached and asked to stop
  // (its stop event is set; it stays valid until the procedure returns).
  virtual ~EpsXpfThread();
  EpsXpfThread(const EpsXpfThread&) = delete;
  EpsXpfThread& operator=(const EpsXpfThread&) = delete;

  // Runs `proc(context)` on a new thread. False, and nothing started, when a
  // thread is already held, `proc` is null or the system refuses a thread.
  bool Start(ThreadProc proc, void* context);
  // Sets the stop event when a thread is held.
  void RequestStop();
  // Waits at most `timeoutMs` (kInfinite: no limit; measured on `clock`) for
  // the thread to end, then gives it up either way: the handle and identifier are cleared.
  // When the thread ended, the stop event is reset for the next Start and
  // `exitCode` (if not null) receives the procedure's result; true.
  // When the time ran out the thread is not killed: it runs on, detached,
  // keeping its own stop event alive until it returns, and this
  // object gets a fresh stop event for the next Start; false.
  // True at once when no thread is held.
  bool Join(std::uint32_t timeoutMs, std::uint32_t* exitCode = nullptr,
            qv::platform::Clock& clock = qv::platform::SystemClock());

  // The stop event, to store in the thread's context. Its address stays
  // valid for the running thread until its procedure returns, even when
  // this object is destroyed or a Join timed out. A new address is handed
  // out after a Join that timed out.
  EventHandler* GetStopEventAddress() const { return stopEvent.get(); }
  bool IsRunning() const { return state != nullptr; }
  // The system thread identifier (Linux thread id), 0 when none is held.
  std::uint32_t GetThreadId() const { return threadId; }

 private:
  struct State;

  std::shared_ptr<State> state;  // null when no thread is held
  std::uint32_t threadId = 0;
  std::shared_ptr<EventHandler> stopEvent;
};

}  // namespace Quarvelon::Xpf
