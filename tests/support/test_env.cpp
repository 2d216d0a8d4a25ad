/*
 * Builds the machine of test doubles. The account resolver is made first, from the in-memory
 * registry, and Env is then put together from references to each member. This relies on the
 * declaration order in the header: the doubles come before accounts, and accounts comes before
 * env.
 */
#include "tests/support/test_env.h"

#include <string>

#include "interfaces/agent_keys.h"
#include "xpf/machine_env.h"

namespace qvtest {

namespace {

// The accounts table is read from the in-memory registry under the agent's key; TestEnv owns the
// returned resolver.
std::unique_ptr<qv::platform::AccountResolver> AccountsOf(qv::platform::RegistryStore& registry) {
  return qv::platform::MakeSystemAccountResolver(
      qv::platform::RegistryAccountTable(registry, std::u16string(qv::kAccountsKey)));
}

}  // namespace

TestEnv::TestEnv()
    : accounts(AccountsOf(registry)),
      env(qv::MachineEnv()
              .WithClock(clock)
              .WithRegistry(registry)
              .WithDrives(drives)
              .WithDirectory(directory)
              .WithAccounts(*accounts)
              .WithDebugOutput(debugOutput)
              .WithEventLog(eventLog)
              .WithComputerName(computerName)) {}

}  // namespace qvtest
