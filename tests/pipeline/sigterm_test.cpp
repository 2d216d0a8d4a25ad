// The whole agent (qvagent with libLogMgr.so) stopped by SIGTERM in the
// middle of a busy pipeline: it ends within seconds and loses no raw log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/logmgr/test_folder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kBin = QV_BIN_DIR;
constexpr int kRawLogs = 2000;
constexpr auto kBound = std::chrono::seconds(120);  // a hung agent fails, never blocks the suite

// Runs a program of the bin folder with its output in a file.
pid_t Spawn(const std::vector<std::string>& args, const std::string& outputFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The exit status, or -1 when the child did not exit normally within `bound`
// (it is killed then).
int Reap(pid_t pid, Clock::duration bound) {
  const auto deadline = Clock::now() + bound;
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (done < 0 || Clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

size_t CountEndingWith(const std::string& folder, const std::string& suffix) {
  size_t count = 0;
  for (const std::string& name : logmgr_test::Names(folder)) count += logmgr_test::EndsWith(name, suffix) ? 1 : 0;
  return count;
}

TEST(PipelineStopTest, SigtermInABusyPipelineEndsQuicklyAndLosesNoRawLog) {
  logmgr_test::TempFolder root;
  ASSERT_FALSE(root.path().empty());
  const std::string logs = root / "logs";
  fs::create_directory(logs);
  {
    auto store = qv::platform::NewFileRegistryStore(qv::platform::RegistryPathForRoot(root.path()));
    qv::platform::RegistryKey key(store.get());
    ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
    ASSERT_EQ(key.SetString(u"EPSLogPathName", qv::platform::Utf8ToUtf16(logs + "/agent.log")), 0u);
  }
  const pid_t gen = Spawn({kBin + "/qvlog", "gen", logs, "--files", std::to_string(kRawLogs), "--lines", "5"},
                          root / "gen.out");
  ASSERT_GT(gen, 0);
  ASSERT_EQ(Reap(gen, kBound), 0) << logmgr_test::ReadFile(root / "gen.out");

  // Nothing is processed before a policy is in force.
  const std::string policy = root / "policy.xml";
  logmgr_test::WriteFile(policy, "<logmgr/>");
  const pid_t agent =
      Spawn({kBin + "/qvagent", "--root", root.path(), "--policy", policy}, root / "agent.out");
  ASSERT_GT(agent, 0);
  // Busy: the process-and-filter threads are well into their pass.
  const auto deadline = Clock::now() + kBound;
  while (CountEndingWith(logs, ".pfl.tmp") < 100 && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(CountEndingWith(logs, ".pfl.tmp") + CountEndingWith(logs, ".pfl"), 1u) << "nothing was processed";
  ASSERT_GE(CountEndingWith(logs, ".rl"), 100u) << "the pipeline ran dry before the stop";
  const auto stopping = Clock::now();
  kill(agent, SIGTERM);
  const int status = Reap(agent, kBound);
  const auto stopTime = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stopping);
  const std::string output = logmgr_test::ReadFile(root / "agent.out");
  ASSERT_EQ(status, 0) << output;
  EXPECT_LT(stopTime, std::chrono::seconds(10)) << output;
  RecordProperty("stop_ms", static_cast<int>(stopTime.count()));
  std::printf("stopped %lld ms after SIGTERM\n", static_cast<long long>(stopTime.count()));

  // Every raw log is still an input (".raw", ".rl") or has exactly one
  // complete output; a thread that was stopped finished its file first.
  const std::regex name(R"((sample-1-\d{4})(?:_[0-9a-f]{16})?(\.raw|\.rl|\.pfl\.tmp|\.pfl|\.cl\.tmp|\.cl))");
  std::map<std::string, std::vector<std::string>> byLog;  // generated name -> its files
  for (const std::string& file : logmgr_test::Names(logs)) {
    std::smatch match;
    if (std::regex_match(file, match, name)) byLog[match[1]].push_back(file);
  }
  EXPECT_EQ(byLog.size(), static_cast<size_t>(kRawLogs));
  for (const auto& [log, files] : byLog) {
    SCOPED_TRACE(log);
    ASSERT_EQ(files.size(), 1u) << testing::PrintToString(files);
    const std::string& file = files[0];
    const std::string bytes = logmgr_test::ReadFile(logs + "/" + file);
    if (logmgr_test::EndsWith(file, ".pfl.tmp") || logmgr_test::EndsWith(file, ".pfl")) {
      EXPECT_TRUE(logmgr_test::IsCompleteProcessedLog(bytes)) << file;
    } else if (logmgr_test::EndsWith(file, ".cl.tmp") || logmgr_test::EndsWith(file, ".cl")) {
      std::string unpacked;
      EXPECT_TRUE(logmgr_test::Gunzip(logs + "/" + file, unpacked)) << file;
      EXPECT_TRUE(logmgr_test::IsCompleteProcessedLog(unpacked)) << file;
    } else {
      EXPECT_FALSE(bytes.empty()) << file;  // an input, whole
    }
  }
}

}  // namespace
