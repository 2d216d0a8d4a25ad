// Fuzz target for the status document (LogState.xml). Input: the file bytes.
// Besides memory errors it traps when a read that succeeds yields a field
// the document does not know, or when the document then fails to rewrite.
#include <cstdint>
#include <string>

#include "logmgr/log_state.h"
#include "platform/env.h"
#include "platform/utf.h"
#include "tests/fuzz/fuzz_file_input.h"
#include "tests/support/fake_clock.h"
#include "xpf/machine_env.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = qvfuzz::WriteInput("LogState.xml", data, size);
  qv::platform::FakeClock clock;
  const qv::platform::Env env = qv::MachineEnv().WithClock(clock);
  LogStateDocument document(env);
  document.SetPath(qv::platform::Utf8ToUtf16(path));
  if (document.LoadLogStateFile() != LogStateDocument::kOk) return 0;
  for (const auto& [name, value] : document.Fields()) {
    Check(name == u"autoharden" || name == u"gwpolicies" || name == u"gwservice" || name == u"lastlogupload" ||
          name == u"lastpolicyrefresh");
  }
  Check(document.WriteLogStateFile());
  LogStateDocument reread(env);
  reread.SetPath(qv::platform::Utf8ToUtf16(path));
  Check(reread.LoadLogStateFile() == LogStateDocument::kOk);
  return 0;
}
