#pragma once
#include <string>

namespace qv::platform {
class RegistryStore;
}

namespace rlogger {

// File name of the agent's log.
inline constexpr char kLogFileName[] = "QvAgent.log";
// Tests point the library at a folder of their own with this variable.
inline constexpr char kLogDirEnv[] = "QV_RLOGGER_DIR";
// The agent key's value naming the agent's log file.
inline constexpr char16_t kLogPathValueName[] = u"EPSLogPathName";

// Where the agent's log is written, in this order:
//   $QV_RLOGGER_DIR/QvAgent.log when the variable is set and not empty;
//   the agent key's "EPSLogPathName" when it holds an absolute file path;
//   $QV_ROOT/var/log/quarvelon/QvAgent.log (QV_ROOT defaults to "/").
std::string ResolveLogFilePath(qv::platform::RegistryStore& registry);

}  // namespace rlogger
