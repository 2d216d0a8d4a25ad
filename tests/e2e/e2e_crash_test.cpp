// Kills qvagent with SIGKILL at random moments while it moves raw logs to
// the inbox, restarting it each time, and checks that no record is lost and
// no delivered log is cut short. The clock is not moved between runs: files
// whose batch died with a killed run must be offered again within one upload
// period of the restart, not after the one-hour re-send window.
//
// QV_CRASH_SEED=<n> repeats a run's kill moments; QV_CRASH_KILLS=<n> sets the
// number of kills (default 24).
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>

#include "agent_root.h"

namespace {

using e2e::Agent;
using e2e::AgentRoot;


uint64_t EnvOr(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoull(text, nullptr, 10) : fallback;
}

// Every file name that an output line "batch {...} delivered N files: a b"
// lists, with how often it was delivered.
void CountDeliveries(const std::string& output, std::map<std::string, int>& deliveries) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find(" files:");
    if (line.rfind("qvagent: upload: batch ", 0) != 0 || at == std::string::npos) continue;
    std::istringstream names(line.substr(at + 7));
    for (std::string name; names >> name;) ++deliveries[name];
  }
}

TEST(EndToEndCrash, KillsAtRandomMomentsLoseNoRecord) {
  const uint64_t seed = EnvOr("QV_CRASH_SEED", std::random_device{}());
  const int kills = static_cast<int>(EnvOr("QV_CRASH_KILLS", 24));
  std::cout << "crash test seed " << seed << ", " << kills << " kills" << std::endl;
  std::mt19937_64 random(seed);

  AgentRoot root;
  ASSERT_EQ(root.Configure(), "");
  ASSERT_EQ(root.AddRawLogs("start", 21, 8, 150), "");

  std::map<std::string, int> deliveries;
  int killedWhileWorking = 0;
  int killedWithUploadsPending = 0;
  for (int k = 0; k < kills; ++k) {
    // New logs at every run, arriving while the agent runs, so that kills
    // find files at every stage.
    ASSERT_EQ(root.StageRawLogs("run" + std::to_string(k), 100 + k, 5, 300), "");
    const std::string outputFile = root.root + "/agent-" + std::to_string(k) + ".out";
    Agent agent(root.AgentArgs(), outputFile);
    ASSERT_TRUE(agent.Started());
    root.ReleaseStaged();
    // Up to past the first upload (one idle second after the policy arrives)
    // and its confirmation.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 2200)(random)));
    killedWhileWorking += root.Drained() ? 0 : 1;
    for (const std::string& name : root.PipelineFiles()) {
      if (name.ends_with(".cl")) {
        ++killedWithUploadsPending;
        break;
      }
    }
    agent.Signal(SIGKILL);
    ASSERT_EQ(agent.Wait(), 128 + SIGKILL) << "run " << k << " ended before the kill";
    CountDeliveries(e2e::ReadFile(outputFile).value_or(""), deliveries);
  }

  // A last run that is allowed to finish.
  const std::string lastOutput = root.root + "/agent-last.out";
  Agent agent(root.AgentArgs(), lastOutput);
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(e2e::WaitForText(lastOutput, "libLogMgr.so started", std::chrono::seconds(60)));
  // Well inside the hour a file of a dead batch used to wait.
  const bool drained = root.WaitUntilDrained(std::chrono::seconds(180));
  agent.Signal(SIGTERM);
  EXPECT_EQ(agent.Wait(), 0);
  CountDeliveries(e2e::ReadFile(lastOutput).value_or(""), deliveries);
  ASSERT_TRUE(drained) << "pipeline files left: " << root.PipelineFiles().size();

  std::map<std::string, int> records;
  std::string problem;
  ASSERT_TRUE(root.ReadDelivered(records, problem)) << problem;
  int lost = 0;
  for (const std::string& id : root.rawIds) lost += records.count(id) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0) << "records lost of " << root.rawIds.size();
  int unknown = 0;
  int recordsTwice = 0;
  for (const auto& [id, count] : records) {
    unknown += root.rawIds.count(id) == 0 ? 1 : 0;
    recordsTwice += count > 1 ? 1 : 0;
  }
  EXPECT_EQ(unknown, 0);
  int filesTwice = 0;
  for (const auto& [name, count] : deliveries) filesTwice += count > 1 ? 1 : 0;

  std::cout << "crash test: " << kills << " kills (" << killedWhileWorking << " while files were in the pipeline, "
            << killedWithUploadsPending << " with compressed logs not yet confirmed), "
            << root.rawFiles << " raw logs, " << root.rawIds.size() << " records, " << root.InboxFiles().size()
            << " logs in the inbox; records in two delivered logs: " << recordsTwice
            << "; logs delivered more than once: " << filesTwice << " (of " << deliveries.size() << ")" << std::endl;
  RecordProperty("records_in_two_logs", recordsTwice);
  RecordProperty("logs_delivered_twice", filesTwice);
}

}  // namespace
