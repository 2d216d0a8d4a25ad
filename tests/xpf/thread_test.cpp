#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "tests/support/fake_clock.h"
#include "tests/xpf/temp_dir.h"
#include "xpf/critical_section.h"
#include "xpf/xpf_file.h"
#include "xpf/xpf_thread.h"

namespace {

using Quarvelon::Xpf::CriticalSection;
using Quarvelon::Xpf::CriticalSectionLocker;
using Quarvelon::Xpf::EventHandle;
using Quarvelon::Xpf::EventHandler;
using Quarvelon::Xpf::EpsXpfThread;
using Quarvelon::Xpf::ThreadContextBase;

constexpr std::uint32_t kLongBound = 20000;  // ms; only reached when a test fails

// A working thread's context: one wake event besides the stop event; it
// counts its passes and signals `done` on its way out.
struct Context : ThreadContextBase {
  Context(EventHandler** wait, EventHandler* stop, EventHandler* done)
      : ThreadContextBase(wait, 1, &this->done, 1, stop, kLongBound), done(done) {}
  EventHandler* done;
  std::atomic<int> passes{0};
  std::atomic<std::uint32_t> threadId{0};
};

// Follows the stop protocol: waits on [stop, wake]; a wake runs one pass.
std::uint32_t WorkingProc(void* raw) {
  auto* context = static_cast<Context*>(raw);
  context->threadId = static_cast<std::uint32_t>(gettid());
  const EventHandle handles[] = {context->GetStopEvent()->GetHandle(),
                                 context->GetWaitList()[0]->GetHandle()};
  for (;;) {
    const std::int32_t result = EventHandler::WaitFor(handles, 2, context->GetTimeout());
    if (result != 1) break;
    ++context->passes;
  }
  context->GetSignalList()[0]->Set();
  return 7;
}

// Ignores its stop event: waits only for `wake`, then touches the stop event
// whose address it was given (it must still be valid) and signals `done`.
std::uint32_t StubbornProc(void* raw) {
  auto* context = static_cast<Context*>(raw);
  context->GetWaitList()[0]->Wait(kLongBound);
  context->GetStopEvent()->Wait(0);
  EventHandler* done = context->done;
  delete context;  // the thread owns its context
  done->Set();
  return 0;
}

class ThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(wake.Create(false));
    ASSERT_TRUE(done.Create(true));
  }
  EventHandler wake;
  EventHandler done;
  EventHandler* waitList[1] = {&wake};
};

TEST_F(ThreadTest, StopProtocolEndsTheThreadAndResetsItsStopEvent) {
  EpsXpfThread thread;
  Context context(waitList, thread.GetStopEventAddress(), &done);
  ASSERT_TRUE(thread.Start(WorkingProc, &context));
  EXPECT_TRUE(thread.IsRunning());
  EXPECT_NE(thread.GetThreadId(), 0u);
  EXPECT_NE(thread.GetThreadId(), static_cast<std::uint32_t>(gettid()));
  const std::uint32_t id = thread.GetThreadId();

  wake.Set();
  while (context.passes.load() == 0) std::this_thread::yield();
  thread.RequestStop();
  std::uint32_t exitCode = 0;
  EXPECT_TRUE(thread.Join(EpsXpfThread::kInfinite, &exitCode));
  EXPECT_EQ(exitCode, 7u);
  EXPECT_EQ(context.threadId.load(), id);
  EXPECT_EQ(context.passes.load(), 1);
  EXPECT_EQ(done.Wait(0), 0);
  EXPECT_FALSE(thread.IsRunning());
  EXPECT_EQ(thread.GetThreadId(), 0u);
  EXPECT_EQ(thread.GetStopEventAddress()->Wait(0), EventHandler::kWaitTimeout);

  // The object serves again, with the same stop event.
  done.Reset();
  Context again(waitList, thread.GetStopEventAddress(), &done);
  ASSERT_TRUE(thread.Start(WorkingProc, &again));
  thread.RequestStop();
  EXPECT_TRUE(thread.Join(kLongBound));
  EXPECT_EQ(again.passes.load(), 0);
}

TEST_F(ThreadTest, StartRefusesASecondThreadAndANullProcedure) {
  EpsXpfThread thread;
  EXPECT_FALSE(thread.Start(nullptr, nullptr));
  EXPECT_FALSE(thread.IsRunning());
  Context context(waitList, thread.GetStopEventAddress(), &done);
  ASSERT_TRUE(thread.Start(WorkingProc, &context));
  const std::uint32_t id = thread.GetThreadId();
  EXPECT_FALSE(thread.Start(WorkingProc, &context));
  EXPECT_EQ(thread.GetThreadId(), id);
  thread.RequestStop();
  EXPECT_TRUE(thread.Join(EpsXpfThread::kInfinite));
  EXPECT_EQ(context.passes.load(), 0);
  EXPECT_TRUE(thread.Join(0));  // nothing held
}

TEST_F(ThreadTest, JoinGivesUpAfterTheTimeOutAndTheThreadRunsOnSafely) {
  auto thread = std::make_unique<EpsXpfThread>();
  EventHandler* const stop = thread->GetStopEventAddress();
  ASSERT_TRUE(thread->Start(StubbornProc, new Context(waitList, stop, &done)));
  thread->RequestStop();
  qv::platform::FakeClock clock;
  std::thread timeKeeper([&clock] {
    while (clock.Waiters() == 0) std::this_thread::yield();
    clock.AdvanceMs(50);
  });
  EXPECT_FALSE(thread->Join(50, nullptr, clock));
  timeKeeper.join();
  EXPECT_EQ(clock.MonotonicMs(), 50u);
  EXPECT_FALSE(thread->IsRunning());
  EXPECT_EQ(thread->GetThreadId(), 0u);
  // A fresh, unset stop event for the next thread; the old one stays set.
  EXPECT_NE(thread->GetStopEventAddress(), stop);
  EXPECT_EQ(thread->GetStopEventAddress()->Wait(0), EventHandler::kWaitTimeout);

  thread.reset();  // the thread still holds its stop event
  wake.Set();
  EXPECT_EQ(done.Wait(kLongBound), 0);
}

TEST_F(ThreadTest, DestroyingARunningThreadAsksItToStop) {
  auto thread = std::make_unique<EpsXpfThread>();
  Context context(waitList, thread->GetStopEventAddress(), &done);
  ASSERT_TRUE(thread->Start(WorkingProc, &context));
  thread.reset();
  EXPECT_EQ(done.Wait(kLongBound), 0);
}

// Threads racing for one input: exactly one gets it, the others see EACCES.
TEST(ExclusiveOpenRace, OneThreadWinsTheOthersGetEacces) {
  using Quarvelon::Xpf::EpsXpfFile;
  xpf_test::TempDir dir;
  dir.WriteFile("input.rl", "data");
  constexpr int kThreads = 4;
  std::atomic<int> attempted{0};
  std::atomic<int> winners{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      EpsXpfFile file;
      const int result = file.Open(dir.WidePath("input.rl"), i % 2 == 0 ? "r+" : "w+",
                                   EpsXpfFile::kShareDenyReadWrite);
      if (result == 0) ++winners;
      if (result == EACCES) ++refused;
      ++attempted;
      while (attempted.load() < kThreads) std::this_thread::yield();  // hold it until all tried
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(winners.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
}

TEST(CriticalSectionLockerTest, ReentersAndLeavesOncePerEntry) {
  CriticalSection section;
  const auto heldElsewhere = [&section] {
    bool taken = false;
    std::thread probe([&] {
      taken = section.TryEnter();
      if (taken) section.Leave();
    });
    probe.join();
    return !taken;
  };
  {
    CriticalSectionLocker outer(section);
    CriticalSectionLocker inner(&section);  // the same thread enters again
    inner.Lock();
    EXPECT_EQ(inner.LockCount(), 2);
    EXPECT_TRUE(heldElsewhere());
    EXPECT_TRUE(inner.Unlock());
    EXPECT_EQ(inner.LockCount(), 1);
  }
  EXPECT_FALSE(heldElsewhere());

  CriticalSectionLocker later(section, false);
  EXPECT_EQ(later.LockCount(), 0);
  EXPECT_FALSE(later.Unlock());
  EXPECT_FALSE(heldElsewhere());
  CriticalSectionLocker none(nullptr);
  EXPECT_EQ(none.LockCount(), 0);
}

}  // namespace
