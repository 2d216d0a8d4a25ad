#pragma once
// A machine made of test doubles: every part of the environment except the
// file system (the real one, under the test's own folders) is a fake that
// the test controls. `env` hands them down.
#include <memory>

#include "platform/account_lookup.h"
#include "platform/env.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_directory.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recorders.h"
#include "tests/support/static_drive_table.h"

namespace qvtest {

class TestEnv {
 public:
  // Accounts resolve as on this machine, with the accounts table read from
  // `registry` (the agent's key); the computer is "host.example".
  TestEnv();
  TestEnv(const TestEnv&) = delete;
  TestEnv& operator=(const TestEnv&) = delete;

  qv::platform::FakeClock clock;
  qv::platform::MemoryRegistryStore registry;
  qv::platform::StaticDriveTable drives;
  qv::platform::FakeDirectoryNameService directory;
  std::unique_ptr<qv::platform::AccountResolver> accounts;
  RecordingDebugOutput debugOutput;
  RecordingEventLog eventLog;
  FixedComputerName computerName{u"host.example"};
  const qv::platform::Env env;
};

}  // namespace qvtest
