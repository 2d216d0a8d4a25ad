// Fuzz target for the agent's configuration file (EPSConfig.xml). Input: the
// file bytes. Besides memory errors it traps when a file that cannot be read
// still changes the settings.
#include <cstdint>
#include <string>

#include "module/agent_config.h"
#include "platform/utf.h"
#include "tests/fuzz/fuzz_file_input.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qvfuzz::WriteInput("EPSConfig.xml", data, size);
  AgentConfig::ServerSettings settings;
  if (AgentConfig::ReadServerSettings(qv::platform::Utf8ToUtf16(path), &settings) != 0) {
    const AgentConfig::ServerSettings defaults;
    Check(settings.address == defaults.address && settings.port == defaults.port);
  }
  return 0;
}
