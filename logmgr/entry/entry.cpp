// The two exported entry points of libLogMgr.so, the only symbols the
// library exports (see exports.map). The host calls Execute on a thread of
// its own; it returns only when the module has been told to stop.
#include <cstdint>

#include "logmgr/entry/service_factory.h"
#include "module/eps_module.h"

namespace {
// Version of the module interface this library implements.
constexpr uint32_t kApiInterfaceVersion = 1001;
}  // namespace

// Creates the service module, runs its handler loop on the calling thread and
// deletes it. 0 when it ran (or could not be allocated), -1 when an exception
// escaped its construction, its loop or its destruction.
extern "C" __attribute__((visibility("default"))) int32_t Execute() {
  return RunServiceModule(&CreateServiceModule);
}

extern "C" __attribute__((visibility("default"))) uint32_t ReturnAPIInterfaceVersion() {
  return kApiInterfaceVersion;
}
