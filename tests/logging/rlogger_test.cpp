/*
 * Tests RLogger, the writer behind the logging library, with injected clocks so that stamps and
 * retry delays are fixed. The tests cover several areas: FormatLine's one-line layout and
 * escaping, the level threshold and folder creation, size rotation keeping the newest files, and
 * whole lines under eight threads. Further tests check refusal of paths that are not regular files
 * and a failed open retried only after a monotonic delay. Others cover the instance exported by
 * the shared library and how the log path is chosen from an environment variable, a registry value
 * or a folder under QV_ROOT.
 */
#include "agent/rlogger/rlogger.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/rlogger/log_path.h"
#include "interfaces/agent_keys.h"
#include "platform/registry.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using rlogger::RLogger;
using std::chrono::system_clock;
using TempDir = qvtest::TempFolder;

// Returns the file's lines without their line breaks. A missing file yields an empty vector
// because the stream fails at once.
std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Builds a system_clock time point the given number of milliseconds after the epoch.
system_clock::time_point At(int64_t ms) { return system_clock::time_point(std::chrono::milliseconds(ms)); }

// Each line has a UTC stamp with milliseconds, then the level right-aligned in three columns (1
// prints as "  1"), then the number passed after the level, then "[component] message" and a
// single '\n'. Trailing CR/LF is dropped, while inner breaks, tabs and control characters are
// escaped. A lone surrogate becomes U+FFFD (EF BF BD). Null texts print as empty strings. ']'
// inside a component is left as is.
TEST(RLoggerLineTest, OneMessageIsOneUtf8Line) {
  struct Case {
    const char* name;
    const char16_t* component;
    const char16_t* message;
    std::string expected;
  };
  // 2026-12-12T13:43:28.123Z
  const int64_t when = 1797083008123;
  const Case cases[] = {
      {"plain", u"LogMgrModule", u"LogMgr::OnInitialize: enter",
       "2026-12-12T13:43:28.123Z 200 4711 [LogMgrModule] LogMgr::OnInitialize: enter\n"},
      {"trailing breaks dropped", u"C", u"done\r\n", "2026-12-12T13:43:28.123Z 200 4711 [C] done\n"},
      {"inner breaks escaped", u"C", u"a\nb\rc\td\x01",
       "2026-12-12T13:43:28.123Z 200 4711 [C] a\\nb\\rc\\td\\x01\n"},
      {"utf-8 and surrogates", u"C", u"\u00e9\U0001F600\xD800x",
       "2026-12-12T13:43:28.123Z 200 4711 [C] \xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBDx\n"},
      {"null texts", nullptr, nullptr, "2026-12-12T13:43:28.123Z 200 4711 [] \n"},
      {"component escaped", u"a]\n", u"m", "2026-12-12T13:43:28.123Z 200 4711 [a]\\n] m\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RLogger::FormatLine(At(when), 200, 4711, c.component, c.message), c.expected) << c.name;
  }
  EXPECT_EQ(RLogger::FormatLine(At(0), 1, 7, u"C", u"m"), "1970-01-01T00:00:00.000Z   1 7 [C] m\n");
}

// The default threshold is 200, and SetLevel(180) lets 180 through but not 179. The first write
// creates the missing "sub/folder". GetLogFilePath widens the path byte by byte, which matches
// here because the path is ASCII.
TEST(RLoggerTest, WritesLinesAtOrAboveTheThresholdAndCreatesTheFolder) {
  TempDir dir;
  const std::string path = dir / "sub/folder/QvAgent.log";
  RLogger logger(path, [] { return At(0); });
  EXPECT_EQ(logger.GetLevel(), 200u);
  logger.Log(199, u"C", u"dropped");
  logger.Log(200, u"C", u"kept normal");
  logger.SetLevel(180);
  logger.Log(180, u"C", u"kept trace");
  logger.Log(179, u"C", u"dropped");
  EXPECT_TRUE(logger.Flush());
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("[C] kept normal"), std::string::npos);
  EXPECT_NE(lines[1].find(" 180 "), std::string::npos);
  EXPECT_EQ(logger.GetLogFilePath(), std::u16string(path.begin(), path.end()));
}

TEST(RLoggerTest, RotatesBySizeAndKeepsTheNewestFiles) {
  TempDir dir;
  const std::string path = dir / "QvAgent.log";
  RLogger logger(path, [] { return At(0); });
  logger.SetMaxFileSize(4096);
  logger.SetMaxFiles(3);
  const std::u16string filler(90, u'x');  // lines of about 130 bytes
  const int kLines = 200;                 // about six files' worth
  for (int i = 0; i < kLines; ++i) {
    std::u16string text = u"#0";
    text[1] = static_cast<char16_t>(u'0' + i % 10);
    text += filler;
    logger.Log(200, u"C", text.c_str());
  }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(path + ".1"));
  EXPECT_TRUE(fs::exists(path + ".2"));
  EXPECT_FALSE(fs::exists(path + ".3"));
  std::size_t kept = 0;
  for (const std::string& file : {path + ".2", path + ".1", path}) {
    EXPECT_LE(fs::file_size(file), 4096u) << file;
    kept += ReadLines(file).size();
  }
  // The three kept files hold the newest lines, in order, and nothing else.
  std::vector<std::string> all;
  for (const std::string& file : {path + ".2", path + ".1", path}) {
    for (const std::string& line : ReadLines(file)) all.push_back(line);
  }
  ASSERT_EQ(all.size(), kept);
  ASSERT_GE(kept, 60u);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const int index = kLines - static_cast<int>(all.size()) + static_cast<int>(i);
    EXPECT_NE(all[i].find("#" + std::to_string(index % 10) + "x"), std::string::npos) << i;
  }

  // Rotate starts a new, empty current file.
  EXPECT_TRUE(logger.Rotate());
  EXPECT_EQ(fs::file_size(path), 0u);
}

// The limits are large enough that no line is lost to deletion. Every line in every file must
// match the whole pattern, which would fail if writes interleaved. Each thread/line pair must
// appear exactly once, 3200 in all.
TEST(RLoggerTest, ManyThreadsWriteWholeLines) {
  TempDir dir;
  const std::string path = dir / "QvAgent.log";
  RLogger logger(path);
  logger.SetMaxFileSize(64 * 1024);
  logger.SetMaxFiles(100);
  const int kThreads = 8;
  const int kPerThread = 400;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kPerThread; ++i) {
        const std::string text = "thread " + std::to_string(t) + " line " + std::to_string(i);
        logger.Log(210, u"C", std::u16string(text.begin(), text.end()).c_str());
      }
    });
  }
  for (auto& thread : threads) thread.join();

  const std::regex shape(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z 210 \d+ \[C\] thread (\d) line (\d+))");
  std::set<std::string> seen;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_LE(entry.file_size(), 64u * 1024) << entry.path();
    for (const std::string& line : ReadLines(entry.path().string())) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
      EXPECT_TRUE(seen.insert(m[1].str() + "/" + m[2].str()).second) << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

// The log path is a FIFO, a symlink to another file, or a directory. Log must return instead of
// waiting, since opening a FIFO for writing blocks until a reader appears. Flush reports false in
// each case, and the symlink's target keeps its 4 bytes.
TEST(RLoggerTest, RefusesAnythingButARegularFileAtItsPath) {
  TempDir dir;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> plant;
  };
  const std::string victim = dir / "victim";
  std::ofstream(victim) << "keep";
  const Case cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"symlink", [&](const std::string& p) { fs::create_symlink(victim, p); }},
      {"directory", [](const std::string& p) { fs::create_directory(p); }},
  };
  for (const Case& c : cases) {
    const std::string path = dir / (std::string(c.name) + ".log");
    c.plant(path);
    RLogger logger(path, [] { return At(0); });
    logger.Log(250, u"C", u"must not land anywhere");  // returns, does not block
    EXPECT_FALSE(logger.Flush()) << c.name;
  }
  EXPECT_EQ(fs::file_size(victim), 4u);
}

// The first open fails because the parent is a regular file. After the file is removed, a Log at
// 999 ms of FakeClock does not retry, so the folder stays absent. At 1000 ms the retry creates the
// folder and writes. The stamp clock jumping back to 0 shows the delay is measured on FakeClock
// alone.
TEST(RLoggerTest, RetriesAFailedOpenOnlyAfterADelayOfTheMonotonicClock) {
  TempDir dir;
  const std::string blocker = dir / "notafolder";
  std::ofstream(blocker) << "";
  // The wall clock of the stamps is set back meanwhile: the delay does not
  // grow with it.
  int64_t wall = 10000;
  qv::platform::FakeClock clock;
  RLogger logger(blocker + "/QvAgent.log", [&wall] { return At(wall); }, clock);
  logger.Log(200, u"C", u"lost: the folder is a file");
  fs::remove(blocker);
  wall = 0;
  clock.AdvanceMs(999);
  logger.Log(200, u"C", u"lost: still inside the retry delay");
  EXPECT_FALSE(fs::exists(blocker));
  clock.AdvanceMs(1);
  logger.Log(200, u"C", u"written");
  const auto lines = ReadLines(blocker + "/QvAgent.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("written"), std::string::npos);
}

// Loads the library, looks up its instance function by kGetRLoggerInstanceName, and checks that
// two calls return the same object. The log file lands as QvAgent.log in the folder named by
// kLogDirEnv.
TEST(RLoggerLibraryTest, ExportsOneInstanceWritingToTheConfiguredFolder) {
  TempDir dir;
  setenv(rlogger::kLogDirEnv, dir.path().c_str(), 1);
  void* library = dlopen(QV_BIN_DIR "/librlogger.so", RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();
  auto getInstance = reinterpret_cast<GetRLoggerInstanceFn>(dlsym(library, kGetRLoggerInstanceName));
  ASSERT_NE(getInstance, nullptr);
  RLoggerInterface* logger = getInstance();
  EXPECT_EQ(logger, getInstance());
  logger->Log(250, u"LogMgrModule", u"hello");
  EXPECT_TRUE(logger->Flush());
  const std::string path = dir / "QvAgent.log";
  EXPECT_EQ(logger->GetLogFilePath(), std::u16string(path.begin(), path.end()));
  const auto lines = ReadLines(path);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[LogMgrModule] hello"), std::string::npos);
  unsetenv(rlogger::kLogDirEnv);
}

// A non-empty test variable wins and gets "QvAgent.log" appended. Otherwise an absolute configured
// file path is used as given. A value ending in a separator, a relative path, an absent value or
// an empty variable all fall back to the default folder under QV_ROOT.
TEST(RLoggerPathTest, FolderComesFromTheTestVariableTheAgentKeyOrTheRoot) {
  struct Case {
    const char* name;
    const char* dirEnv;           // null: unset
    const char16_t* configured;   // null: value absent
    std::string expected;
  };
  const Case cases[] = {
      {"test variable wins", "/t/logs", u"/etc/agent.log", "/t/logs/QvAgent.log"},
      {"configured file", nullptr, u"/srv/qv/agent.log", "/srv/qv/agent.log"},
      {"configured folder only", nullptr, u"/srv/qv/", "/r/var/log/quarvelon/QvAgent.log"},
      {"relative path", nullptr, u"logs\\agent.log", "/r/var/log/quarvelon/QvAgent.log"},
      {"nothing configured", nullptr, nullptr, "/r/var/log/quarvelon/QvAgent.log"},
      {"empty test variable", "", nullptr, "/r/var/log/quarvelon/QvAgent.log"},
  };
  setenv("QV_ROOT", "/r", 1);
  for (const Case& c : cases) {
    qv::platform::MemoryRegistryStore store;
    qv::platform::RegistryKey key(&store);
    ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
    if (c.configured != nullptr) {
      ASSERT_EQ(key.SetString(rlogger::kLogPathValueName, c.configured), 0u);
    }
    if (c.dirEnv != nullptr) {
      setenv(rlogger::kLogDirEnv, c.dirEnv, 1);
    } else {
      unsetenv(rlogger::kLogDirEnv);
    }
    EXPECT_EQ(rlogger::ResolveLogFilePath(store), c.expected) << c.name;
  }
  unsetenv(rlogger::kLogDirEnv);
  unsetenv("QV_ROOT");
}

}  // namespace
