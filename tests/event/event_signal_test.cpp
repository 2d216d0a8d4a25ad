// The module's wake-up signal: an auto-reset event that the queue sets from
// posting threads.
#include <gtest/gtest.h>

#include <thread>

#include "module/event_signal.h"

namespace {

TEST(WinEventSignalTest, StartsClearAndEachSetWakesOneWait) {
  xplat::WinEventSignal signal(u"LogMgrModule");
  EXPECT_EQ(signal.Name(), u"LogMgrModule");
  EXPECT_FALSE(signal.Wait(0));
  EXPECT_TRUE(signal.Set());
  EXPECT_TRUE(signal.Set());  // sets do not count up
  EXPECT_TRUE(signal.Wait(0));
  EXPECT_FALSE(signal.Wait(0)) << "a successful wait consumes the signal";
  EXPECT_TRUE(signal.Set());
  EXPECT_TRUE(signal.Reset());
  EXPECT_FALSE(signal.Wait(0));
}

TEST(WinEventSignalTest, SetFromAnotherThreadEndsAWaitWithoutLimit) {
  xplat::WinEventSignal signal(u"m");
  std::thread poster([&] { signal.Set(); });
  EXPECT_TRUE(signal.Wait(0xFFFFFFFF));
  poster.join();
}

}  // namespace
