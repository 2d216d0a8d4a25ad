// qvagent with the log manager module on a sandbox root: raw logs in,
// compressed logs delivered to the inbox, confirmations back.
#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "agent_root.h"

namespace {

using e2e::Agent;
using e2e::AgentRoot;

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

}  // namespace
