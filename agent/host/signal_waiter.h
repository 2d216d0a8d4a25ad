#pragma once
// SIGINT, SIGTERM (stop) and SIGHUP (re-read the configuration) taken
// synchronously by one thread.
//
// The signals are blocked in the constructing thread; every thread started
// afterwards inherits that mask, so the process-directed signal can only be
// taken by sigwait in the waiter's thread and no handler ever runs inside a
// module. REQUIRES: constructed on the main thread before any other thread
// of the process starts.
#include <signal.h>

#include <atomic>
#include <functional>
#include <thread>

namespace qvagent {

class SignalWaiter {
 public:
  SignalWaiter();
  ~SignalWaiter();  // Stops the thread if still running.
  SignalWaiter(const SignalWaiter&) = delete;
  SignalWaiter& operator=(const SignalWaiter&) = delete;

  // Starts the waiting thread; onSignal(signo) runs on it for each signal.
  void Start(std::function<void(int)> onSignal);
  // Ends the waiting thread and joins it; onSignal is not called for the
  // wake-up used to end it. Safe to call twice.
  void Stop();

 private:
  void Run();

  sigset_t set_;
  std::function<void(int)> onSignal_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace qvagent
