// librlogger.so: the exported instance function.
#include <cstdlib>
#include <string>

#include "agent/rlogger/log_path.h"
#include "agent/rlogger/rlogger.h"

extern "C" __attribute__((visibility("default"))) RLoggerInterface* GetRLoggerInstance() {
  // Created once and never destroyed: threads of the host may still log while
  // the process runs its exit handlers.
  static rlogger::RLogger* const instance = new rlogger::RLogger(rlogger::ResolveLogFilePath());
  return instance;
}
