#include "agent/rlogger/log_path.h"

#include <cstdlib>

namespace rlogger {
namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string Join(std::string folder, const std::string& name) {
  if (folder.empty() || folder.back() != '/') folder += '/';
  return folder + name;
}

}  // namespace

std::string ResolveLogFilePath() {
  if (std::string dir = Env(kLogDirEnv); !dir.empty()) return Join(dir, kLogFileName);
  std::string root = Env("QV_ROOT");
  if (root.empty()) root = "/";
  return Join(Join(root, "var/log/quarvelon"), kLogFileName);
}

}  // namespace rlogger
