// Fuzz target for the policy document: the settings reader of the service
// and the filter list reader of the stage. Input: the document bytes.
// Besides memory errors it traps when a value leaves its bounds or the log
// folder comes from the document.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logmgr/log_mgr_policy.h"
#include "logs/filter_factory.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  const LogMgrPolicy current(u"/var/log/quarvelon");
  std::vector<PolicyDocument::Message> messages;
  bool refused = false;
  const LogMgrPolicy read = PolicyDocument::Read(document, current, messages, &refused);
  Check(read.logDirectory == current.logDirectory);
  for (const int32_t threads : {read.processAndFilterThreads, read.compressThreads}) {
    Check(threads >= PolicyDocument::kMinThreads && threads <= PolicyDocument::kMaxThreads);
  }
  for (const uint32_t ms : {read.processAndFilterTimeout, read.compressTimeout, read.uploadPeriod}) {
    Check(ms >= PolicyDocument::kMinTimeoutMs && ms <= PolicyDocument::kMaxTimeoutMs);
  }
  if (refused) Check(!messages.empty());

  Quarvelon::Logs::ProcessAndFilterSettings settings;
  std::string error;
  if (!Quarvelon::Logs::ReadProcessAndFilterSettings(document, settings, &error)) Check(!error.empty());
  return 0;
}
