// libQvTestGateFilter.so: a programmatic filter whose LogFilter waits while
// a gate is closed, so that a test can hold a working thread in the middle of
// a file. The test loads the library itself (the loader hands the filter the
// same instance) and drives the gate through the functions below.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "interfaces/log_filter.h"

#define QV_GATE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::mutex gateMutex;
std::condition_variable gateChanged;
bool gateClosed = false;
int gateEntered = 0;

}  // namespace

// Passes every record on, after waiting for the gate to open.
QV_GATE_EXPORT int32_t LogFilter(QvBstr* /*fields*/, int32_t /*count*/, QvEmitRecordFn /*emit*/,
                                 void* /*context*/) {
  std::unique_lock<std::mutex> lock(gateMutex);
  ++gateEntered;
  gateChanged.notify_all();
  gateChanged.wait(lock, [] { return !gateClosed; });
  return QV_LOG_FILTER_PASS;
}

// Closes the gate and forgets earlier calls.
QV_GATE_EXPORT void QvGateClose() {
  std::lock_guard<std::mutex> lock(gateMutex);
  gateClosed = true;
  gateEntered = 0;
}

QV_GATE_EXPORT void QvGateOpen() {
  {
    std::lock_guard<std::mutex> lock(gateMutex);
    gateClosed = false;
  }
  gateChanged.notify_all();
}

// True once LogFilter has been called since the gate closed; false when
// `timeoutMs` passed first.
QV_GATE_EXPORT bool QvGateWaitEntered(int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(gateMutex);
  return gateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [] { return gateEntered > 0; });
}

// True once LogFilter has been called `count` times since the gate closed
// (while it stays closed: `count` threads are held in it); false when
// `timeoutMs` passed first.
QV_GATE_EXPORT bool QvGateWaitEnteredTimes(int32_t count, int32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(gateMutex);
  return gateChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return gateEntered >= count; });
}
