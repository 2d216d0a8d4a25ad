#include "platform/clock.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/fake_clock.h"

namespace qv::platform {
namespace {

// Known instants, with their file times worked out from the Unix time.
TEST(FileTimeTest, ConvertsKnownInstants) {
  const struct {
    uint64_t fileTime;
    SystemTime utc;  // year, month, dayOfWeek, day, hour, minute, second, ms
  } cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},                                    // the epoch, a Monday
      {116444736000000000ULL, {1970, 1, 4, 1, 0, 0, 0, 0}},                // Unix epoch, Thursday
      {133536836967890000ULL, {2024, 2, 4, 29, 12, 34, 56, 789}},          // leap day
      {125962560000000000ULL, {2000, 2, 2, 29, 0, 0, 0, 0}},               // leap day of a 400th year
      {125963423990000000ULL, {2000, 2, 2, 29, 23, 59, 59, 0}},
      {116444735999990000ULL, {1969, 12, 3, 31, 23, 59, 59, 999}},         // last ms before 1970
      {0x7FFFFFFFFFFFFFFFULL, {30828, 9, 4, 14, 2, 48, 5, 477}},            // the last valid value
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileTime);
    SystemTime utc;
    ASSERT_TRUE(FileTimeToSystemTime(c.fileTime, &utc));
    EXPECT_EQ(utc, c.utc);
    if (c.utc.year <= 30827) {
      uint64_t back = 0;
      ASSERT_TRUE(SystemTimeToFileTime(c.utc, &back));
      EXPECT_EQ(back, c.fileTime / kFileTimeUnitsPerMs * kFileTimeUnitsPerMs);
    }
  }
  SystemTime utc;
  EXPECT_FALSE(FileTimeToSystemTime(0x8000000000000000ULL, &utc));
}

TEST(FileTimeTest, RefusesFieldsOutOfRange) {
  const SystemTime bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0}, {1900, 2, 0, 29, 0, 0, 0, 0},
      {2100, 2, 0, 29, 0, 0, 0, 0},  {2024, 4, 0, 31, 0, 0, 0, 0}, {2024, 13, 0, 1, 0, 0, 0, 0},
      {2024, 1, 0, 0, 0, 0, 0, 0},   {2024, 1, 0, 1, 24, 0, 0, 0}, {2024, 1, 0, 1, 0, 60, 0, 0},
      {2024, 1, 0, 1, 0, 0, 60, 0},  {2024, 1, 0, 1, 0, 0, 0, 1000},
  };
  for (const SystemTime& t : bad) {
    uint64_t out = 0;
    EXPECT_FALSE(SystemTimeToFileTime(t, &out)) << t.year << "-" << t.month << "-" << t.day;
  }
}

TEST(FileTimeTest, KeepsHundredNanosecondPrecision) {
  EXPECT_EQ(FileTimeFromUnix(0, 123456789), 116444736001234567ULL);  // 89 ns dropped
  EXPECT_EQ(FileTimeFromUnix(1, -1), 116444736009999999ULL);          // normalised
  EXPECT_EQ(FileTimeFromUnix(-11644473600LL, 0), 0u);
  EXPECT_EQ(FileTimeFromUnix(-11644473601LL, 0), 0u);                 // before 1601
  EXPECT_EQ(FileTimeFromTimespec(timespec{1709210096, 789000000}), 133536836967890000ULL);
  EXPECT_EQ(UnixSecondsFromFileTime(133536836967890000ULL), 1709210096);
}

TEST(SystemClockTest, FollowsTheRealTimeAndTheOffset) {
  timespec before{};
  clock_gettime(CLOCK_REALTIME, &before);
  const uint64_t now = SystemClock().NowFileTime();
  timespec after{};
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, FileTimeFromTimespec(before));
  EXPECT_LE(now, FileTimeFromTimespec(after));

  constexpr int64_t kOneHour = 3600 * static_cast<int64_t>(kFileTimeUnitsPerSecond);
  SetClockOffset(kOneHour);
  const uint64_t shifted = SystemClock().NowFileTime();
  SetClockOffset(0);
  EXPECT_GE(shifted, FileTimeFromTimespec(before) + kOneHour);
  EXPECT_LT(shifted, FileTimeFromTimespec(before) + 2 * kOneHour);

  SleepInterrupt stop;
  stop.Interrupt();
  EXPECT_FALSE(SystemClock().SleepFor(3600000, &stop));  // returns at once
}

TEST(FakeClockTest, SleepsAdvanceTime) {
  FakeClock clock(kFileTimeUnixEpoch);
  Clock& asClock = clock;
  EXPECT_TRUE(asClock.SleepFor(1500));
  EXPECT_EQ(clock.MonotonicMs(), 1500u);
  EXPECT_EQ(clock.NowUtc(), (SystemTime{1970, 1, 4, 1, 0, 0, 1, 500}));
  clock.AdvanceFileTime(5000);  // half a millisecond: the monotonic clock waits for the other half
  EXPECT_EQ(clock.MonotonicMs(), 1500u);
  clock.AdvanceFileTime(5000);
  EXPECT_EQ(clock.MonotonicMs(), 1501u);
  EXPECT_EQ(clock.SleptMs(), 1500u);
}

TEST(FakeClockTest, BlockingSleepEndsWhenTimeIsMovedOrOnInterrupt) {
  FakeClock clock;
  clock.SetSleepsBlock(true);
  bool slept = false;
  std::thread sleeper([&] { slept = clock.SleepFor(1000); });
  // The sleeper ends only once the clock has passed its deadline.
  while (clock.SleptMs() == 0) std::this_thread::yield();
  clock.AdvanceMs(999);
  clock.AdvanceMs(1);
  sleeper.join();
  EXPECT_TRUE(slept);

  SleepInterrupt stop;
  bool completed = true;
  std::thread stopped([&] { completed = clock.SleepFor(60000, &stop); });
  while (clock.SleptMs() < 61000) std::this_thread::yield();
  stop.Interrupt();
  stopped.join();
  EXPECT_FALSE(completed);
}

// A timed wait ends when its condition holds, or when its clock reaches the
// deadline: on the system clock by itself, on a fake clock only when the
// clock is moved (a test never waits on real time for a time-out).
TEST(ClockWaitTest, TimedWaitsEndOnTheConditionOrWhenTheClockPassesTheDeadline) {
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  const auto isReady = [&] { return ready; };
  {
    std::unique_lock<std::mutex> lock(mutex);
    Clock& real = SystemClock();
    EXPECT_FALSE(real.WaitUntil(lock, cv, real.MonotonicMs(), isReady));  // deadline already passed
  }

  FakeClock clock;
  bool timedOutResult = true;
  std::thread timedOut([&] {
    std::unique_lock<std::mutex> lock(mutex);
    timedOutResult = clock.WaitUntil(lock, cv, clock.MonotonicMs() + 30000, isReady);
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  clock.AdvanceMs(29999);
  EXPECT_EQ(clock.Waiters(), 1u);  // one millisecond short: still waiting
  clock.AdvanceMs(1);
  timedOut.join();
  EXPECT_FALSE(timedOutResult);
  EXPECT_EQ(clock.Waiters(), 0u);

  bool signalledResult = false;
  std::thread signalled([&] {
    std::unique_lock<std::mutex> lock(mutex);
    signalledResult = clock.WaitUntil(lock, cv, clock.MonotonicMs() + 30000, isReady);
  });
  while (clock.Waiters() == 0) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
  }
  cv.notify_all();
  signalled.join();
  EXPECT_TRUE(signalledResult);
}

}  // namespace
}  // namespace qv::platform
