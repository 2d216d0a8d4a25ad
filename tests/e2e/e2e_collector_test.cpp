// qvagent delivering over HTTPS through qvcollect serve, JetStream and
// qvcollect store: every record of every raw log arrives in the store once.
#include <gtest/gtest.h>

#include "server_tier.h"

namespace {

using e2e::Agent;
using e2e::AgentRoot;
using e2e::ServerTier;

TEST(AgentToStore, EveryRecordArrivesOnce) {
  ServerTier tier;
  AgentRoot root;
  ASSERT_EQ(root.Configure(), "");
  ASSERT_EQ(root.AddRawLogs("https", 31, 4, 80), "");

  Agent agent(tier.AgentArgs(root), root.root + "/agent.out");
  ASSERT_TRUE(agent.Started());
  // Signals are taken only once the host is up.
  ASSERT_TRUE(e2e::WaitForText(root.root + "/agent.out", "libLogMgr.so started", std::chrono::seconds(60)));
  const bool drained = ServerTier::WaitAgentDrained(root, std::chrono::seconds(120));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  const std::string output = e2e::ReadFile(root.root + "/agent.out").value_or("");
  ASSERT_TRUE(drained) << output;
  EXPECT_EQ(output.find("e2e-token"), std::string::npos);  // the token is never logged

  qv::collector::test::WaitForLines(tier.Out(), root.rawIds.size(), std::chrono::seconds(60));
  int bad = 0;
  const std::map<std::string, int> stored = tier.StoredIds(bad);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(stored.size(), root.rawIds.size());
  for (const std::string& id : root.rawIds) {
    const auto found = stored.find(id);
    EXPECT_TRUE(found != stored.end() && found->second == 1) << id;
  }
  EXPECT_EQ(tier.store->Stop(), 0);
  EXPECT_EQ(tier.collector->Stop(), 0);
}

}  // namespace
