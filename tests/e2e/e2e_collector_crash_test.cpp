// The agent and the collector killed and restarted while logs flow from raw
// logs to the store: no record is lost and none is stored twice.
//
// QV_CRASH_SEED=<n> repeats a run's kill moments.
#include <gtest/gtest.h>

#include <iostream>
#include <random>

#include "server_tier.h"

namespace {

using e2e::Agent;
using e2e::AgentRoot;
using e2e::ServerTier;

TEST(AgentToStoreCrash, KillsOfTheAgentAndRestartsOfTheCollectorLoseNothing) {
  const char* seedText = std::getenv("QV_CRASH_SEED");
  const uint64_t seed = seedText != nullptr ? std::strtoull(seedText, nullptr, 10) : std::random_device{}();
  std::mt19937_64 random(seed);
  constexpr int kRuns = 10;
  std::cout << "agent-to-store crash test seed " << seed << ", " << kRuns << " agent kills" << std::endl;

  ServerTier tier;
  AgentRoot root;
  ASSERT_EQ(root.Configure(), "");
  int collectorKills = 0;
  int collectorStops = 0;
  for (int k = 0; k < kRuns; ++k) {
    ASSERT_EQ(root.StageRawLogs("run" + std::to_string(k), 200 + k, 4, 200), "");
    Agent agent(tier.AgentArgs(root), root.root + "/agent-" + std::to_string(k) + ".out");
    ASSERT_TRUE(agent.Started());
    root.ReleaseStaged();
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(200, 3000)(random)));
    // Every third run the collector goes down too: killed or stopped, then
    // back on its port while the agent is down.
    agent.Signal(SIGKILL);
    ASSERT_EQ(agent.Wait(), 128 + SIGKILL) << "run " << k << " ended before the kill";
    if (k % 3 == 1) {
      const bool kill = (k / 3) % 2 == 0;
      tier.RestartCollector(kill);
      ++(kill ? collectorKills : collectorStops);
    }
  }

  const std::string lastOutput = root.root + "/agent-last.out";
  Agent agent(tier.AgentArgs(root), lastOutput);
  ASSERT_TRUE(agent.Started());
  // Signals are taken only once the host is up.
  ASSERT_TRUE(e2e::WaitForText(lastOutput, "libLogMgr.so started", std::chrono::seconds(60)));
  const bool drained = ServerTier::WaitAgentDrained(root, std::chrono::seconds(240));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  ASSERT_TRUE(drained) << e2e::ReadFile(lastOutput).value_or("");

  qv::collector::test::WaitForLines(tier.Out(), root.rawIds.size(), std::chrono::seconds(120));
  EXPECT_TRUE(tier.nats.WaitConsumerDrained("qvstore", std::chrono::seconds(60)));
  int bad = 0;
  const std::map<std::string, int> stored = tier.StoredIds(bad);
  int lost = 0;
  int twice = 0;
  for (const std::string& id : root.rawIds) {
    const auto found = stored.find(id);
    if (found == stored.end()) {
      ++lost;
    } else if (found->second > 1) {
      ++twice;
    }
  }
  std::cout << "agent-to-store crash test: " << kRuns << " agent kills, " << collectorKills << " collector kills, "
            << collectorStops << " collector stops; " << root.rawFiles << " raw logs, " << root.rawIds.size()
            << " records; lost " << lost << ", stored twice " << twice << ", bad hashes " << bad << std::endl;
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(twice, 0);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(stored.size(), root.rawIds.size());
  EXPECT_EQ(tier.store->Stop(), 0);
}

}  // namespace
