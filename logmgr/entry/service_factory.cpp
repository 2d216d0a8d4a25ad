// The one place where the library chooses its service object.
#include "logmgr/entry/service_factory.h"

#include <new>

#include "logmgr/log_mgr.h"
#include "platform/env.h"
#include "xpf/machine_env.h"

EPSModule* CreateServiceModule() { return new (std::nothrow) LogMgr(qv::MachineEnv()); }
