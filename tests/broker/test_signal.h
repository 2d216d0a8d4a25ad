#pragma once
// A wake-up signal that counts how often the queue set it.
#include <atomic>

#include "interfaces/event_signal.h"

class CountingSignal : public xplat::EventSignal {
 public:
  CountingSignal() : xplat::EventSignal(u"test") {}
  bool Reset() override { return true; }
  bool Set() override {
    sets.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  bool Wait(uint32_t) override { return false; }

  std::atomic<int> sets{0};
};
