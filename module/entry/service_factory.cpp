// The one place where the library chooses its service object.
#include "module/entry/service_factory.h"

#include <new>

#include "logmgr/log_mgr.h"
#include "platform/env.h"

EPSModule* CreateServiceModule() { return new (std::nothrow) LogMgr(qv::platform::Env::Default()); }
