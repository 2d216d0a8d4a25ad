#pragma once
#include "module/eps_module.h"

// Allocates the module's single service object with new (std::nothrow):
// null when allocation fails; an exception of its constructor propagates
// (and the memory is released). The caller owns the result.
EPSModule* CreateServiceModule();
