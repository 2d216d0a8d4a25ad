#pragma once
// The real machine's environment over the agent's keys: the default of every
// constructor that takes an Env, and what the tools use. The platform builds
// the environment (platform::Env::Machine) without knowing the agent's
// registry layout; this is where the two meet.

#include "interfaces/agent_keys.h"
#include "platform/env.h"

namespace qv {

inline const platform::Env& MachineEnv() {
  return platform::Env::Machine({.dosDevices = kDosDevicesKey, .accounts = kAccountsKey, .directory = kDirectoryKey});
}

}  // namespace qv
