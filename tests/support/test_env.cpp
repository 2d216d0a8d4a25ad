#include "tests/support/test_env.h"

#include <string>

#include "platform/agent_keys.h"

namespace qvtest {

namespace {

std::unique_ptr<qv::platform::AccountResolver> AccountsOf(qv::platform::RegistryStore& registry) {
  return qv::platform::MakeSystemAccountResolver(
      qv::platform::RegistryAccountTable(registry, std::u16string(qv::platform::kAccountsKey)));
}

}  // namespace

TestEnv::TestEnv()
    : accounts(AccountsOf(registry)),
      env(qv::platform::Env::Default()
              .WithClock(clock)
              .WithRegistry(registry)
              .WithDrives(drives)
              .WithDirectory(directory)
              .WithAccounts(*accounts)
              .WithDebugOutput(debugOutput)
              .WithEventLog(eventLog)
              .WithComputerName(computerName)) {}

}  // namespace qvtest
