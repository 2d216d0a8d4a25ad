#include "xpf/xpf_thread.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace Quarvelon::Xpf {

// Shared by the owner and the running thread, so that neither depends on the
// other's lifetime: the thread holds its State (and through it its stop
// event) until its procedure has returned, whatever became of the owner.
struct EpsXpfThread::State {
  ThreadProc proc = nullptr;
  void* context = nullptr;
  std::shared_ptr<EventHandler> stopEvent;
  std::thread thread;  // touched by the owner only

  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool finished = false;
  std::uint32_t threadId = 0;
  std::uint32_t exitCode = 0;
};

namespace {

std::shared_ptr<EventHandler> NewStopEvent() {
  auto event = std::make_shared<EventHandler>();
  event->Create(true, nullptr);
  return event;
}

}  // namespace

EpsXpfThread::EpsXpfThread() : stopEvent(NewStopEvent()) {}

EpsXpfThread::~EpsXpfThread() {
  if (state) {
    // Nobody can reach this thread any more: ask it to stop, and let it run
    // out on its own.
    stopEvent->Set();
    state->thread.detach();
  }
}

bool EpsXpfThread::Start(ThreadProc proc, void* context) {
  if (state || proc == nullptr) return false;
  auto next = std::make_shared<State>();
  next->proc = proc;
  next->context = context;
  next->stopEvent = stopEvent;
  try {
    next->thread = std::thread([run = next] {
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->threadId = static_cast<std::uint32_t>(gettid());
        run->started = true;
      }
      run->changed.notify_all();
      const std::uint32_t code = run->proc(run->context);
      {
        std::lock_guard<std::mutex> lock(run->mutex);
        run->exitCode = code;
        run->finished = true;
      }
      run->changed.notify_all();
    });
  } catch (const std::system_error&) {
    return false;
  }
  {
    std::unique_lock<std::mutex> lock(next->mutex);
    next->changed.wait(lock, [&next] { return next->started; });
    threadId = next->threadId;
  }
  state = std::move(next);
  return true;
}

void EpsXpfThread::RequestStop() {
  if (state) stopEvent->Set();
}

bool EpsXpfThread::Join(std::uint32_t timeoutMs, std::uint32_t* exitCode, qv::platform::Clock& clock) {
  if (!state) return true;
  bool ended = false;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    const auto isFinished = [this] { return state->finished; };
    if (timeoutMs == kInfinite) {
      state->changed.wait(lock, isFinished);
      ended = true;
    } else {
      ended = clock.WaitUntil(lock, state->changed, clock.MonotonicMs() + timeoutMs, isFinished);
    }
    if (ended && exitCode != nullptr) *exitCode = state->exitCode;
  }
  if (ended) {
    state->thread.join();  // the procedure has returned; this is quick
    stopEvent->Reset();
  } else {
    state->thread.detach();
    stopEvent = NewStopEvent();
  }
  state.reset();
  threadId = 0;
  return ended;
}

}  // namespace Quarvelon::Xpf
