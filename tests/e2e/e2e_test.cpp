// qvagent with the log manager module on a sandbox root: raw logs in,
// compressed logs delivered to the inbox, confirmations back.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <ctime>
#include <thread>
#include <regex>

#include "agent_root.h"

namespace {

using e2e::Agent;
using e2e::AgentRoot;
using e2e::RunTool;
namespace fs = std::filesystem;

TEST(EndToEnd, RawLogsArriveInTheInboxAndLeaveTheAgent) {
  AgentRoot root;
  ASSERT_EQ(root.Configure(), "");
  ASSERT_EQ(root.AddRawLogs("first", 11, 4, 60), "");

  // The module runs on the host's test clock: ten years ahead.
  constexpr int64_t kClockOffset = 10LL * 365 * 86400;
  Agent agent(root.AgentArgs(kClockOffset), root.root + "/agent.out");
  ASSERT_TRUE(agent.Started());
  // Signals are taken only once the host is up.
  ASSERT_TRUE(e2e::WaitForText(root.root + "/agent.out", "libLogMgr.so started", std::chrono::seconds(60)));
  // Logs that arrive while the agent runs take the same way.
  ASSERT_EQ(root.AddRawLogs("second", 12, 3, 40), "");
  const bool drained = root.WaitUntilDrained(std::chrono::seconds(120));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string output = e2e::ReadFile(root.root + "/agent.out").value_or("");
  ASSERT_TRUE(drained) << output;

  // One compressed log per raw log, every record once.
  std::map<std::string, int> delivered;
  std::string problem;
  ASSERT_TRUE(root.ReadDelivered(delivered, problem)) << problem;
  EXPECT_EQ(root.InboxFiles().size(), root.rawFiles);
  EXPECT_EQ(delivered.size(), root.rawIds.size());
  for (const std::string& id : root.rawIds) EXPECT_EQ(delivered[id], 1) << id;

  // Nothing left behind: no pipeline file, an empty ledger, the upload stamped.
  EXPECT_TRUE(root.PipelineFiles().empty());
  const std::optional<UploadEntries> ledger = root.Ledger();
  ASSERT_TRUE(ledger);
  EXPECT_TRUE(ledger->empty());
  const std::string state = e2e::ReadFile(root.persist + "/LogState.xml").value_or("");
  const time_t later = time(nullptr) + kClockOffset;
  tm utc{};
  gmtime_r(&later, &utc);
  EXPECT_NE(state.find("<lastlogupload>" + std::to_string(utc.tm_year + 1900) + "-"), std::string::npos) << state;
  EXPECT_TRUE(std::regex_match(state, std::regex("<\\?xml version=\"1.0\" encoding=\"utf-8\"\\?>"
                                                 "<status messageStamp=\"[-0-9T:.]+Z\">"
                                                 "<lastlogupload>\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z"
                                                 "</lastlogupload></status>")))
      << state;
  EXPECT_NE(output.find("qvagent: policy: sent the policy as EPS.Service.ApplyLogMgrPolicy"), std::string::npos)
      << output;
  EXPECT_NE(output.find("qvagent: upload: batch {"), std::string::npos) << output;
}

TEST(EndToEnd, AFileSizeLimitDoesNotKillTheAgent) {
  AgentRoot root;
  ASSERT_EQ(root.Configure(), "");
  ASSERT_EQ(root.AddRawLogs("small", 21, 1, 3), "");
  ASSERT_EQ(root.AddRawLogs("large", 22, 1, 3000), "");  // its processed log passes the limit

  // The limit is inherited by the agent only: set around its start.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 256 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  Agent agent(root.AgentArgs(), root.root + "/agent.out");
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  ASSERT_TRUE(agent.Started());

  // The small log goes all the way; the large one stays for a later pass.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (root.InboxFiles().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // passes of the stages after the refusal
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0) << e2e::ReadFile(root.root + "/agent.out").value_or("");
  EXPECT_EQ(root.InboxFiles().size(), 1u);
  const std::vector<std::string> left = root.PipelineFiles();
  ASSERT_EQ(left.size(), 1u) << testing::PrintToString(left);
  EXPECT_TRUE(left[0].starts_with("large") && left[0].ends_with(".rl")) << left[0];
}

TEST(EndToEnd, TheEnvironmentCannotMoveTheClock) {
  // Only qvagent --clock-offset moves the clock; a variable in the
  // environment of any other program changes nothing.
  AgentRoot root;
  ASSERT_EQ(RunTool("qvlog", {"gen", root.staging, "--files", "1", "--lines", "2"}).status, 0);
  const std::string raw = root.staging + "/sample-1-0001.raw";
  ASSERT_TRUE(fs::exists(raw));
  setenv("QV_CLOCK_OFFSET_SECONDS", "315360000", 1);  // ten years
  const e2e::ToolResult transform = RunTool("qvlog", {"transform", raw, root.root + "/out.pfl"});
  unsetenv("QV_CLOCK_OFFSET_SECONDS");
  ASSERT_EQ(transform.status, 0) << transform.err;
  const std::string text =
      qv::platform::Utf16ToUtf8(qv::platform::Utf16FromLeBytes(e2e::ReadFile(root.root + "/out.pfl").value_or("")));
  const time_t now = time(nullptr);
  tm utc{};
  gmtime_r(&now, &utc);
  EXPECT_NE(text.find("timestamp=\"" + std::to_string(utc.tm_year + 1900) + "-"), std::string::npos) << text.substr(0, 300);
}

}  // namespace
