#include "platform/env.h"

#include "platform/account_lookup.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/directory_names.h"
#include "platform/drive_table.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/registry.h"

namespace qv::platform {

namespace {

class SystemDebugOutput final : public DebugOutput {
 public:
  void Write(std::u16string_view text) override { OutputDebugString(text); }
};

}  // namespace

const Env& Env::Default() {
  static const Env* env = [] {
    auto* e = new Env();
    e->clock_ = &SystemClock();
    e->fileSystem_ = &PosixFileSystem();
    e->registry_ = &DefaultRegistryStore();
    e->drives_ = &DefaultDriveTable();
    e->accounts_ = MakeSystemAccountResolver(ReadRegistryAccountTable).release();
    e->directory_ = &DefaultDirectoryNameService();
    e->eventLog_ = &SyslogEventLog();
    e->debugOutput_ = new SystemDebugOutput();
    return e;
  }();
  return *env;
}

}  // namespace qv::platform
