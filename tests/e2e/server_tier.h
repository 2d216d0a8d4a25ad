#pragma once
// The server tier for whole-agent runs: nats-server with JetStream, one
// qvcollect serve and one qvcollect store on loopback, and qvagent set up to
// deliver to it over HTTPS with a token of its own.
#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>

#include "agent_root.h"
#include "tests/collector/support.h"

namespace e2e {

namespace ct = qv::collector::test;

class ServerTier {
 public:
  static constexpr char kEndpoint[] = "e2e-endpoint";  // the EndpointId AgentRoot writes

  ServerTier() {
    nats.Start();
    tokens = ct::WriteTokensFile(dir.fspath(), {{kEndpoint, kToken}});
    collector = std::make_unique<ct::Collector>(cert, tokens, nats.Url());
    port = collector->Port();
    store = std::make_unique<ct::Store>(nats.Url(), Out());
  }

  fs::path Out() const { return dir.fspath() / "out"; }

  // Stops (SIGTERM) or kills the collector and starts a new one on the same
  // port, as a restarted server would come back.
  void RestartCollector(bool kill) {
    if (kill) {
      collector->Kill();
    } else {
      collector->Stop();
    }
    collector.reset();
    collector = std::make_unique<ct::Collector>(cert, tokens, nats.Url(), std::vector<std::string>{},
                                                "127.0.0.1:" + std::to_string(port));
  }

  // Writes the agent's token file (owner only) under `root` and returns the
  // qvagent arguments that deliver to this tier.
  std::vector<std::string> AgentArgs(const AgentRoot& root) const {
    const std::string folder = root.root + "/etc/quarvelon";
    fs::create_directories(folder);
    const std::string path = folder + "/upload.token";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      [[maybe_unused]] const ssize_t n = ::write(fd, kToken, sizeof kToken - 1);
      ::close(fd);
    }
    return {"--root",      root.root, "--policy", root.policy, "--upload-to", "https://127.0.0.1:" + std::to_string(port),
            "--upload-ca", cert.cert.string()};
  }

  // The strong id (field 33) of every stored record, with how often it was
  // stored; `badHashes` counts records whose hashes did not match.
  std::map<std::string, int> StoredIds(int& badHashes) const {
    std::map<std::string, int> ids;
    badHashes = 0;
    for (const std::string& line : ct::StoredLines(Out())) {
      const nlohmann::json record = nlohmann::json::parse(line);
      if (record.value("hashOk", false) != true) ++badHashes;
      if (record["endpoint"] != kEndpoint) ++badHashes;
      ++ids[record["fields"].value("33", std::string())];
    }
    return ids;
  }

  // True once the log folder holds no pipeline file and every ledger entry
  // names a file that is gone (every log was confirmed and deleted).
  static bool AgentDrained(const AgentRoot& root) {
    if (!root.PipelineFiles().empty()) return false;
    const std::optional<UploadEntries> ledger = root.Ledger();
    if (!ledger) return false;
    for (const UploadEntry& entry : *ledger) {
      if (fs::exists(qv::platform::Utf16ToUtf8(entry.filePath))) return false;
    }
    return true;
  }

  static bool WaitAgentDrained(const AgentRoot& root, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!AgentDrained(root)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

  ct::NatsServer nats;
  ct::TestCert cert;
  ct::TempDir dir;
  fs::path tokens;
  std::unique_ptr<ct::Collector> collector;
  std::unique_ptr<ct::Store> store;
  uint16_t port = 0;

 private:
  static constexpr char kToken[] = "e2e-token-4f1c2a";
};

}  // namespace e2e
