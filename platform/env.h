#pragma once
// The operating system as the agent reaches it: one environment object with
// the clock, the file system, the registry store, the drive table, the
// account resolver, the directory name service, the event log, the debugger
// output and the computer's name. Env::Machine() is the real machine; it is handed down
// through constructors (module entry -> service -> stages, uploader,
// processors), so a test builds its own Env from fakes and wrappers and
// hands that down instead. No process-wide test hook exists.
//
// An Env does not own what it points at; whoever builds one keeps every part
// alive while the Env is in use.

#include <string_view>

namespace qv::platform {

class Clock;
class FileSystem;
class RegistryStore;
class DriveTable;
class AccountResolver;
class DirectoryNameService;
class EventLog;
class DebugOutput;
class ComputerName;

// The registry keys the real machine's parts read: the platform knows no
// key of its own, its user names them.
struct MachineKeys {
  std::u16string_view dosDevices;  // one string value per drive ("C:" -> device)
  std::u16string_view accounts;    // one string value per SID ("DOMAIN\\name")
  std::u16string_view directory;   // the directory service's settings
};

class Env {
 public:
  // The real machine: system clock, POSIX file system, the file registry
  // store under QV_ROOT (read at the first call), and over that store and
  // `keys` the drive table, the system account resolver and the directory
  // service; syslog, the debug output of QV_DEBUG_OUTPUT and the resolved
  // computer name. Built at the first call from the keys of that call (a
  // process has one registry layout: every caller passes the same keys, see
  // xpf/machine_env.h); lives for the whole process (working threads may
  // still use it while the process exits).
  static const Env& Machine(const MachineKeys& keys);

  Clock& clock() const { return *clock_; }
  FileSystem& fileSystem() const { return *fileSystem_; }
  RegistryStore& registry() const { return *registry_; }
  DriveTable& drives() const { return *drives_; }
  AccountResolver& accounts() const { return *accounts_; }
  DirectoryNameService& directory() const { return *directory_; }
  EventLog& eventLog() const { return *eventLog_; }
  DebugOutput& debugOutput() const { return *debugOutput_; }
  ComputerName& computerName() const { return *computerName_; }

  // A copy with one part replaced, for tests and tools:
  //   Env env = qv::MachineEnv().WithClock(fakeClock).WithFileSystem(faults);
  Env WithClock(Clock& clock) const { Env e = *this; e.clock_ = &clock; return e; }
  Env WithFileSystem(FileSystem& fs) const { Env e = *this; e.fileSystem_ = &fs; return e; }
  Env WithRegistry(RegistryStore& store) const { Env e = *this; e.registry_ = &store; return e; }
  Env WithDrives(DriveTable& drives) const { Env e = *this; e.drives_ = &drives; return e; }
  Env WithAccounts(AccountResolver& accounts) const { Env e = *this; e.accounts_ = &accounts; return e; }
  Env WithDirectory(DirectoryNameService& directory) const { Env e = *this; e.directory_ = &directory; return e; }
  Env WithEventLog(EventLog& log) const { Env e = *this; e.eventLog_ = &log; return e; }
  Env WithDebugOutput(DebugOutput& output) const { Env e = *this; e.debugOutput_ = &output; return e; }
  Env WithComputerName(ComputerName& name) const { Env e = *this; e.computerName_ = &name; return e; }

 private:
  Env() = default;

  Clock* clock_ = nullptr;
  FileSystem* fileSystem_ = nullptr;
  RegistryStore* registry_ = nullptr;
  DriveTable* drives_ = nullptr;
  AccountResolver* accounts_ = nullptr;
  DirectoryNameService* directory_ = nullptr;
  EventLog* eventLog_ = nullptr;
  DebugOutput* debugOutput_ = nullptr;
  ComputerName* computerName_ = nullptr;
};

}  // namespace qv::platform
