#pragma once
// PolicyService: the agent's policy service for the hosted modules.
//
// Answers "EPS.Service.RequestPolicy": the request's dataText names the event
// that is to carry the policy (a full name, split at its last '.'), and the
// answer carries the policy document of the policy file as its payload,
// 8-bit text followed by one zero byte (counted). When the file changes (its
// modification time, size or inode, polled every kPollMs) the service posts
// "EPS.Service.UpdatePolicy", after which the modules ask again. A re-read
// request (SIGHUP) does the same at once, whether the file changed or not.
#include <sys/types.h>

#include <atomic>
#include <ctime>
#include <string>

#include "agent/host/queue_service.h"
#include "xpf/machine_env.h"

namespace qvagent {

class PolicyService final : public QueueService {
 public:
  static constexpr char16_t kRequestEvent[] = u"EPS.Service.RequestPolicy";
  static constexpr char16_t kUpdateCategory[] = u"EPS.Service";
  static constexpr char16_t kUpdateName[] = u"UpdatePolicy";
  // Largest policy file served.
  static constexpr std::size_t kMaxPolicyBytes = 16u << 20;

  // How often the file is looked at: a change is noticed within this time,
  // and an idle agent wakes no more often for it.
  static constexpr uint32_t kPollMs = 5000;

  // The file is read through `env`'s file system and polled on its clock
  // (its parts must outlive the service).
  explicit PolicyService(std::string policyFile, uint32_t pollMs = kPollMs,
                         const qv::platform::Env& env = qv::MachineEnv());

  std::string Name() const override { return "policy"; }
  void RequestReread() override;

 private:
  struct Stamp {
    bool present = false;
    timespec mtime{};
    off_t size = 0;
    ino_t inode = 0;
    bool operator==(const Stamp& other) const;
  };

  bool Prepare() override;
  void Handle(const EventData& event) override;
  void OnIdle() override;

  Stamp StampOfFile() const;
  // Reads the file into document_; false (document kept) when it cannot.
  bool Reload();

  qv::platform::FileSystem& fs_;
  const std::string policyFile_;
  std::string document_;
  Stamp stamp_;
  std::atomic<bool> rereadAsked_{false};
};

}  // namespace qvagent
