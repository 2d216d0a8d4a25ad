// librlogger.so: the exported instance function.
#include <cstdlib>
#include <memory>
#include <string>

#include "agent/rlogger/log_path.h"
#include "agent/rlogger/rlogger.h"
#include "platform/registry.h"

extern "C" __attribute__((visibility("default"))) RLoggerInterface* GetRLoggerInstance() {
  // Created once and never destroyed: threads of the host may still log while
  // the process runs its exit handlers.
  // The library needs no more of the machine than the registry store, read
  // once for the log path.
  static rlogger::RLogger* const instance = [] {
    const std::unique_ptr<qv::platform::RegistryStore> registry =
        qv::platform::NewFileRegistryStore(qv::platform::DefaultRegistryPath());
    return new rlogger::RLogger(rlogger::ResolveLogFilePath(*registry));
  }();
  return instance;
}
