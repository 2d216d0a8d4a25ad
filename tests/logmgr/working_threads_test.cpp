// The three thread bodies of the log manager, each run on its own thread
// with a context built by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "logmgr/log_mgr.h"
#include "logmgr/thread_context_log.h"
#include "platform/utf.h"
#include "tests/logmgr/gate.h"
#include "tests/support/recording_logger.h"
#include "tests/logmgr/test_folder.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_file_system.h"
#include "xpf/event_handler.h"
#include "xpf/machine_env.h"
#include "xpf/xpf_thread.h"

namespace {

namespace fs = std::filesystem;
using qvtest::RecordingLogger;
using logmgr_test::TempFolder;
using Quarvelon::Xpf::EpsXpfThread;
using Quarvelon::Xpf::EventHandler;
using qv::platform::Utf8ToUtf16;

constexpr uint32_t kBoundMs = 60000;
constexpr uint32_t kOneDayMs = 86400000;  // no pass from a time-out during the test
constexpr uint32_t kRenameTimeOutMs = 60000;

// Waits (bounded) for another thread to reach a point.
template <typename Done>
bool Eventually(Done done) {
  for (int i = 0; i < 5000 && !done(); ++i) usleep(1000);
  return done();
}

const std::string kPf = "LogMgr::WorkingThread_ProcessAndFilter: ";
const std::string kCompress = "LogMgr::WorkingThread_Compress: ";
const std::string kRename = "LogMgr::WorkingThread_RenameFiles: ";

class WorkingThreadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(folder_.path().empty());
    for (EventHandler* event : {&wake_, &wake2_, &wake3_, &signal_, &signal2_}) ASSERT_TRUE(event->Create(false));
  }

  LogMgrPolicy Policy() const { return LogMgrPolicy(Utf8ToUtf16(folder_.path()).c_str()); }

  // A context for `thread` with the given lists.
  ThreadContextLog* Context(const EpsXpfThread& thread, ThreadContextLog::EventList waits,
                            ThreadContextLog::EventList signals, uint32_t timeoutMs, const LogMgrPolicy& policy) {
    return new ThreadContextLog(std::move(waits), std::move(signals), thread.GetStopEventAddress(), timeoutMs, policy,
                                u"endpoint-7", &logger_, env_);
  }

  static uint32_t StopAndJoin(EpsXpfThread& thread) {
    thread.RequestStop();
    uint32_t code = 12345;
    EXPECT_TRUE(thread.Join(EpsXpfThread::kInfinite, &code));
    return code;
  }

  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
  RecordingLogger library_;
  CLogger logger_{qv::MachineEnv(), &library_};
  EventHandler wake_, wake2_, wake3_, signal_, signal2_;
  // Passes everything through unless a test injects a fault.
  qvtest::FaultInjectingFileSystem fs_{qv::platform::PosixFileSystem()};
  const qv::platform::Env env_ = qv::MachineEnv().WithFileSystem(fs_);
};

TEST_F(WorkingThreadTest, ABodyWithoutItsContextOrEventsEndsWithAllBitsSet) {
  using Body = uint32_t (*)(void*);
  for (Body body : {&LogMgr::WorkingThread_ProcessAndFilter, &LogMgr::WorkingThread_Compress,
                    &LogMgr::WorkingThread_RenameFiles}) {
    EXPECT_EQ(body(nullptr), LogMgr::kThreadArgumentError);
  }
  EXPECT_TRUE(library_.Lines().empty());

  struct Case {
    const char* what;
    Body body;
    ThreadContextLog::EventList waits;
    ThreadContextLog::EventList signals;
    bool withStop;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"process-and-filter without its wake event", &LogMgr::WorkingThread_ProcessAndFilter, {}, {&signal_}, true,
       {kPf + "enter", kPf + "creating the rl file pattern", kPf + "wrong arguments", kPf + "exit"}},
      {"compress without a stop event", &LogMgr::WorkingThread_Compress, {&wake_}, {&signal_}, false,
       {kCompress + "enter", kCompress + "wrong arguments", kCompress + "exit"}},
      {"rename with one signal event", &LogMgr::WorkingThread_RenameFiles, {&wake_, &wake2_}, {&signal_}, true,
       {kRename + "enter", kRename + "wrong arguments", kRename + "exit"}},
      {"rename with one wait event", &LogMgr::WorkingThread_RenameFiles, {&wake_}, {&signal_, &signal2_}, true,
       {kRename + "enter", kRename + "wrong arguments", kRename + "exit"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingLogger library;
    CLogger logger(qv::MachineEnv(), &library);
    EventHandler stop;
    stop.Create(true);
    auto* context = new ThreadContextLog(c.waits, c.signals, c.withStop ? &stop : nullptr, 1000, Policy(),
                                         u"", &logger);
    EXPECT_EQ(c.body(context), LogMgr::kThreadArgumentError);  // the body deletes the context
    EXPECT_EQ(library.Texts(), c.lines);
  }
}

TEST_F(WorkingThreadTest, RenameThreadPassesOnEveryWakeAndOnItsTimeOut) {
  struct Case {
    const char* what;
    EventHandler* wake;  // null: no event, the time-out runs out
    bool withWatcherEvent;
    std::string line;
  };
  const Case cases[] = {
      {"processed logs", &wake_, true, kRename + "event pflFilesAvailable received"},
      {"compressed logs", &wake2_, true, kRename + "event clTmpFilesAvailable received"},
      {"raw logs seen by the watcher", &wake3_, true, kRename + "event rawFilesAvailable received"},
      {"the time-out, without the watcher's event", nullptr, false, kRename + "time out"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A raw log, a finished processed log (its input is gone) and a finished
    // compressed log (likewise): one pass gives all three their next names.
    logmgr_test::DropRawLog(folder_.path(), "events", 1, 3);
    logmgr_test::WriteFile(Path("p_0000000000000001.pfl.tmp"), "processed");
    logmgr_test::WriteFile(Path("c_0000000000000001.cl.tmp"), "compressed");

    RecordingLogger library;
    CLogger logger(qv::MachineEnv(), &library);
    // The time-out runs on a clock that only the test moves.
    qv::platform::FakeClock clock;
    EpsXpfThread thread;
    ThreadContextLog::EventList waits = {&wake_, &wake2_};
    if (c.withWatcherEvent) waits.push_back(&wake3_);
    auto* context = new ThreadContextLog(waits, {&signal_, &signal2_}, thread.GetStopEventAddress(), kRenameTimeOutMs,
                                         Policy(), u"", &logger, env_.WithClock(clock));
    ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_RenameFiles, context));
    if (c.wake != nullptr) {
      c.wake->Set();
    } else {
      // No pass until the time-out has run out.
      ASSERT_TRUE(Eventually([&] { return clock.WaitersAhead() == 1; }));
      clock.AdvanceMs(kRenameTimeOutMs - 1);
      EXPECT_NE(signal_.Wait(0), 0);
      clock.AdvanceMs(1);
    }
    // The new raw log wakes process-and-filter, the new processed log compress.
    ASSERT_EQ(signal_.Wait(kBoundMs), 0);
    ASSERT_EQ(signal2_.Wait(kBoundMs), 0);
    EXPECT_EQ(StopAndJoin(thread), 0u);

    const std::vector<std::string> names = logmgr_test::Names(folder_.path());
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "c_0000000000000001.cl");
    EXPECT_TRUE(std::regex_match(names[1], std::regex("events_[0-9a-f]{16}\\.rl"))) << names[1];
    EXPECT_EQ(names[2], "p_0000000000000001.pfl");
    const std::vector<std::string> lines = library.Texts();
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(lines[0], kRename + "enter");
    EXPECT_EQ(lines[1], kRename + "Thread Loop, waiting on event");
    EXPECT_EQ(lines[2], c.line);
    EXPECT_EQ(lines[3], kRename + "call Quarvelon::Logs::LogTransformer::RenameCompressed");
    EXPECT_EQ(lines[4], kRename + "call Quarvelon::Logs::LogTransformer::RenameRawFiles");
    EXPECT_EQ(lines[5], kRename + "call Quarvelon::Logs::LogTransformer::RenameProcessFiltered");
    EXPECT_EQ(lines[lines.size() - 2], kRename + "stop is requested");
    EXPECT_EQ(lines.back(), kRename + "exit");
    for (const std::string& name : names) fs::remove(Path(name));
  }
}

TEST_F(WorkingThreadTest, ProcessAndFilterTransformsWhatItCanAndReportsTheRest) {
  logmgr_test::WriteFile(Path("a.b.rl"), logmgr_test::RawLog(3, 20));
  logmgr_test::WriteFile(Path("empty.rl"), "");
  logmgr_test::WriteFile(Path("bad.rl"), "not a raw log");
  LogMgrPolicy policy = Policy();
  policy.filters = {
      {Quarvelon::Logs::kFilterProgrammatic, u"/nonexistent/libNoFilter.so"},  // fails to load: left out
      {Quarvelon::Logs::kFilterRegex, u"<RegExFilter><RegExRule keep=\"0\"/></RegExFilter>"},  // drops every record
  };

  EpsXpfThread thread;
  ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_ProcessAndFilter,
                           Context(thread, {&wake_}, {&signal_}, kOneDayMs, policy)));
  wake_.Set();
  ASSERT_EQ(signal_.Wait(kBoundMs), 0);

  // Only the part after the last dot is replaced.
  const std::string output = logmgr_test::ReadFile(Path("a.b.pfl.tmp"));
  EXPECT_TRUE(logmgr_test::IsCompleteProcessedLog(output));
  EXPECT_NE(output.find(logmgr_test::Utf16Le("endpointid=\"endpoint-7\"")), std::string::npos);
  EXPECT_EQ(output.find(logmgr_test::Utf16Le("<log ")), std::string::npos);  // the regex filter ran
  EXPECT_FALSE(fs::exists(Path("a.b.rl")));

  // An empty raw log left from before is removed, and said once.
  const std::string empty = kPf + "the file " + Path("empty.rl") + " was empty, it is removed";
  ASSERT_TRUE(library_.WaitFor(empty, 1));
  const std::string waiting = kPf + "Thread Loop, waiting on event";
  ASSERT_TRUE(library_.WaitFor(waiting, 2));  // the pass is over
  const size_t waits = library_.Count(waiting);
  wake_.Set();
  ASSERT_TRUE(library_.WaitFor(waiting, waits + 1));  // another pass
  EXPECT_EQ(StopAndJoin(thread), 0u);
  EXPECT_FALSE(fs::exists(Path("empty.rl")));
  EXPECT_EQ(library_.Count(empty), 1u);
  EXPECT_EQ(library_.CountContaining("seems to be empty"), 0u);
  EXPECT_TRUE(fs::exists(Path("bad.rl")));  // no error extension: a failed input stays

  const std::vector<RecordingLogger::Line> lines = library_.Lines();
  auto levelOf = [&](const std::string& text) {
    for (const RecordingLogger::Line& line : lines) {
      if (line.text == text) return static_cast<int>(line.level);
    }
    return -1;
  };
  EXPECT_EQ(levelOf(empty), kLogNormal);
  EXPECT_EQ(levelOf(kPf + "the file " + Path("bad.rl") + " could not be transformed"), kLogError);
  EXPECT_EQ(levelOf(kPf + "transforming the file " + Path("a.b.rl") + " to " + Path("a.b.pfl.tmp")), kLogNormal);
  EXPECT_EQ(levelOf(kPf + "the file " + Path("a.b.rl") + " was successfully transformed"), kLogNormal);
  EXPECT_EQ(levelOf(kPf + "event rlFilesAvailable received"), kLogNormal);
  const std::vector<std::string> head = {kPf + "enter", kPf + "creating the rl file pattern",
                                         kPf + "creating the processors and filters", kPf + "registering the filters",
                                         kPf + "Thread Loop, waiting on event"};
  const std::vector<std::string> texts = library_.Texts();
  ASSERT_GE(texts.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + head.size()), head);
  EXPECT_EQ(texts.back(), kPf + "exit");
}

TEST_F(WorkingThreadTest, CompressTurnsProcessedLogsIntoGzipAndWakesTheRenameThread) {
  const std::string processed = logmgr_test::Utf16Le("<logs></logs>");
  logmgr_test::WriteFile(Path("x_0000000000000001.pfl"), processed);
  EpsXpfThread thread;
  ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_Compress, Context(thread, {&wake_}, {&signal_}, kOneDayMs, Policy())));
  wake_.Set();
  ASSERT_EQ(signal_.Wait(kBoundMs), 0);
  // The first pass at start may have done the work; the wake is still taken.
  ASSERT_TRUE(library_.WaitFor(kCompress + "event pflFilesAvailable received", 1));
  EXPECT_EQ(StopAndJoin(thread), 0u);
  std::string unpacked;
  ASSERT_TRUE(logmgr_test::Gunzip(Path("x_0000000000000001.cl.tmp"), unpacked));
  EXPECT_EQ(unpacked, processed);
  EXPECT_FALSE(fs::exists(Path("x_0000000000000001.pfl")));
  EXPECT_EQ(library_.Count(kCompress + "event pflFilesAvailable received"), 1u);
}

TEST_F(WorkingThreadTest, EachFileStageWorksWhatItFindsAtStartWithoutAWake) {
  // Inputs left by an earlier run must not wait a whole time-out (a day here).
  struct Case {
    const char* input;
    std::string content;
    uint32_t (*body)(void*);
    const char* output;
    std::string prefix;
  };
  const std::vector<Case> cases = {
      {"left.rl", logmgr_test::RawLog(2, 3), &LogMgr::WorkingThread_ProcessAndFilter, "left.pfl.tmp", kPf},
      {"left.pfl", logmgr_test::Utf16Le("<logs></logs>"), &LogMgr::WorkingThread_Compress, "left.cl.tmp", kCompress},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    logmgr_test::WriteFile(Path(c.input), c.content);
    EpsXpfThread thread;
    ASSERT_TRUE(thread.Start(c.body, Context(thread, {&wake_}, {&signal_}, kOneDayMs, Policy())));
    ASSERT_EQ(signal_.Wait(kBoundMs), 0);
    EXPECT_EQ(StopAndJoin(thread), 0u);
    EXPECT_TRUE(fs::exists(Path(c.output)));
    EXPECT_FALSE(fs::exists(Path(c.input)));
    EXPECT_EQ(library_.Count(c.prefix + "first pass at start"), 1u);
  }
}

TEST_F(WorkingThreadTest, AStopDuringAPassFinishesTheFileInHandAndLeavesTheRest) {
  Gate gate;
  ASSERT_TRUE(gate.Loaded()) << dlerror();
  for (const char* name : {"a.rl", "b.rl", "c.rl"}) logmgr_test::WriteFile(Path(name), logmgr_test::RawLog(5, 4));
  LogMgrPolicy policy = Policy();
  policy.filters = {{Quarvelon::Logs::kFilterProgrammatic, Utf8ToUtf16(Gate::LibraryPath())}};

  gate.Close();
  EpsXpfThread thread;
  ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_ProcessAndFilter,
                           Context(thread, {&wake_}, {&signal_}, kOneDayMs, policy)));
  wake_.Set();
  ASSERT_TRUE(gate.WaitEntered());
  thread.RequestStop();
  gate.Open();
  uint32_t code = 1;
  ASSERT_TRUE(thread.Join(EpsXpfThread::kInfinite, &code));
  EXPECT_EQ(code, 0u);

  // One output, two inputs untouched, and the rename thread still woken.
  std::vector<std::string> names = logmgr_test::Names(folder_.path());
  ASSERT_EQ(names.size(), 3u);
  EXPECT_EQ(signal_.Wait(0), 0);
  EXPECT_EQ(library_.CountContaining("was successfully transformed"), 1u);
  EXPECT_EQ(library_.CountContaining("transforming the file"), 1u);
  EXPECT_EQ(library_.Count(kPf + "stop is requested"), 2u);  // in the pass, then at the wait
  size_t outputs = 0;
  for (const std::string& name : names) {
    if (logmgr_test::EndsWith(name, ".pfl.tmp")) {
      ++outputs;
      EXPECT_TRUE(logmgr_test::IsCompleteProcessedLog(logmgr_test::ReadFile(Path(name))));
    }
  }
  EXPECT_EQ(outputs, 1u);
}

// One wake for a backlog brings in every thread of the stage: the thread
// that takes it sees more than one input and passes the wake on. A thread
// that finds every input held by its siblings goes back to sleep (no wake
// ping-pong between idle threads) until the inputs are done.
TEST_F(WorkingThreadTest, AWakeForSeveralInputsIsPassedOnAndIdleThreadsDoNotSpin) {
  Gate gate;
  ASSERT_TRUE(gate.Loaded()) << dlerror();
  LogMgrPolicy policy = Policy();
  policy.filters = {{Quarvelon::Logs::kFilterProgrammatic, Utf8ToUtf16(Gate::LibraryPath())}};
  EpsXpfThread threads[3];
  for (EpsXpfThread& thread : threads) {
    ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_ProcessAndFilter,
                             Context(thread, {&wake_}, {&signal_}, kOneDayMs, policy)));
  }
  // All three asleep after their first pass over an empty folder.
  ASSERT_TRUE(library_.WaitFor(kPf + "Thread Loop, waiting on event", 6));

  gate.Close();
  for (const char* name : {"a.rl", "b.rl"}) logmgr_test::WriteFile(Path(name), logmgr_test::RawLog(5, 4));
  wake_.Set();
  ASSERT_TRUE(gate.WaitEntered(2)) << "one wake must set two threads to work";
  // The third thread finds both inputs held and sleeps: it waits listed on
  // the wake event, which nobody sets any more (the other two are held in
  // the gate). A thread that passed the wake on to itself would find the
  // event set at every wait, never be listed, and spin.
  ASSERT_TRUE(library_.WaitFor(kPf + "Thread Loop, waiting on event", 7));
  ASSERT_TRUE(Eventually([&] { return wake_.WaitingCount() == 1; }));
  EXPECT_LE(library_.Count(kPf + "event rlFilesAvailable received"), 4u);

  gate.Open();
  for (EpsXpfThread& thread : threads) thread.RequestStop();
  for (EpsXpfThread& thread : threads) EXPECT_EQ(StopAndJoin(thread), 0u);
  EXPECT_EQ(library_.CountContaining("was successfully transformed"), 2u);
  EXPECT_TRUE(fs::exists(Path("a.pfl.tmp")));
  EXPECT_TRUE(fs::exists(Path("b.pfl.tmp")));
}

// A producer that writes in place without its lock, while the stage reads:
// the half-read log is not consumed, the stage says why, and the next pass
// takes the whole log.
TEST_F(WorkingThreadTest, ARawLogWrittenWhileItIsReadIsLeftForTheNextPass) {
  Gate gate;
  ASSERT_TRUE(gate.Loaded()) << dlerror();
  const std::string whole = logmgr_test::RawLog(11, 6);
  const std::string firstPart = logmgr_test::RawLog(11, 4);
  ASSERT_EQ(whole.compare(0, firstPart.size(), firstPart), 0);
  logmgr_test::WriteFile(Path("a.rl"), firstPart);
  LogMgrPolicy policy = Policy();
  policy.errorExtension = u"bad";
  policy.filters = {{Quarvelon::Logs::kFilterProgrammatic, Utf8ToUtf16(Gate::LibraryPath())}};

  gate.Close();
  EpsXpfThread thread;
  ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_ProcessAndFilter,
                           Context(thread, {&wake_}, {&signal_}, kOneDayMs, policy)));
  ASSERT_TRUE(gate.WaitEntered());
  {
    std::ofstream producer(Path("a.rl"), std::ios::binary | std::ios::app);
    producer << whole.substr(firstPart.size());
  }
  gate.Open();
  const std::string changed = kPf + "the file " + Path("a.rl") +
                              " changed while it was read, left for the next pass: the producer must hold its lock "
                              "while writing";
  ASSERT_TRUE(library_.WaitFor(changed, 1));
  ASSERT_TRUE(library_.WaitFor(kPf + "Thread Loop, waiting on event", 2));
  EXPECT_EQ(logmgr_test::Names(folder_.path()), std::vector<std::string>{"a.rl"});
  EXPECT_EQ(logmgr_test::ReadFile(Path("a.rl")), whole);
  for (const RecordingLogger::Line& line : library_.Lines()) {
    if (line.text == changed) {
      EXPECT_EQ(line.level, kLogError);
    }
  }

  wake_.Set();
  ASSERT_EQ(signal_.Wait(kBoundMs), 0);
  EXPECT_EQ(StopAndJoin(thread), 0u);
  EXPECT_EQ(logmgr_test::Names(folder_.path()), std::vector<std::string>{"a.pfl.tmp"});
  const std::string output = logmgr_test::ReadFile(Path("a.pfl.tmp"));
  EXPECT_TRUE(logmgr_test::IsCompleteProcessedLog(output));
  size_t records = 0;
  for (size_t at = output.find(logmgr_test::Utf16Le("<log ")); at != std::string::npos;
       at = output.find(logmgr_test::Utf16Le("<log "), at + 1)) {
    ++records;
  }
  EXPECT_EQ(records, 6u);
  EXPECT_EQ(library_.Count(changed), 1u);
}

// While it lives, every write to an output whose path ends with `suffix`
// fails with EFBIG (a file-size limit), a fault of the machine, not of the
// input.
class FileSizeLimit {
 public:
  FileSizeLimit(qvtest::FaultInjectingFileSystem& fs, const std::string& suffix) : fs_(fs) {
    fs_.FailFrom(qvtest::FsOp::kWrite, 1, EFBIG, qvtest::PathEndsWith(suffix));
  }
  ~FileSizeLimit() { fs_.ClearFaults(); }
  bool Ok() const { return true; }

 private:
  qvtest::FaultInjectingFileSystem& fs_;
};

TEST_F(WorkingThreadTest, AnOutputTheMachineRefusesKeepsTheInputAndThePassGoesOn) {
  logmgr_test::WriteFile(Path("a.rl"), logmgr_test::RawLog(6, 30));
  logmgr_test::WriteFile(Path("b.rl"), logmgr_test::RawLog(7, 30));
  const std::string retry = "could not be written (File too large), it stays for a later pass";
  bool reported = false;
  {
    FileSizeLimit limit(fs_, ".pfl.tmp");
    ASSERT_TRUE(limit.Ok());
    EpsXpfThread thread;
    ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_ProcessAndFilter,
                             Context(thread, {&wake_}, {&signal_}, kOneDayMs, Policy())));
    // No wake: the pass the thread takes at start is the only one before its
    // second wait.
    reported = library_.WaitFor(kPf + "Thread Loop, waiting on event", 2);
    EXPECT_EQ(StopAndJoin(thread), 0u);
  }
  ASSERT_TRUE(reported);

  EXPECT_EQ(logmgr_test::Names(folder_.path()), (std::vector<std::string>{"a.rl", "b.rl"}));
  // The first refusal does not keep the second file from being tried.
  EXPECT_EQ(library_.CountContaining("transforming the file"), 2u);
  EXPECT_EQ(library_.CountContaining(retry), 2u);
  for (const RecordingLogger::Line& line : library_.Lines()) {
    if (line.text.find(retry) != std::string::npos) {
      EXPECT_EQ(line.level, kLogRetry);
    }
  }
  EXPECT_NE(signal_.Wait(0), 0);  // nothing produced, nobody woken
}

// A file that always hits a limit no other file hits is set aside after three
// passes in which other files got through; the count is the stage's, whichever
// thread ran the pass. A limit that every file hits sets nothing aside.
TEST_F(WorkingThreadTest, AnInputTheMachineRefusesWhileOthersPassIsSetAsideAfterThreePasses) {
  struct Case {
    const char* what;
    const char16_t* errorExtension;
    bool othersPass;  // a small file joins before every pass
    bool twoThreads;  // the second pass is the second thread's pass at start
    int passes;
    const char* setAsideAs;  // null: nothing set aside
  };
  const Case cases[] = {
      {"policy error extension", u"bad", true, false, 3, "big.pfl.bad"},
      {"no error extension", u"", true, false, 3, "big.pfl.held"},
      {"passes shared by two threads", u"", true, true, 3, "big.pfl.held"},
      {"two passes are not enough", u"", true, false, 2, nullptr},
      {"every file refused", u"bad", false, false, 4, nullptr},
  };
  // Incompressible: its gzip output is far beyond the limit.
  std::string big(64 * 1024, '\0');
  uint32_t x = 12345;
  for (char& c : big) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
  big[0] = 'x';  // not the done marker
  const std::string setAsideLine = "could not be written on 3 passes in a row while other files were, it is set aside";

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    library_.Clear();
    logmgr_test::WriteFile(Path("big.pfl"), big);
    LogMgrPolicy policy = Policy();
    policy.errorExtension = c.errorExtension;
    size_t waits = 0;  // "waiting on event" lines expected so far
    bool passed = true;
    {
      FileSizeLimit limit(fs_, "big.cl.tmp");
      ASSERT_TRUE(limit.Ok());
      EpsXpfThread first;
      EpsXpfThread second;
      for (int pass = 0; pass < c.passes && passed; ++pass) {
        if (c.othersPass) logmgr_test::WriteFile(Path("s" + std::to_string(pass) + ".pfl"), "small");
        if (pass == 0) {
          ASSERT_TRUE(first.Start(&LogMgr::WorkingThread_Compress,
                                  Context(first, {&wake_}, {&signal_}, kOneDayMs, policy)));
          waits += 2;
        } else if (pass == 1 && c.twoThreads) {
          ASSERT_TRUE(second.Start(&LogMgr::WorkingThread_Compress,
                                   Context(second, {&wake2_}, {&signal_}, kOneDayMs, policy)));
          waits += 2;
        } else {
          wake_.Set();
          waits += 1;
        }
        passed = library_.WaitFor(kCompress + "Thread Loop, waiting on event", waits);
      }
      EXPECT_EQ(StopAndJoin(first), 0u);
      if (c.twoThreads) {
        EXPECT_EQ(StopAndJoin(second), 0u);
      }
    }
    ASSERT_TRUE(passed);

    std::vector<std::string> expected;
    if (c.setAsideAs != nullptr) {
      expected.push_back(c.setAsideAs);
    } else {
      expected.push_back("big.pfl");
    }
    if (c.othersPass) {
      for (int pass = 0; pass < c.passes; ++pass) expected.push_back("s" + std::to_string(pass) + ".cl.tmp");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(logmgr_test::Names(folder_.path()), expected);
    if (c.setAsideAs != nullptr) {
      EXPECT_EQ(logmgr_test::ReadFile(Path(c.setAsideAs)), big);  // kept whole
    }
    EXPECT_EQ(library_.CountContaining("the file " + Path("big.pfl") + " could not be written (File too large)"),
              static_cast<size_t>(c.passes));
    EXPECT_EQ(library_.CountContaining(setAsideLine), c.setAsideAs != nullptr ? 1u : 0u);
    for (const RecordingLogger::Line& line : library_.Lines()) {
      if (line.text.find(setAsideLine) != std::string::npos) {
        EXPECT_EQ(line.text, kCompress + "the file " + Path("big.pfl") + " " + setAsideLine + " as " +
                                 Path(c.setAsideAs));
        EXPECT_EQ(line.level, kLogError);
      }
    }
    for (const std::string& name : logmgr_test::Names(folder_.path())) fs::remove(Path(name));
  }
}

// The rename thread leaves an empty raw log to its producer and says so once,
// however many passes it waits; a name too long for the suffixes is shortened
// and said once.
TEST_F(WorkingThreadTest, RenameThreadNamesWhatItLeavesOrShortensOnce) {
  logmgr_test::WriteFile(Path("e.raw"), "");
  const std::string longStem(230, 'l');
  logmgr_test::DropRawLog(folder_.path(), longStem, 1, 2);
  EpsXpfThread thread;
  ASSERT_TRUE(thread.Start(&LogMgr::WorkingThread_RenameFiles,
                           Context(thread, {&wake_, &wake2_}, {&signal_, &signal2_}, kOneDayMs, Policy())));
  for (size_t pass = 1; pass <= 3; ++pass) {
    wake_.Set();
    ASSERT_TRUE(library_.WaitFor(kRename + "Thread Loop, waiting on event", pass + 1));
  }
  const std::string emptyLine = kRename + "the file " + Path("e.raw") + " is empty, it is left for its producer until it has bytes";
  EXPECT_EQ(library_.Count(emptyLine), 1u);
  EXPECT_TRUE(fs::exists(Path("e.raw")));
  EXPECT_EQ(library_.CountContaining("the name of " + Path(longStem + ".raw") +
                                     " is too long for the suffixes of the pipeline, it becomes " + Path(longStem.substr(0, 217))),
            1u);

  // Once it holds bytes it goes on like any other.
  logmgr_test::WriteFile(Path("e.raw"), logmgr_test::RawLog(2, 2));
  wake_.Set();
  ASSERT_TRUE(library_.WaitFor(kRename + "Thread Loop, waiting on event", 5));
  EXPECT_EQ(StopAndJoin(thread), 0u);
  EXPECT_FALSE(fs::exists(Path("e.raw")));
  EXPECT_EQ(library_.Count(emptyLine), 1u);
  size_t rl = 0;
  for (const std::string& name : logmgr_test::Names(folder_.path())) {
    if (logmgr_test::EndsWith(name, ".rl")) {
      ++rl;
      EXPECT_LE(name.size(), 237u) << name;
    }
  }
  EXPECT_EQ(rl, 2u);
}

TEST_F(WorkingThreadTest, WithoutALogFolderTheThreadsLeaveTheCurrentFolderAlone) {
  logmgr_test::DropRawLog(folder_.path(), "a", 8, 2);
  logmgr_test::WriteFile(Path("b.rl"), logmgr_test::RawLog(9, 2));
  const fs::path previous = fs::current_path();
  fs::current_path(folder_.path());

  const LogMgrPolicy noFolder;
  EpsXpfThread rename;
  EpsXpfThread processAndFilter;
  ASSERT_TRUE(rename.Start(&LogMgr::WorkingThread_RenameFiles,
                           Context(rename, {&wake_, &wake2_}, {&signal_, &signal2_}, kOneDayMs, noFolder)));
  ASSERT_TRUE(processAndFilter.Start(&LogMgr::WorkingThread_ProcessAndFilter,
                                     Context(processAndFilter, {&wake3_}, {&signal2_}, kOneDayMs, noFolder)));
  wake_.Set();
  wake3_.Set();
  // The second wait of each thread begins once its pass is over.
  const bool passed = library_.WaitFor(kRename + "Thread Loop, waiting on event", 2) &&
                      library_.WaitFor(kPf + "Thread Loop, waiting on event", 2);
  EXPECT_EQ(StopAndJoin(rename), 0u);
  EXPECT_EQ(StopAndJoin(processAndFilter), 0u);
  fs::current_path(previous);
  ASSERT_TRUE(passed);

  EXPECT_EQ(logmgr_test::Names(folder_.path()), (std::vector<std::string>{"a.raw", "b.rl"}));
  EXPECT_EQ(library_.Count(kRename + "no log folder is configured, the thread stays idle"), 1u);
  EXPECT_EQ(library_.Count(kPf + "no log folder is configured, the thread stays idle"), 1u);
  EXPECT_EQ(library_.CountContaining("LogTransformer"), 0u);
  EXPECT_EQ(library_.CountContaining("creating the list of files"), 0u);
}

}  // namespace
