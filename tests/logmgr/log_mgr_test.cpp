// The service object driven through the agent's event queue (the in-process
// broker), with a temporary agent root and log folder.
#include "logmgr/log_mgr.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/broker/message_broker.h"
#include "interfaces/agent_keys.h"
#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "module/event_signal.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/logmgr/gate.h"
#include "tests/logmgr/test_folder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_queue.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recording_logger.h"
#include "xpf/machine_env.h"

namespace {

namespace fs = std::filesystem;
using qvtest::FakeQueue;
using qvtest::RecordingLogger;
using qv::platform::Utf16ToUtf8;
using qv::platform::Utf8ToUtf16;
using Strings = std::vector<std::string>;

// Upper bound, 60 seconds, for every wait in this file: the request signal, the handler loop's
// future and the WaitUntil deadline. A hung service fails the test instead of blocking it.
constexpr uint32_t kBoundMs = 60000;

// True when `expected` appears in `lines` in this order (other lines between).
bool InOrder(const Strings& lines, const Strings& expected) {
  // Greedy subsequence match: `next` moves to the next expected line on each equal line. For
  // example, lines {a, x, b} with expected {a, b} end with next == 2, which is true; expected {b,
  // a} ends with next == 1, which is false.
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < expected.size() && line == expected[next]) ++next;
  }
  return next == expected.size();
}

// Policy("") yields "<logmgr ></logmgr>" with the space kept. The persisted document is compared
// byte for byte with this form later.
std::string Policy(const std::string& attributes, const std::string& body = "") {
  return "<logmgr " + attributes + ">" + body + "</logmgr>";
}

// Each test gets a temporary agent root with a logs folder, an in-memory registry holding the
// agent key, and a broker on which the test listens for the service's policy requests.
class LogMgrTest : public ::testing::Test {
 protected:
  // Every step asserts, so a failed setup stops the test before a service is started.
  void SetUp() override {
    // An empty path means the temporary folder could not be made.
    ASSERT_FALSE(root_.path().empty());
    // Raw and processed logs of the fixture's service go here, because the service's log folder is
    // taken from the EPSLogPathName value below.
    logs_ = root_ / "logs";
    fs::create_directory(logs_);
    ::setenv("QV_ROOT", root_.path().c_str(), 1);
    // The key writes into registry_, the same store that env_ and broker_ read.
    qv::platform::RegistryKey key(&registry_);
    ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
    // The service's log folder is the folder of this file path; the tests later expect
    // logDirectory to equal logs_.
    ASSERT_EQ(key.SetString(u"EPSLogPathName", Utf8ToUtf16(logs_ + "/agent.log")), 0u);
    // This value is expected inside every processed log, encoded as UTF-16LE.
    ASSERT_EQ(key.SetString(u"EndpointId", u"endpoint-42"), 0u);
    // With this registration the service's RequestPolicy posts land on requestSignal_, where
    // WaitForRequests pulls them.
    ASSERT_TRUE(broker_.RegisterEvent(u"EPS.Service.RequestPolicy", requestSignalPtr_));
  }
  // The order matters: the loop must have returned before service_ is destroyed, because the async
  // task still calls into it.
  void TearDown() override {
    // done_ is valid only while no StopService has called get(), so the wait is skipped after a
    // normal stop.
    if (done_.valid()) done_.wait();
    service_.reset();
    broker_.UnregisterEvent(u"EPS.Service.RequestPolicy", requestSignalPtr_);
    ::unsetenv("QV_ROOT");
  }

  // The persist folder sits under the temporary root exported as QV_ROOT; the service keeps its
  // last applied policy there as LogMgrPolicy.xml.
  std::string PersistFolder() const { return root_ / "var/lib/Quarvelon/QvAgent/data/persist"; }
  // Leaves `document` as the policy a previous run applied last.
  void KeepPolicy(const std::string& document) {
    // create_directories makes every missing level of the nested path.
    fs::create_directories(PersistFolder());
    // The temporary stream flushes and closes at the end of the statement, so the file is complete
    // before the service starts. Binary mode writes the bytes unchanged.
    std::ofstream(PersistFolder() + "/LogMgrPolicy.xml", std::ios::binary) << document;
  }

  // Runs the handler loop on a thread and waits until it has asked for its
  // policy, which it does once every subscription is in place.
  void StartService() { StartService(env_); }
  // The env overload lets a test swap in a fake clock while keeping the fixture's registry.
  void StartService(const qv::platform::Env& env) {
    // The fake queue records each register, post and unregister as a text line, and library_
    // records every log line. These two records are what the tests inspect.
    service_ = std::make_unique<LogMgr>(env, LogMgr::Bindings{&queue_, &library_});
    // std::launch::async forces a separate thread; done_ later reports when Execute has returned.
    done_ = std::async(std::launch::async, [this] { service_->Execute(); });
    // After this first request every subscription exists, so the events a test posts next cannot
    // be missed.
    ASSERT_TRUE(WaitForRequests(1));
  }

  // Posts an event to the module as another component would.
  void Post(const std::u16string& category, const std::u16string& name, const std::string& payload = "") {
    // The third constructor argument is left empty; the policy document, if any, travels as the
    // payload.
    EventData event(category, name, u"");
    event.SetPayload(payload);
    ASSERT_TRUE(broker_.PostEvent(&event));
  }
  // `appliedSoFar` is a running total because the logger keeps every line. The third policy of a
  // test waits for the third exit line; passing 1 again would return at once on the first.
  void ApplyPolicy(const std::string& document, size_t appliedSoFar) {
    Post(u"EPS.Service", u"ApplyLogMgrPolicy", document);
    ASSERT_TRUE(library_.WaitFor("LogMgr::OnApplyLogMgrPolicy: exit", appliedSoFar));
  }

  // Posts `name` of `category` and waits for the handler loop to return.
  void StopService(const std::u16string& category, const std::u16string& name) {
    // Posting the stop event from the test thread.
    Post(category, name);
    // The handler thread must end within the bound, or the test fails here.
    ASSERT_EQ(done_.wait_for(std::chrono::milliseconds(kBoundMs)), std::future_status::ready);
    // get() rethrows anything Execute threw and leaves done_ invalid, so TearDown skips its wait.
    done_.get();
  }

  // Waits until the service has asked for its policy `count` times in all.
  bool WaitForRequests(size_t count) {
    for (;;) {
      // Drains every pending request into requests_ before testing the count, so several posts
      // behind one signal are all seen.
      while (broker_.HasEvent(requestSignalPtr_)) {
        EventData* record = broker_.PullEvent(requestSignalPtr_);
        // A null record ends the drain even when HasEvent reported one.
        if (record == nullptr) break;
        // The record is copied before it is released back to the broker.
        requests_.push_back(*record);
        broker_.ReleaseEvent(record);
      }
      if (requests_.size() >= count) return true;
      // Sleeps until the next request sets the signal; a whole bound without one gives false.
      if (!requestSignal_.Wait(kBoundMs)) return false;
    }
  }

  // Polls the predicate every 10 ms until it holds; it returns false once the deadline has passed.
  static bool WaitUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kBoundMs);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Provides path() and a `/` operator that returns a string path inside the folder.
  logmgr_test::TempFolder root_;
  std::string logs_;
  // One store shared by env_, broker_ and the RegistryKey writes, so a value changed during a test
  // is what the running service reads.
  qv::platform::MemoryRegistryStore registry_;
  // The real machine with the registry above.
  const qv::platform::Env env_ = qv::MachineEnv().WithRegistry(registry_);
  // The broker is the in-process event route that both the fake queue and the test's Post use.
  MessageBroker broker_{registry_};
  // Wraps broker_, forwarding and recording the service's calls.
  FakeQueue queue_{broker_};
  xplat::WinEventSignal requestSignal_{u"test"};
  // The broker takes the signal by pointer, so the same pointer is used to register, poll, pull
  // and unregister.
  xplat::EventSignal* requestSignalPtr_ = &requestSignal_;
  // Copies of every policy request seen so far; tests clear it between runs so that a fresh
  // WaitForRequests(1) waits for a new one.
  std::vector<EventData> requests_;
  RecordingLogger library_;
  std::unique_ptr<LogMgr> service_;
  // This is declared after service_, so it is destroyed first. Destroying a std::async future
  // blocks until the task ends, so the thread never outlives the service it uses.
  std::future<void> done_;
};

// The four subscriptions, in the order InOrder expects to find them in the queue's calls.
const Strings kRegistrations = {"register EPS.Service.UpdatePolicy", "register EPS.Service.ApplyLogMgrPolicy",
                                "register SystemManagement.Monitor.EPS.LogReceived",
                                "register Application.GWGetState"};
// Unregistration follows the same order as registration.
const Strings kUnregistrations = {"unregister EPS.Service.UpdatePolicy", "unregister EPS.Service.ApplyLogMgrPolicy",
                                  "unregister SystemManagement.Monitor.EPS.LogReceived",
                                  "unregister Application.GWGetState"};
// The announcement post: the RegisterEDSEvent event with the SendLog event name as its data.
const std::string kAnnouncement = "post EPS.Service.RegisterEDSEvent SystemManagement.Monitor.EPS.SendLog";
// The policy request names the event under which the reply is expected.
const std::string kPolicyRequest = "post EPS.Service.RequestPolicy EPS.Service.ApplyLogMgrPolicy";

// Both stop events must end the loop, stop every thread and unregister everything.
TEST_F(LogMgrTest, TerminateAndUpgradeStopTheLoopAndEveryThread) {
  // Each case pairs a stop event with the log line its handling writes.
  struct Case {
    std::u16string category;
    std::u16string name;
    std::string received;
  };
  const Case cases[] = {
      {u"EPS.Service", u"TerminateThread", "Execute: Received TERMINATE_THREAD event"},
      {u"EPS.Upgrade", u"LogMgrModule", "Execute: Received UPGRADE event"},
  };
  // Because one policy is kept here, both cases start the working threads during OnInitialize.
  KeepPolicy(Policy(""));  // the working threads start at once with a kept policy
  for (const Case& c : cases) {
    SCOPED_TRACE(c.received);
    // Clearing per case keeps the counts below to a single run.
    library_.Clear();
    // The console line is written to stdout, so stdout is captured around one service run.
    testing::internal::CaptureStdout();
    StartService();
    StopService(c.category, c.name);
    const std::string out = testing::internal::GetCapturedStdout();
    // Destroying the service here puts its destructor's lines in the log before the order check.
    service_.reset();

    // The iteration that stops the loop still writes its console line.
    size_t consoleLines = 0;
    // Counts non-overlapping matches: each find starts one past the previous hit. Exactly one line
    // means a single pass of the loop, the one that handled the stop.
    for (size_t at = 0; (at = out.find("**** Running LogMgr Handler Thread ****\n", at)) != std::string::npos; ++at) {
      ++consoleLines;
    }
    EXPECT_EQ(consoleLines, 1u) << out;
    const Strings lines = library_.Texts();
    // OnInitialize must finish before the stop line, and OnTerminate wraps both StopWorkingThreads
    // calls before Execute exits.
    EXPECT_TRUE(InOrder(lines, {"LogMgr::LogMgr: enter", "LogMgr::LogMgr: exit", "Execute: enter",
                                "LogMgr::OnInitialize: enter", "LogMgr::StartWorkingThreadsNoRestart: enter",
                                "LogMgr::StartWorkingThreadsNoRestart: exit", "LogMgr::StartWorkingThreads: enter",
                                "LogMgr::StartWorkingThreads: exit", "LogMgr::OnInitialize: exit", c.received,
                                "LogMgr::OnTerminate: enter",
                                // the rename thread first, then the working threads
                                "LogMgr::StopWorkingThreads: enter", "LogMgr::WorkingThread_RenameFiles: exit",
                                "LogMgr::StopWorkingThreads: exit", "LogMgr::StopWorkingThreads: enter",
                                "LogMgr::StopWorkingThreads: exit", "LogMgr::OnTerminate: exit",
                                "Shutdown LogMgr Handler Thread", "Execute: exit", "LogMgr::~LogMgr: enter",
                                "LogMgr::~LogMgr: exit"}));
    const long terminated = library_.IndexOf("LogMgr::OnTerminate: exit");
    // Checks each thread kind in turn.
    for (const char* body : {"ProcessAndFilter", "Compress", "RenameFiles"}) {
      const std::string enter = std::string("LogMgr::WorkingThread_") + body + ": enter";
      const std::string exit = std::string("LogMgr::WorkingThread_") + body + ": exit";
      // The kept policy sets no counts, so two process-and-filter and two compress threads start,
      // next to a single rename thread.
      EXPECT_EQ(library_.Count(enter), std::string(body) == "RenameFiles" ? 1u : 2u) << body;
      // Every thread that started must also have exited.
      EXPECT_EQ(library_.Count(exit), library_.Count(enter)) << body;
      long last = -1;
      // Walks forward through the occurrences to find the last exit.
      for (long at = library_.IndexOf(exit); at >= 0; at = library_.IndexOf(exit, static_cast<size_t>(at) + 1)) last = at;
      // Every thread's last exit comes before OnTerminate returns, so no thread outlives the stop.
      EXPECT_LT(last, terminated) << body;
    }

    // Expected queue order: the subscriptions, then the announcement, then the request, then the
    // unregistrations.
    Strings expectedCalls = kRegistrations;
    expectedCalls.push_back(kAnnouncement);
    expectedCalls.push_back(kPolicyRequest);
    expectedCalls.insert(expectedCalls.end(), kUnregistrations.begin(), kUnregistrations.end());
    EXPECT_TRUE(InOrder(queue_.Calls(), expectedCalls));
    // Exactly one request: the one StartService waited for.
    ASSERT_EQ(requests_.size(), 1u);
    // The request's data names the event under which the policy should come back.
    EXPECT_EQ(requests_[0].dataText, u"EPS.Service.ApplyLogMgrPolicy");
    EXPECT_EQ(requests_[0].sender, u"LogMgrModule");
    // Without this, the next case's WaitForRequests(1) would return at once on this request.
    requests_.clear();
  }
}

// A refused subscription or announcement must end Execute before its loop, after cleaning up,
// without asking for a policy.
TEST_F(LogMgrTest, AFailedRegistrationStopsInOrderWithoutAPolicyRequest) {
  // `refuseRegister` names a subscription the queue refuses; `refusePost` names posts it refuses.
  struct Case {
    const char* what;
    std::u16string refuseRegister;
    std::u16string refusePost;
  };
  const Case cases[] = {
      {"a subscription refused", u"SystemManagement.Monitor.EPS.LogReceived", u""},
      {"the announcement refused", u"", u"RegisterEDSEvent"},
  };
  // The kept policy starts the working threads, so the stop path has threads to stop.
  KeepPolicy(Policy(""));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets its own logger, broker and queue so that one case's refusals cannot reach the
    // next.
    RecordingLogger library;
    MessageBroker broker(registry_);
    FakeQueue queue(broker);
    queue.RefuseRegister(c.refuseRegister);
    queue.RefusePostsNamed(c.refusePost);
    testing::internal::CaptureStdout();
    {
      // The scope runs the destructor before the checks, on this thread.
      LogMgr service(env_, LogMgr::Bindings{&queue, &library});
      service.Execute();  // returns at once: the loop never runs
    }
    // No console line means the loop body never ran.
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("**** Running"), std::string::npos);

    Strings expectedCalls = kRegistrations;  // every subscription is tried
    expectedCalls.push_back(kAnnouncement);
    // Nothing is expected between the announcement and the unregistrations; the line after this
    // checks that no request appears anywhere.
    expectedCalls.insert(expectedCalls.end(), kUnregistrations.begin(), kUnregistrations.end());
    EXPECT_TRUE(InOrder(queue.Calls(), expectedCalls));
    for (const std::string& call : queue.Calls()) EXPECT_EQ(call.find("RequestPolicy"), std::string::npos);

    // The failure is reported, the log state is sent once, and the threads are stopped before
    // Execute exits.
    EXPECT_TRUE(InOrder(library.Texts(),
                        {"LogMgr::StartWorkingThreadsNoRestart: exit", "LogMgr::StartWorkingThreads: exit",
                         "Execute: One or more events failed to register", "LogMgr::SendLogState: enter",
                         "LogMgr::OnTerminate: enter", "LogMgr::StopWorkingThreads: exit",
                         "LogMgr::StopWorkingThreads: exit", "LogMgr::OnTerminate: exit",
                         "Shutdown LogMgr Handler Thread", "Execute: exit"}));
    EXPECT_EQ(library.Count("LogMgr::SendLogState: enter"), 1u);
    // Both default process-and-filter threads exited.
    EXPECT_EQ(library.Count("LogMgr::WorkingThread_ProcessAndFilter: exit"), 2u);
    for (const RecordingLogger::Line& line : library.Lines()) {
      if (line.text == "Execute: One or more events failed to register") {
        // The registration failure is the one line checked for critical level.
        EXPECT_EQ(line.level, kLogCritical);
      }
    }
  }
}

// Without a kept policy the service starts no working thread. Each new document that differs from
// the one in force restarts the transforming threads; a repeat or a refused document does not.
TEST_F(LogMgrTest, APolicyRestartsTheWorkingThreadsOnlyWhenItChanges) {
  StartService();
  // This message is logged on the first start too, so it counts every start of the thread set.
  const std::string restart = "LogMgr::OnApplyLogMgrPolicy: restarting working threads";
  const std::string pfEnter = "LogMgr::WorkingThread_ProcessAndFilter: enter";
  const std::string compressEnter = "LogMgr::WorkingThread_Compress: enter";
  // Three process-and-filter threads, one compress thread and two regex filters.
  const std::string filters =
      "<processandfilter nbthreads=\"3\"><filters>"
      "<f type=\"regex\" regex=\"a\"/><f type=\"regex\" regex=\"b\"/></filters></processandfilter>"
      "<compress nbthreads=\"1\"/>";
  // The same two filters swapped: policy equality keeps filter order, so this counts as a change.
  const std::string reordered =
      "<processandfilter nbthreads=\"3\"><filters>"
      "<f type=\"regex\" regex=\"b\"/><f type=\"regex\" regex=\"a\"/></filters></processandfilter>"
      "<compress nbthreads=\"1\"/>";
  // Every count is cumulative over the steps.
  struct Step {
    const char* what;
    std::string document;
    size_t restarts;
    size_t pfStarted;  // process-and-filter threads started so far
    size_t compressStarted;
  };
  // No policy at start: no working thread runs before the first one.
  EXPECT_EQ(library_.Count("LogMgr::OnInitialize: no policy yet, the working threads wait for one"), 1u);
  // Traced: the first policy starts 3+1 threads. The repeat changes nothing. The reorder adds 3+1,
  // giving 6 and 2. The over-1-MiB document is refused. The last document uses the default counts
  // of 2 and 2, giving 8 and 4.
  const Step steps[] = {
      {"new thread counts", Policy("", filters), 1, 3, 1},
      {"the same document again", Policy("", filters), 1, 3, 1},
      {"the filters reordered", Policy("", reordered), 2, 6, 2},
      {"a document over 1 MiB", Policy("", std::string(1 << 20, ' ')), 2, 6, 2},
      {"only the upload period", Policy("uploadperiod=\"60\""), 3, 8, 4},
  };
  // The refused document still counts, because its handler also logs its exit line.
  size_t applied = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ApplyPolicy(step.document, ++applied);
    EXPECT_EQ(library_.Count(restart), step.restarts);
    // The new threads log their start on their own time.
    ASSERT_TRUE(library_.WaitFor(pfEnter, step.pfStarted));
    ASSERT_TRUE(library_.WaitFor(compressEnter, step.compressStarted));
    EXPECT_EQ(library_.Count(pfEnter), step.pfStarted);
    EXPECT_EQ(library_.Count(compressEnter), step.compressStarted);
  }
  // Only the over-large document was refused, and only once.
  EXPECT_EQ(library_.CountContaining("is larger than 1 MiB"), 1u);
  // One such line per posted ApplyLogMgrPolicy event, refused or not.
  EXPECT_EQ(library_.Count("Execute: Received ApplyGatewardenPolicy notification."), applied);

  // An update notice makes the service ask again, with code 0.
  Post(u"EPS.Service", u"UpdatePolicy");
  // Two in all: the start request plus the one caused by UpdatePolicy.
  ASSERT_TRUE(WaitForRequests(2));
  EXPECT_EQ(requests_[1].code, 0);
  EXPECT_EQ(requests_[1].dataText, u"EPS.Service.ApplyLogMgrPolicy");

  StopService(u"EPS.Service", u"TerminateThread");
  // 60 seconds read as 60000 ms.
  EXPECT_EQ(service_->Policy().uploadPeriod, 60000u);
  // The last document gave no count, so the default of 2 is in force.
  EXPECT_EQ(service_->Policy().processAndFilterThreads, 2);
  EXPECT_EQ(service_->Policy().logDirectory, Utf8ToUtf16(logs_));
  // All 8 process-and-filter threads started over the steps have exited.
  EXPECT_EQ(library_.Count("LogMgr::WorkingThread_ProcessAndFilter: exit"), 8u);
  // The last applied document is kept for the next start; the refused one is not.
  std::ifstream kept(PersistFolder() + "/LogMgrPolicy.xml", std::ios::binary);
  // The kept file holds exactly the last applied document, not the refused one that came after it.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), Policy("uploadperiod=\"60\""));
  EXPECT_EQ(library_.Count("LogMgr::WorkingThread_RenameFiles: enter"), 1u);  // never restarted
}

// Raw logs dropped into the folder are transformed and compressed without further events.
TEST_F(LogMgrTest, RawLogsBecomeCompressedLogsByThemselves) {
  StartService();
  // A policy must be in force before any file is transformed.
  ApplyPolicy(Policy(""), 1);
  const int kLogs = 5;
  for (int i = 0; i < kLogs; ++i) logmgr_test::DropRawLog(logs_, "app" + std::to_string(i), 10 + i, 8);

  // Done when exactly five files remain and every one ends in .cl.
  const bool finished = WaitUntil([&] {
    const Strings names = logmgr_test::Names(logs_);
    return names.size() == kLogs &&
           std::all_of(names.begin(), names.end(), [](const std::string& n) { return logmgr_test::EndsWith(n, ".cl"); });
  });
  // Stopping before the assertion ends the loop even when the wait failed, so TearDown does not
  // hang.
  StopService(u"EPS.Service", u"TerminateThread");
  ASSERT_TRUE(finished) << testing::PrintToString(logmgr_test::Names(logs_));
  for (const std::string& name : logmgr_test::Names(logs_)) {
    SCOPED_TRACE(name);
    std::string processed;
    // A .cl file is a gzip stream of the processed log.
    ASSERT_TRUE(logmgr_test::Gunzip(logs_ + "/" + name, processed));
    EXPECT_TRUE(logmgr_test::IsCompleteProcessedLog(processed));
    // Processed logs are UTF-16LE, so the text is searched in that encoding.
    EXPECT_NE(processed.find(logmgr_test::Utf16Le("endpointid=\"endpoint-42\"")), std::string::npos);
  }
  // The watcher woke the rename thread; its one-minute pass never came.
  EXPECT_GE(library_.Count("LogMgr::WorkingThread_RenameFiles: event rawFilesAvailable received"), 1u);
  EXPECT_EQ(library_.Count("LogMgr::WorkingThread_RenameFiles: time out"), 0u);
}

// A policy restart waits for a file that a process-and-filter thread is still transforming.
TEST_F(LogMgrTest, APolicyChangeWaitsForTheFileBeingTransformed) {
  Gate gate;
  // dlerror gives the loader's reason when the gate library fails to load.
  ASSERT_TRUE(gate.Loaded()) << dlerror();
  StartService();
  // A programmatic filter pointing at the gate library, so transforms go through it.
  ApplyPolicy(Policy("", "<processandfilter><filters><f type=\"programmatic\" filepath=\"" + Gate::LibraryPath() +
                             "\"/></filters></processandfilter>"),
              1);
  // Closed, the gate holds the next transform inside the filter.
  gate.Close();
  logmgr_test::DropRawLog(logs_, "held", 20, 3);
  // A thread is now inside the filter, holding the raw file.
  ASSERT_TRUE(gate.WaitEntered());

  // The new policy arrives while a thread holds the file: the restart waits.
  Post(u"EPS.Service", u"ApplyLogMgrPolicy", Policy("", "<processandfilter nbthreads=\"1\"/>"));
  const std::string restart = "LogMgr::OnApplyLogMgrPolicy: restarting working threads";
  // The second restart line, after the first from the start, appears while the file is still held.
  ASSERT_TRUE(library_.WaitFor(restart, 2));
  gate.Open();
  // The second apply finishes only once the held file is released.
  ASSERT_TRUE(library_.WaitFor("LogMgr::OnApplyLogMgrPolicy: exit", 2));

  // Searches past the first restart line to find the second.
  const long restarting = library_.IndexOf(restart, static_cast<size_t>(library_.IndexOf(restart)) + 1);
  long transformed = -1;
  const Strings lines = library_.Texts();
  // Keeps the last line reporting the held_ file as transformed.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].rfind("LogMgr::WorkingThread_ProcessAndFilter: the file " + logs_ + "/held_", 0) == 0 &&
        logmgr_test::EndsWith(lines[i], ".rl was successfully transformed")) {
      transformed = static_cast<long>(i);
    }
  }
  // The first stop exit after the restart began.
  const long stopped = library_.IndexOf("LogMgr::StopWorkingThreads: exit", static_cast<size_t>(restarting));
  EXPECT_LT(restarting, transformed);
  // The order restart, transformed, stopped shows that the stop waited for the file.
  EXPECT_LT(transformed, stopped);

  // The new threads then compress the transformed file.
  const bool compressed = WaitUntil([&] {
    const Strings names = logmgr_test::Names(logs_);
    return names.size() == 1 && logmgr_test::EndsWith(names[0], ".cl");
  });
  StopService(u"EPS.Service", u"TerminateThread");
  EXPECT_TRUE(compressed) << testing::PrintToString(logmgr_test::Names(logs_));
}

// A rule document that drops every record, as a policy attribute value.
const std::string kDropEverything =
    "<processandfilter><filters><f type=\"regex\" regex=\"&lt;RegExFilter&gt;&lt;RegExRule keep=&quot;0&quot;/&gt;"
    "&lt;/RegExFilter&gt;\"/></filters></processandfilter>";

// Number of <log ...> records in a compressed log of the folder.
size_t RecordsIn(const std::string& path) {
  // SIZE_MAX marks a file that is not gzip, so the check below fails visibly rather than counting
  // zero.
  std::string processed;
  if (!logmgr_test::Gunzip(path, processed)) return SIZE_MAX;
  // The record tag is searched in UTF-16LE, the encoding of processed logs.
  const std::string tag = logmgr_test::Utf16Le("<log ");
  size_t count = 0;
  for (size_t at = processed.find(tag); at != std::string::npos; at = processed.find(tag, at + 1)) ++count;
  return count;
}

// A backlog present at start is transformed only once a policy is known, whether it comes from the
// persist folder or from the service.
TEST_F(LogMgrTest, NoFileIsProcessedBeforeAPolicyIsInForce) {
  // Logs that piled up while the agent was down.
  for (int i = 0; i < 4; ++i) logmgr_test::DropRawLog(logs_, "piled" + std::to_string(i), 30 + i, 10);
  // Done when the four files remain and all are compressed.
  auto allCompressed = [&] {
    const Strings names = logmgr_test::Names(logs_);
    return names.size() == 4 && std::all_of(names.begin(), names.end(),
                                             [](const std::string& n) { return logmgr_test::EndsWith(n, ".cl"); });
  };
  struct Case {
    const char* what;
    bool kept;  // a policy kept from the last run, else only the service's
  };
  // Each case starts from an empty persist folder; only the kept case writes one.
  for (const Case c : {Case{"kept policy", true}, Case{"policy from the service", false}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(PersistFolder());
    if (c.kept) KeepPolicy(Policy("", kDropEverything));
    // Clearing keeps the counts per case.
    library_.Clear();
    StartService();
    if (!c.kept) {
      // The rename step runs; nothing is transformed while no policy is
      // known: the transforming threads are not started until one comes.
      ASSERT_TRUE(WaitUntil([&] {
        const Strings names = logmgr_test::Names(logs_);
        return std::all_of(names.begin(), names.end(), [](const std::string& n) { return logmgr_test::EndsWith(n, ".rl"); });
      }));
      ASSERT_TRUE(library_.WaitFor("LogMgr::OnInitialize: no policy yet, the working threads wait for one"));
      // StartWorkingThreads is never entered before a policy arrives.
      EXPECT_EQ(library_.Count("LogMgr::StartWorkingThreads: enter"), 0u);
      EXPECT_EQ(library_.CountContaining("transforming the file"), 0u);
      // The policy arrives only now, so transforming starts only now.
      ApplyPolicy(Policy("", kDropEverything), 1);
    }
    const bool finished = WaitUntil(allCompressed);
    // Stopping before the assertion ends the loop even on failure.
    StopService(u"EPS.Service", u"TerminateThread");
    ASSERT_TRUE(finished) << testing::PrintToString(logmgr_test::Names(logs_));
    int next = 0;
    for (const std::string& name : logmgr_test::Names(logs_)) {
      // The drop-everything filter leaves no record in any file.
      EXPECT_EQ(RecordsIn(logs_ + "/" + name), 0u) << name;
      // Each compressed file is swapped for a new raw log, so the next case starts with the same
      // backlog of four.
      fs::remove(logs_ + "/" + name);
      logmgr_test::DropRawLog(logs_, "again" + std::to_string(next++), 40, 10);  // the next case's backlog
    }
    // Clearing service_ and requests_ lets the next StartService create a service and wait for its
    // own first request.
    service_.reset();
    requests_.clear();
  }
}

// Each refused filter is reported once per distinct policy, however many threads use it.
TEST_F(LogMgrTest, ARefusedFilterIsLoggedOncePerPolicy) {
  // Four filters, each refused for its own reason: a missing library, a relative path, a rule with
  // an unclosed expression, and a truncated rule document.
  const std::string filters =
      "<filters>"
      "<f type=\"programmatic\" filepath=\"" + logs_ + "/missing/libnothing.so\"/>"
      "<f type=\"programmatic\" filepath=\"libRelative.so\"/>"
      "<f type=\"regex\" regex=\"&lt;RegExFilter&gt;&lt;RegExRule&gt;&lt;RegExObject field=&quot;11&quot; "
      "expression=&quot;(unclosed&quot;/&gt;&lt;/RegExRule&gt;&lt;/RegExFilter&gt;\"/>"
      "<f type=\"regex\" regex=\"&lt;RegExFilter&gt;&lt;RegExRule\"/>"
      "</filters>";
  StartService();
  // With three threads, 4 messages per policy rather than 12 shows that the report is per policy.
  const std::string pf = "<processandfilter nbthreads=\"3\">" + filters + "</processandfilter>";
  ApplyPolicy(Policy("", pf), 1);
  // Identical to the policy in force, so nothing is logged again.
  ApplyPolicy(Policy("", pf), 2);  // the same policy: nothing new to say
  EXPECT_EQ(library_.CountContaining("is refused, records pass it unfiltered"), 4u);
  // The new upload period makes the policy differ, so all four are reported again: 8 in all.
  ApplyPolicy(Policy("uploadperiod=\"60\"", pf), 3);  // a new policy says it again
  StopService(u"EPS.Service", u"TerminateThread");
  EXPECT_EQ(library_.CountContaining("is refused, records pass it unfiltered"), 8u);
  for (const char* reason : {"cannot be opened", "the path is not absolute", "the rule document is refused",
                             "not well-formed XML"}) {
    // Each reason appears twice, once per distinct policy.
    EXPECT_EQ(library_.CountContaining(reason), 2u) << reason;
  }
  for (const RecordingLogger::Line& line : library_.Lines()) {
    if (line.text.find("is refused") != std::string::npos) {
      // Every refusal is logged at error level.
      EXPECT_EQ(line.level, kLogError) << line.text;
    }
  }
}

// Steady peer requests neither delay nor add uploads.
TEST_F(LogMgrTest, UploadsRunOnTimeUnderSteadyEventTraffic) {
  // Time moves only when the test moves it.
  qv::platform::FakeClock clock;
  // With a fake clock, upload periods pass only when the test advances time.
  StartService(env_.WithClock(clock));
  ApplyPolicy(Policy("uploadperiod=\"1\""), 1);
  // A peer asks for the status ten times per upload period. The next period
  // runs from the end of an upload: the clock moves on only once the loop
  // waits for the next one, a second from the clock's reading.
  for (size_t second = 1; second <= 3; ++second) {
    for (int i = 0; i < 10; ++i) {
      Post(u"Application", u"GWGetState");
      clock.AdvanceMs(100);
    }
    // Waits until this round's upload has ended and the loop waits a full second from the current
    // reading, which shows the period restarts after the upload.
    ASSERT_TRUE(WaitUntil([&] {
      return library_.Count("LogMgr::OnTimeout: exit") >= second && clock.HasWaiterUntil(clock.MonotonicMs() + 1000);
    })) << second;
  }
  StopService(u"EPS.Service", u"TerminateThread");
  // Three rounds give exactly three uploads.
  EXPECT_EQ(library_.Count("LogMgr::OnTimeout: enter"), 3u);
}

// A bare log file name gives no folder, so uploads are skipped; a later folder reaches the threads
// and the upload once the next policy comes.
TEST_F(LogMgrTest, WithoutAUsableLogFolderNothingIsUploadedAndAChangedFolderMovesEveryStage) {
  qv::platform::RegistryKey key(&registry_);
  ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
  // This is written before StartService, so the service starts with no log folder.
  ASSERT_EQ(key.SetString(u"EPSLogPathName", u"agent.log"), 0u);  // a bare name: no folder
  // The upload periods run on a clock that only the test moves.
  qv::platform::FakeClock clock;
  StartService(env_.WithClock(clock));
  ApplyPolicy(Policy("uploadperiod=\"1\""), 1);
  // One period passes, which triggers an upload attempt.
  clock.AdvanceMs(1000);
  ASSERT_TRUE(library_.WaitFor("LogMgr::UpLoadLogs: nothing is uploaded: EPSLogPathName \"agent.log\" is not an "
                               "absolute path, no log folder is configured"));
  // The trailing space keeps the announcement, whose line ends in SendLog, from matching; only a
  // SendLog post would.
  for (const std::string& call : queue_.Calls()) EXPECT_EQ(call.find("SendLog "), std::string::npos) << call;

  // The folder comes with the next policy, for the threads and the upload alike.
  const std::string moved = root_ / "moved";
  fs::create_directory(moved);
  // The registry is changed while the service runs; it is read again with the next policy.
  ASSERT_EQ(key.SetString(u"EPSLogPathName", Utf8ToUtf16(moved + "/agent.log")), 0u);
  // The second apply in this test, so the running total is 2.
  ApplyPolicy(Policy("uploadperiod=\"2\""), 2);
  logmgr_test::DropRawLog(moved, "there", 50, 4);
  const bool compressed = WaitUntil([&] {
    const Strings names = logmgr_test::Names(moved);
    return names.size() == 1 && logmgr_test::EndsWith(names[0], ".cl");
  });
  ASSERT_TRUE(compressed) << testing::PrintToString(logmgr_test::Names(moved));
  // Two seconds is one period of the new policy, counted from the last upload.
  clock.AdvanceMs(2000);  // the next upload, a period of the new policy after the last one
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& call : queue_.Calls()) {
      // An actual SendLog post, not the RegisterEDSEvent announcement.
      if (call.find("post SystemManagement.Monitor.EPS.SendLog") == 0) return true;
    }
    return false;
  }));
  StopService(u"EPS.Service", u"TerminateThread");
  EXPECT_EQ(service_->Policy().logDirectory, Utf8ToUtf16(moved));
  // The rename thread started once at start and again for the new folder.
  EXPECT_EQ(library_.Count("LogMgr::WorkingThread_RenameFiles: enter"), 2u);  // restarted on the new folder
}

}  // namespace
