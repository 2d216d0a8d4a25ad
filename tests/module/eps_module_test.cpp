/*
 * Checks EPSModule against FakeQueue and a fake clock: the subscriptions made at construction and
 * undone at destruction, quiet failure without a queue, how SendEvent builds a record, the
 * one-second retry of QueueEvent, the wake-up rules of WaitForEvent and the default Execute loop.
 * Each fixture test builds its module through Make, so the module shares the fixture's queue_ and
 * the env_ that carries clock_. Tests that need another queue or clock reassign env_ before
 * calling Make. The last test drives RunServiceModule with modules that return, fail to allocate
 * or throw.
 */
#include "module/eps_module.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "module/event_signal.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_queue.h"
#include "xpf/machine_env.h"

namespace {

using Calls = std::vector<std::string>;
using qvtest::FakeQueue;

class EPSModuleTest : public ::testing::Test {
 protected:
  // Builds the module on the given queue (null is allowed) with env_, so its sleeps are recorded
  // by clock_.
  std::unique_ptr<EPSModule> Make(EventQueueInterface* queue, std::u16string name = u"Mod") {
    return std::make_unique<EPSModule>(std::move(name), queue, env_);
  }

  FakeQueue queue_;
  qv::platform::FakeClock clock_;
  // Not const: the retry test replaces it with one bound to a fresh clock for each case.
  qv::platform::Env env_ = qv::MachineEnv().WithClock(clock_);
};

TEST_F(EPSModuleTest, SubscribesAtConstructionAndUnsubscribesEverythingAtDestruction) {
  auto module = Make(&queue_);
  // Construction subscribes to two names; the second is built from the module name, EPS.Upgrade.
  // followed by Mod.
  EXPECT_EQ(queue_.Subscriptions(), (Calls{"register EPS.Service.TerminateThread", "register EPS.Upgrade.Mod"}));
  EXPECT_NE(queue_.Subscriber(), nullptr);
  // The default wait time-out is 30000 ms.
  EXPECT_EQ(module->WaitTimeout(), 30000u);
  EXPECT_TRUE(module->RegisterEvent(u"A.B"));
  EXPECT_TRUE(module->RegisterEvent(u"A.B"));  // duplicates are kept
  EXPECT_TRUE(module->UnregisterEvent(u"A.B"));
  // Four entries: the two names from construction plus both A.B registrations, even though
  // UnregisterEvent returned true.
  EXPECT_EQ(module->RegisteredNames().size(), 4u);  // unregistering leaves the list alone

  // Clearing the call log leaves only what the destructor does.
  queue_.ClearCalls();
  module.reset();
  // The destructor's unregister calls must match this list exactly and in order: six entries, with
  // the construction pair appearing twice.
  EXPECT_EQ(queue_.Subscriptions(), (Calls{"unregister EPS.Service.TerminateThread", "unregister EPS.Upgrade.Mod",
                                 "unregister EPS.Service.TerminateThread", "unregister EPS.Upgrade.Mod",
                                 "unregister A.B", "unregister A.B"}));
  // Every unregister passed the same signal that registration handed to the queue.
  EXPECT_FALSE(queue_.WrongSignal());
}

TEST_F(EPSModuleTest, WithoutQueueEveryOperationDegradesQuietly) {
  // With a null queue, each call below must fail or come back empty instead of crashing.
  auto module = Make(nullptr);
  EXPECT_FALSE(module->IsQueueBound());
  EXPECT_FALSE(module->RegisterEvent(u"EPS.Service.UpdatePolicy"));
  EXPECT_EQ(module->RegisteredNames().back(), u"EPS.Service.UpdatePolicy");  // recorded all the same
  EXPECT_FALSE(module->UnregisterEvent(u"EPS.Service.UpdatePolicy"));
  EXPECT_FALSE(module->HasEvent());
  EXPECT_EQ(module->PullEvent(), nullptr);
  module->ReleaseEvent(nullptr);
  EXPECT_FALSE(module->SendEvent(u"A.B", 0, nullptr, 0));
  // A zero time-out makes WaitForEvent return at once.
  module->SetWaitTimeout(0);
  EXPECT_FALSE(module->WaitForEvent());
  EventData record(u"A", u"B", u"");
  EXPECT_FALSE(module->QueueEvent(record, 3000));  // a missing queue is a failed attempt
  // With 3000 ms the retry loop makes three attempts with a 1000 ms pause between each, so 2000 ms
  // are slept even though no queue exists.
  EXPECT_EQ(clock_.SleptMs(), 2000u);
}

TEST_F(EPSModuleTest, SendEventSplitsTheFullNameAndCopiesThePayload) {
  struct Case {
    std::u16string fullName;
    std::u16string category;
    std::u16string name;
  };
  // The full name is split at its last dot, with the part before it in category and the part after
  // it in name. With no dot, both fields get the whole string, and a trailing dot leaves name
  // empty.
  const Case cases[] = {
      {u"EPS.Service.ApplyLogMgrPolicy", u"EPS.Service", u"ApplyLogMgrPolicy"},
      {u"NoDot", u"NoDot", u"NoDot"},
      {u"Trailing.", u"Trailing", u""},
      {u"", u"", u""},
  };
  auto module = Make(&queue_);
  for (const Case& c : cases) {
    queue_.ClearPosts();
    const uint8_t bytes[] = {'x', 'm', 'l'};
    // Size 3 and code 7: the payload is the three bytes, the code is copied into the record, and
    // sender is the module name.
    ASSERT_TRUE(module->SendEvent(c.fullName, 3, bytes, 7));
    ASSERT_EQ(queue_.Posted().size(), 1u);
    const EventData sent = queue_.Posted()[0];
    EXPECT_EQ(sent.category, c.category);
    EXPECT_EQ(sent.name, c.name);
    EXPECT_EQ(sent.code, 7);
    EXPECT_EQ(sent.sender, u"Mod");
    EXPECT_EQ(sent.PayloadText(), "xml");
    // Index 3 lies one past the three payload bytes.
    EXPECT_EQ(sent.PayloadData()[3], 0);  // zero-terminated copy
  }
  queue_.ClearPosts();
  // A null payload of size 0 posts a record with no payload buffer at all.
  ASSERT_TRUE(module->SendEvent(u"A.B", 0, nullptr, 0));
  EXPECT_EQ(queue_.Posted()[0].PayloadSize(), 0u);
  EXPECT_EQ(queue_.Posted()[0].PayloadData(), nullptr);
}

TEST_F(EPSModuleTest, QueueEventRetriesOncePerSecondWithinTheTimeOut) {
  struct Case {
    uint32_t timeoutMs;
    int refusals;
    bool result;
    int attempts;
    uint64_t sleptMs;
  };
  // Attempts are timeoutMs / 1000 rounded down, but at least one, with a 1000 ms sleep between
  // attempts and none after the last. So 3000 ms gives 3 attempts and 2000 ms slept, and 1999 ms
  // gives 1 attempt. An accepted post stops early: one refusal at 3000 ms means 2 attempts and
  // 1000 ms slept.
  const Case cases[] = {
      {0, 1000, false, 1, 0},      {1999, 1000, false, 1, 0},  {3000, 1000, false, 3, 2000},
      {30000, 1000, false, 30, 29000}, {3000, 0, true, 1, 0},  {3000, 1, true, 2, 1000},
      {3000, 2, true, 3, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "timeout " << c.timeoutMs << " refusals " << c.refusals);
    FakeQueue queue;
    queue.RefusePosts(c.refusals);
    qv::platform::FakeClock clock;
    // A fresh queue, clock and env for each case keeps attempt and sleep counts from adding up
    // across cases.
    env_ = qv::MachineEnv().WithClock(clock);
    auto module = Make(&queue);
    EventData record(u"EPS.Service", u"RequestPolicy", u"EPS.Service.ApplyLogMgrPolicy");
    EXPECT_EQ(module->QueueEvent(record, c.timeoutMs), c.result);
    EXPECT_EQ(queue.PostAttempts(), c.attempts);
    EXPECT_EQ(clock.SleptMs(), c.sleptMs);
    // QueueEvent writes the module name into the caller's record whether or not the post succeeds.
    EXPECT_EQ(record.sender, u"Mod");
    if (c.result) {
      ASSERT_EQ(queue.Posted().size(), 1u);
      EXPECT_EQ(queue.Posted()[0].dataText, u"EPS.Service.ApplyLogMgrPolicy");
      EXPECT_EQ(queue.Posted()[0].sender, u"Mod");
    }
    // Destroying the module here makes its unregister calls while this case's queue still exists.
    module.reset();
  }
}

TEST_F(EPSModuleTest, AnInterruptedPauseEndsTheRetries) {
  queue_.RefusePosts(1000);
  auto module = Make(&queue_);
  // The interrupt is requested before QueueEvent starts, so only one post is attempted despite a
  // 30000 ms time-out.
  module->InterruptRetrySleep();
  EventData record(u"A", u"B", u"");
  EXPECT_FALSE(module->QueueEvent(record, 30000));
  EXPECT_EQ(queue_.PostAttempts(), 1);
}

TEST_F(EPSModuleTest, WaitForEventReturnsAtOnceWhenAnEventIsQueued) {
  auto module = Make(&queue_);
  // Deliver queues a record and sets the subscriber's signal before the wait begins.
  queue_.Deliver(u"A", u"B");
  EXPECT_TRUE(module->WaitForEvent());
  // One HasEvent check suffices when a record is already queued.
  EXPECT_EQ(queue_.HasEventCalls(), 1);
  // The signal set by the delivery was not consumed: the queue decides.
  EXPECT_TRUE(queue_.Subscriber()->Wait(0));
}

TEST_F(EPSModuleTest, AWakeUpWithoutAnEventDoesNotEndTheWait) {
  auto module = Make(&queue_);
  // A long time-out, so that only the hook, never the clock, can end the wait.
  module->SetWaitTimeout(60000);
  // Two wake-ups come without a record; the third one with a record. The
  // signal is always already set, so no wait below lasts.
  queue_.Subscriber()->Set();
  // The hook gets the 1-based call number. Calls 1 and 2 report no record but set the signal
  // again, so the module wakes, finds nothing and waits once more; call 3 reports a record.
  queue_.SetHasEventHook([this](int call) {
    if (call < 3) {
      queue_.Subscriber()->Set();
      return false;
    }
    return true;
  });
  EXPECT_TRUE(module->WaitForEvent());
  // One HasEvent check per wake-up: the two empty ones and the last.
  EXPECT_EQ(queue_.HasEventCalls(), 3);
}

TEST_F(EPSModuleTest, WaitForEventIsFalseWhenTheTimeOutPasses) {
  auto module = Make(&queue_);
  // With a zero time-out, no record and no signal, the wait gives up at once.
  module->SetWaitTimeout(0);
  EXPECT_FALSE(module->WaitForEvent());
  queue_.Subscriber()->Set();  // a wake-up without a record, then the time-out
  EXPECT_FALSE(module->WaitForEvent());
  EXPECT_EQ(queue_.HasEventCalls(), 3);
}

TEST_F(EPSModuleTest, DefaultLoopReleasesEveryRecordAndStopsOnTerminate) {
  auto module = Make(&queue_);
  queue_.Deliver(u"EPS.Service", u"EPSModule");
  queue_.Deliver(u"EPS.Upgrade", u"Mod");  // the default loop does not stop on upgrade
  queue_.Deliver(u"Other", u"TerminateThread");
  queue_.Deliver(u"EPS.Service", u"TerminateThread");
  queue_.Deliver(u"EPS.Service", u"Later");  // left for nobody: the loop has ended
  // Clearing the log leaves only the subscriptions Execute itself makes.
  queue_.ClearCalls();

  testing::internal::CaptureStdout();
  module->Execute();
  const std::string out = testing::internal::GetCapturedStdout();

  // Records are released in arrival order up to the first EPS.Service.TerminateThread;
  // TerminateThread under another category does not stop the loop.
  EXPECT_EQ(queue_.Released(),
            (Calls{"EPS.Service.EPSModule", "EPS.Upgrade.Mod", "Other.TerminateThread",
                   "EPS.Service.TerminateThread"}));
  // Zero pulled means every record handed out was released; the one still queued is the record
  // after terminate.
  EXPECT_EQ(queue_.PulledCount(), 0u);
  EXPECT_EQ(queue_.QueuedCount(), 1u);
  // Execute subscribes to EPS.Service.EPSModule for its run and unsubscribes before returning.
  EXPECT_EQ(queue_.Subscriptions(), (Calls{"register EPS.Service.EPSModule", "unregister EPS.Service.EPSModule"}));
  // Of the four records, only EPS.Service.EPSModule prints a received line; a single progress line
  // carries the module name.
  EXPECT_EQ(out,
            "EPS.Service.EPSModule event/message received\n"
            "**** Running Mod Thread ****\n");
}

TEST_F(EPSModuleTest, DefaultLoopWritesAProgressLineAfterEveryWait) {
  auto module = Make(&queue_);
  module->SetWaitTimeout(0);
  // Two empty waits, then the terminate record.
  queue_.SetHasEventHook([this](int call) {
    // Call 3 delivers the terminate record; calls 1 and 2 find the queue empty, and the zero
    // time-out ends those waits at once.
    if (call == 3) queue_.Deliver(u"EPS.Service", u"TerminateThread");
    return queue_.QueuedCount() > 0;
  });
  testing::internal::CaptureStdout();
  module->Execute();
  const std::string out = testing::internal::GetCapturedStdout();
  // Three progress lines: one for each of the two empty waits and one for the wait that returned
  // terminate.
  EXPECT_EQ(out, "**** Running Mod Thread ****\n**** Running Mod Thread ****\n"
                 "**** Running Mod Thread ****\n");
  EXPECT_EQ(queue_.Released(), (Calls{"EPS.Service.TerminateThread"}));
}

// Modules for RunServiceModule.
int gDestroyed = 0;

class ReturningModule : public EPSModule {
 public:
  ReturningModule() : EPSModule(u"Ret", nullptr, qv::MachineEnv()) {}
  ~ReturningModule() override { ++gDestroyed; }
  void Execute() override {}
};

class ThrowingConstructorModule : public EPSModule {
 public:
  // The throw escapes the new-expression even with std::nothrow, which only covers allocation, so
  // the factory itself throws and no counting destructor runs.
  ThrowingConstructorModule() : EPSModule(u"Ctor", nullptr, qv::MachineEnv()) {
    throw std::runtime_error("constructor");
  }
};

class ThrowingLoopModule : public EPSModule {
 public:
  ThrowingLoopModule() : EPSModule(u"Loop", nullptr, qv::MachineEnv()) {}
  ~ThrowingLoopModule() override { ++gDestroyed; }
  void Execute() override { throw std::runtime_error("loop"); }
};

TEST(RunServiceModuleTest, ResultsOfTheEntryPoint) {
  struct Case {
    const char* what;
    std::function<EPSModule*()> factory;
    int32_t result;
    int destroyed;
  };
  // RunServiceModule returns 0 when Execute returns and when the factory yields null, and -1 when
  // the factory or Execute throws. A module that was built is destroyed once, even when Execute
  // throws.
  const Case cases[] = {
      {"normal run", [] { return new (std::nothrow) ReturningModule(); }, 0, 1},
      {"allocation failed", []() -> EPSModule* { return nullptr; }, 0, 0},
      {"constructor throws", [] { return new (std::nothrow) ThrowingConstructorModule(); }, -1, 0},
      {"loop throws", [] { return new (std::nothrow) ThrowingLoopModule(); }, -1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gDestroyed = 0;
    EXPECT_EQ(RunServiceModule(c.factory), c.result);
    EXPECT_EQ(gDestroyed, c.destroyed);
  }
}

}  // namespace
