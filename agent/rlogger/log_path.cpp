#include "agent/rlogger/log_path.h"

#include "interfaces/agent_keys.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"

namespace rlogger {
namespace {

std::string Join(std::string folder, const std::string& name) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + name;
}

// The agent's configured log file, or empty when it names none usable here.
std::string ConfiguredLogPath(qv::platform::RegistryStore& registry) {
  qv::platform::RegistryKey key(registry);
  if (key.Open(qv::kAgentKey, qv::platform::RegAccess::kRead) != 0) return {};
  std::u16string value;
  if (key.QueryString(kLogPathValueName, &value) != 0) return {};
  std::string path = qv::platform::Utf16ToUtf8(value);
  // Only an absolute path of this machine names a file; a folder alone
  // ("/var/log/") names none.
  if (path.empty() || path.front() != '/' || path.back() == '/') return {};
  return path;
}

}  // namespace

std::string ResolveLogFilePath(qv::platform::RegistryStore& registry) {
  if (auto dir = qv::platform::GetEnvironmentVariable(kLogDirEnv); dir && !dir->empty()) {
    return Join(*dir, kLogFileName);
  }
  if (std::string configured = ConfiguredLogPath(registry); !configured.empty()) return configured;
  return Join(qv::platform::PathUnderRoot("var/log/quarvelon"), kLogFileName);
}

}  // namespace rlogger
