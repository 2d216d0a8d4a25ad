/*
 * Exercises CLogger, which at construction reads a level override and a component filter from the
 * agent registry key and then forwards formatted lines and settings to a logging library. Most
 * tests hand it a RecordingLogger whose Calls() and Lines() show what reached the library.
 * Registry values come from an in-memory store injected through Env. Other tests build the logger
 * from a library name to cover three cases: a library that cannot be loaded, a library reported as
 * the wrong version through a FakeEventLog and debug output, and the real library written to from
 * four threads.
 */
#include "module/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/debug_output.h"
#include "platform/env.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/sys_error.h"
#include "platform/utf.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recorders.h"
#include "tests/support/recording_logger.h"
#include "tests/support/temp_folder.h"
#include "xpf/machine_env.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::MemoryRegistryStore;
using qv::platform::RegistryKey;
using qvtest::RecordingLogger;

// Answers that differ from the logger's own defaults, so a test sees when
// the logger passes on what the library said.
const RecordingLogger::Answers kAnswers{.flushes = true,
                                        .rotates = true,
                                        .level = 42,
                                        .levelOverridden = true,
                                        .logFilePath = u"/p"};

// Records every call as one text line, so a test can compare the exact sequence of calls. With
// registerFails set, RegisterSource returns kNoEventSource instead of handle 7.
class FakeEventLog final : public qv::platform::EventLog {
 public:
  qv::platform::EventSourceHandle RegisterSource(std::u16string_view name) override {
    calls.push_back(u"register " + std::u16string(name));
    return registerFails ? qv::platform::kNoEventSource : 7;
  }
  bool ReportError(qv::platform::EventSourceHandle source, uint16_t category, uint32_t eventId,
                   std::u16string_view message) override {
    // Each number is written as one character counted up from '0', so the expected strings hold
    // single digits: handle 7, category 0 and event id 1 give "report 7 0 1 <message>".
    calls.push_back(u"report " + std::u16string(1, static_cast<char16_t>(u'0' + source)) + u" " +
                    std::u16string(1, static_cast<char16_t>(u'0' + category)) + u" " +
                    std::u16string(1, static_cast<char16_t>(u'0' + eventId)) + u" " +
                    std::u16string(message));
    return true;
  }
  bool DeregisterSource(qv::platform::EventSourceHandle) override {
    calls.push_back(u"deregister");
    return true;
  }
  bool registerFails = false;
  std::vector<std::u16string> calls;
};

// Shares one in-memory store, an Env built on the machine env with that store, and a
// RecordingLogger seeded with kAnswers. env_ is initialized from store_, which works because
// store_ is declared first.
class LoggerTest : public ::testing::Test {
 protected:

  // Creates the agent key if needed and writes one value into store_. The logger reads these
  // values when it is constructed, so call this before building a CLogger. A failed ASSERT here
  // leaves only this helper, not the test.
  void SetText(std::u16string_view name, std::u16string_view text,
               qv::platform::RegType type = qv::platform::REG_SZ) {
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
    ASSERT_EQ(key.SetString(name, text, type), 0u);
  }

  MemoryRegistryStore store_;
  const qv::platform::Env env_ = qv::MachineEnv().WithRegistry(store_);
  RecordingLogger library_{kAnswers};
};

// An override is found only when the library sees SetLevel followed by "overridden" after the
// initial "not overridden". Word matching ignores case ("TrAcE" gives 180). Unknown text,
// including "verbose" and "trace " with its trailing space, falls back to 200. An empty or absent
// value applies nothing. A 1022-character value plus its terminator still fits the read buffer and
// gives 200, while 1023 characters are treated as absent.
TEST_F(LoggerTest, OverrideWordsSetTheirLevel) {
  struct Case {
    std::optional<std::u16string> value;  // nullopt: value absent
    std::optional<int> level;             // nullopt: no override applied
  };
  const Case cases[] = {
      {u"trace", 180},     {u"TrAcE", 180},   {u"ALL", 1},          {u"always", 255},
      {u"Maximum", 254},   {u"critical", 250}, {u"ERROR", 210},     {u"normal", 200},
      {u"diagnostic", 190}, {u"verbose", 200}, {u"trace ", 200},    {u"", std::nullopt},
      {std::nullopt, std::nullopt},
      // 1023 characters and the terminator: longer than the buffer, absent.
      {std::u16string(1023, u'a'), std::nullopt},
      {std::u16string(1022, u'a'), 200},
  };
  for (const Case& c : cases) {
    // Each case uses a fresh store and library, so no value or recorded call carries over to the
    // next case.
    MemoryRegistryStore store;
    RegistryKey key(&store);
    ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
    if (c.value) {
      ASSERT_EQ(key.SetString(u"LogLevelOverride", *c.value), 0u);
    }
    RecordingLogger library{kAnswers};
    CLogger logger(qv::MachineEnv().WithRegistry(store), &library);
    std::vector<std::string> expected = {"not overridden"};
    if (c.level) {
      expected.push_back("SetLevel " + std::to_string(*c.level));
      expected.push_back("overridden");
    }
    EXPECT_EQ(library.Calls(), expected) << (c.value ? qv::platform::Utf16ToUtf8(*c.value) : "(absent)");
  }
}

// The value is stored as REG_BINARY UTF-16LE bytes with no terminator, yet it is still read as
// "Trace" and sets 180. This shows the override is read whatever the value type.
TEST_F(LoggerTest, OverrideIsReadWhateverTheValueType) {
  RegistryKey key(&store_);
  ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
  const std::string bytes = qv::platform::Utf16ToLeBytes(u"Trace");  // no terminator
  ASSERT_EQ(key.SetValue(u"LogLevelOverride", qv::platform::REG_BINARY,
                         std::vector<uint8_t>(bytes.begin(), bytes.end())),
            0u);
  CLogger logger(env_, &library_);
  EXPECT_EQ(library_.Calls(), (std::vector<std::string>{"not overridden", "SetLevel 180", "overridden"}));
}

// A plain ';'-separated list passes only when it names "LogMgrModule" exactly, with case counted.
// A '!' anywhere turns the list into an exclusion list. So "OtherModule!" passes, "!LogMgrModule"
// blocks, and "Other;Log!MgrModule" passes because no exact entry names the component.
TEST_F(LoggerTest, FilterIncludesOrExcludesTheComponent) {
  struct Case {
    std::u16string filter;
    bool passes;
  };
  const Case cases[] = {
      {u"LogMgrModule", true},
      {u"OtherModule", false},
      {u"!LogMgrModule", false},
      {u"OtherModule!", true},
      {u"Other;LogMgrModule;More", true},
      {u"Other;Log!MgrModule", true},  // the '!' makes it an exclusion list without our name
      {u"logmgrmodule", false},        // case-sensitive
  };
  for (const Case& c : cases) {
    SetText(u"LogLevelFilter", c.filter);
    RecordingLogger library{kAnswers};
    CLogger logger(env_, &library);
    // ComponentFilter returns the raw registry text. IsFiltered must agree with whether the
    // critical line reached the library.
    EXPECT_EQ(logger.ComponentFilter(), c.filter);
    logger.LogMsg(kLogCritical, u"line %d", 1);
    EXPECT_EQ(library.Lines().size(), c.passes ? 1u : 0u) << qv::platform::Utf16ToUtf8(c.filter);
    EXPECT_EQ(logger.IsFiltered(kLogCritical, u""), !c.passes);
  }
}

// With the store read-only the key cannot be opened with full access. Neither value then applies:
// only "not overridden" is recorded, and a normal line passes even though the filter names another
// module.
TEST_F(LoggerTest, KeyWithoutFullAccessMeansNoOverrideAndNoFilter) {
  SetText(u"LogLevelOverride", u"trace");
  SetText(u"LogLevelFilter", u"OtherModule");
  store_.SetWritable(false);
  CLogger logger(env_, &library_);
  EXPECT_EQ(library_.Calls(), std::vector<std::string>{"not overridden"});
  logger.LogMsg(kLogNormal, u"passes");
  EXPECT_EQ(library_.Lines().size(), 1u);
}

// kLogDiagnostic maps to 190 and kLogError to 210, and every line carries "LogMgrModule". %S takes
// a narrow string. LogMsgA converts a narrow UTF-8 argument. LogTextA passes its text unformatted,
// so "%d" survives. A 3000-character message is cut to 2048 units.
TEST_F(LoggerTest, LinesCarryLevelComponentAndFormattedText) {
  CLogger logger(env_, &library_);
  logger.LogMsg(kLogDiagnostic, u"LogMgr::OnInitialize: enter");
  logger.LogMsg(kLogError, u"the file %s could not be opened (%d)", std::u16string(u"a.rl"), 5);
  logger.LogEvent(kLogNormal, u"%S", "event");
  logger.LogMsgA(kLogNormal, u"narrow %s", "caf\xC3\xA9");
  logger.LogTextA(kLogNormal, nullptr, "raw %d text");
  logger.LogMsg(kLogNormal, u"%s", std::u16string(3000, u'x'));

  ASSERT_EQ(library_.Lines().size(), 6u);
  EXPECT_EQ(library_.Lines()[0].level, 190);
  EXPECT_EQ(library_.Lines()[0].component, u"LogMgrModule");
  EXPECT_EQ(library_.Lines()[0].message, u"LogMgr::OnInitialize: enter");
  EXPECT_EQ(library_.Lines()[1].level, 210);
  EXPECT_EQ(library_.Lines()[1].message, u"the file a.rl could not be opened (5)");
  EXPECT_EQ(library_.Lines()[2].message, u"event");
  EXPECT_EQ(library_.Lines()[3].message, u"narrow caf\u00e9");
  EXPECT_EQ(library_.Lines()[4].message, u"raw %d text");
  EXPECT_EQ(library_.Lines()[5].message, std::u16string(2048, u'x'));
}

// A missing or mismatched argument logs "Exception in <method>" in place of the text. LogLastError
// still adds its "GetLastError returned: " line, so four calls give five lines.
TEST_F(LoggerTest, FormattingFaultsLogTheFallbackText) {
  CLogger logger(env_, &library_);
  logger.LogMsg(kLogNormal, u"%s");
  logger.LogEvent(kLogNormal, u"%d", u"text");
  logger.LogSystemError(kLogNormal, 2, u"%s %s", u"one");
  qv::platform::SetLastError(2);
  logger.LogLastError(kLogNormal, u"%d");
  std::vector<std::u16string> messages;
  for (const auto& line : library_.Lines()) messages.push_back(line.message);
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], u"Exception in LogMsg");
  EXPECT_EQ(messages[1], u"Exception in LogEvent");
  EXPECT_EQ(messages[2], u"Exception in LogSystemError");
  EXPECT_EQ(messages[3], u"Exception in LogLastError");
  EXPECT_EQ(messages[4].rfind(u"GetLastError returned: ", 0), 0u);
}

// SystemErrorText ends in a two-character line break that the logger drops. LogLastError writes
// the message and the error text as two separate lines. LogSystemError appends " (System Error
// (n): text)" to the same line, after "%%" has become "%".
TEST_F(LoggerTest, ErrorTextsFollowTheMessage) {
  CLogger logger(env_, &library_);
  std::u16string text = qv::platform::SystemErrorText(5);
  ASSERT_GT(text.size(), 2u);
  text.resize(text.size() - 2);  // without its line break

  qv::platform::SetLastError(5);
  logger.LogLastError(kLogError, u"open %s failed", u"f.rl");
  logger.LogSystemError(kLogError, 5, u"delete %s failed", u"g.cl");
  logger.LogSystemError(kLogError, 5, u"100%% done");

  ASSERT_EQ(library_.Lines().size(), 4u);
  EXPECT_EQ(library_.Lines()[0].message, u"open f.rl failed");
  EXPECT_EQ(library_.Lines()[1].message, u"GetLastError returned: " + text);
  EXPECT_EQ(library_.Lines()[2].message, u"delete g.cl failed (System Error (5): " + text + u")");
  EXPECT_EQ(library_.Lines()[3].message, u"100% done (System Error (5): " + text + u")");
}

// Clear drops the calls made during construction. The getters return kAnswers' values (42, true,
// "/p"), which proves they come from the library rather than from defaults inside CLogger.
TEST_F(LoggerTest, ForwardersReachTheirLibraryOperations) {
  CLogger logger(env_, &library_);
  library_.Clear();
  logger.SetMaxFileSize(4096);
  logger.SetLevel(180);
  logger.SetLevelOverridden(true);
  logger.SetMaxFiles(3);
  EXPECT_TRUE(logger.Flush());
  EXPECT_TRUE(logger.Rotate());
  EXPECT_EQ(logger.GetLevel(), 42u);
  EXPECT_TRUE(logger.IsLevelOverridden());
  EXPECT_EQ(logger.GetLogFilePath(), u"/p");
  EXPECT_EQ(library_.Calls(),
            (std::vector<std::string>{"SetMaxFileSize 4096", "SetLevel 180", "overridden", "SetMaxFiles 3",
                                      "Flush", "Rotate", "GetLevel", "IsLevelOverridden", "GetLogFilePath"}));
}

// A library that cannot be loaded prints one notice to stdout and disables the logger. From then
// on every call prints nothing, filters every level and returns false, 0 or an empty path. The bad
// "%d" format is never parsed, so nothing throws. Passing a null library pointer disables the
// logger too.
TEST_F(LoggerTest, MissingLibraryDisablesLoggingSilently) {
  SetText(u"LogLevelOverride", u"trace");
  testing::internal::CaptureStdout();
  CLogger logger(env_, "qv_no_such_logging_library");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rlogger.dll not found.  Logging is disabled.\n");
  EXPECT_TRUE(logger.IsDisabled());
  EXPECT_TRUE(logger.IsFiltered(kLogAlways, u""));
  testing::internal::CaptureStdout();
  logger.LogMsg(kLogAlways, u"%s", u"nothing");
  logger.LogMsg(kLogAlways, u"%d");  // a bad format is not even looked at
  logger.LogLastError(kLogAlways, u"x");
  logger.LogSystemError(kLogAlways, 2, u"x");
  logger.LogTextA(kLogAlways, nullptr, "x");
  EXPECT_FALSE(logger.Flush());
  EXPECT_EQ(logger.GetLevel(), 0u);
  EXPECT_EQ(logger.GetLogFilePath(), u"");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  CLogger bound(env_, nullptr);
  EXPECT_TRUE(bound.IsDisabled());
}

// This library loads but lacks GetRLoggerInstance. The debug output gets the wrong-version line.
// The event log registers "QvAgent", reports with event id 1 and then deregisters. When
// registering fails, only the register call is recorded, and stdout gets the registration notice
// with no line break before the not-found notice.
TEST_F(LoggerTest, LibraryWithoutInstanceFunctionIsReportedAsWrongVersion) {
  for (bool registerFails : {false, true}) {
    FakeEventLog events;
    events.registerFails = registerFails;
    qvtest::RecordingDebugOutput debug;
    testing::internal::CaptureStdout();
    {
      // Any library without GetRLoggerInstance stands for a wrong version.
      CLogger logger(env_.WithEventLog(events).WithDebugOutput(debug), QV_BIN_DIR "/libKRY64.so");
      EXPECT_TRUE(logger.IsDisabled());
    }
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(debug.Text(), u"Wrong version of rlogger.dll is being used.\n");
    if (registerFails) {
      EXPECT_EQ(events.calls, std::vector<std::u16string>{u"register QvAgent"});
      EXPECT_EQ(out, "Could not register the event source."
                     "rlogger.dll!GetRLoggerInstance() not found.  Logging is disabled.\n");
    } else {
      EXPECT_EQ(events.calls, (std::vector<std::u16string>{
                                  u"register QvAgent",
                                  u"report 7 0 1 Wrong version of rlogger.dll is being used.",
                                  u"deregister"}));
      EXPECT_EQ(out, "rlogger.dll!GetRLoggerInstance() not found.  Logging is disabled.\n");
    }
  }
}

// The real library, found by its bare name beside the test executable, shared
// by several threads.
TEST_F(LoggerTest, RealLibraryWritesLinesFromManyThreads) {
  // QV_RLOGGER_DIR points the real library at a temporary folder, and the trace override lowers
  // the level to 180. Four threads log 100 lines each and must produce exactly 400 whole lines at
  // level 180. The level-179 line falls below the threshold and must be absent.
  const qvtest::TempFolder folder;
  const std::string& dir = folder.path();
  setenv("QV_RLOGGER_DIR", dir.c_str(), 1);
  SetText(u"LogLevelOverride", u"trace");
  {
    CLogger logger(env_);
    ASSERT_FALSE(logger.IsDisabled());
    EXPECT_EQ(logger.GetLevel(), 180u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 100; ++i) logger.LogMsg(kLogTrace, u"thread %d line %d", t, i);
      });
    }
    for (auto& thread : threads) thread.join();
    logger.LogMsg(179, u"below the threshold");
    EXPECT_TRUE(logger.Flush());
  }
  // This read happens after the logger's scope has closed, so the library has finished writing.
  std::ifstream in(dir + "/QvAgent.log");
  int count = 0;
  for (std::string line; std::getline(in, line); ++count) {
    EXPECT_NE(line.find(" 180 "), std::string::npos) << line;
    EXPECT_NE(line.find("[LogMgrModule] thread "), std::string::npos) << line;
  }
  EXPECT_EQ(count, 400);
  unsetenv("QV_RLOGGER_DIR");
}

}  // namespace
