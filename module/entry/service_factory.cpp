// The one place where the library chooses its service object.
#include "module/entry/service_factory.h"

#include <new>

namespace {

// Stands in for the log manager service until it exists: a module named like
// it that runs the base class's default handler loop, so the library loads,
// subscribes, and stops on "EPS.Service.TerminateThread" like the real one.
class DefaultLoopModule final : public EPSModule {
 public:
  DefaultLoopModule() : EPSModule(u"LogMgrModule") {}
};

}  // namespace

EPSModule* CreateServiceModule() {
  // The log manager's service object is created here once it exists.
  return new (std::nothrow) DefaultLoopModule();
}
