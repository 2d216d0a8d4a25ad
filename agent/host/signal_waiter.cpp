/*
 * Blocks the stop and re-read signals at construction and takes them on one thread with sigwait,
 * handing each to the callback until Stop.
 */
#include "agent/host/signal_waiter.h"

#include <pthread.h>

#include <cerrno>
#include <utility>

namespace qvagent {

SignalWaiter::SignalWaiter() {
  sigemptyset(&set_);
  sigaddset(&set_, SIGINT);
  sigaddset(&set_, SIGTERM);
  sigaddset(&set_, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

SignalWaiter::~SignalWaiter() { Stop(); }

void SignalWaiter::Start(std::function<void(int)> onSignal) {
  if (thread_.joinable()) return;
  onSignal_ = std::move(onSignal);
  stopping_.store(false);
  thread_ = std::thread([this] { Run(); });
}

void SignalWaiter::Stop() {
  if (!thread_.joinable()) return;
  stopping_.store(true);
  // A signal directed at the waiting thread stays pending there (it is
  // blocked) and ends its sigwait.
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void SignalWaiter::Run() {
  for (;;) {
    int signo = 0;
    const int rc = sigwait(&set_, &signo);
    // Checked first, so the SIGTERM sent by Stop is swallowed rather than passed on as a stop.
    if (stopping_.load()) return;
    if (rc != 0) {
      // Any other sigwait error ends the thread.
      if (rc == EINTR) continue;
      return;
    }
    if (onSignal_) onSignal_(signo);
  }
}

}  // namespace qvagent
