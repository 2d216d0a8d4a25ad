/*
 * Builds the single real-machine Env on the first call to Machine and gives that same object to
 * every later caller. The drive table, account resolver and directory service read their registry
 * keys from that first call only.
 */
#include "platform/env.h"

#include "platform/account_lookup.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/directory_names_ldap.h"
#include "platform/drive_table.h"
#include "platform/event_log.h"
#include "platform/file_system.h"
#include "platform/process_lifetime.h"
#include "platform/registry.h"
#include "platform/system_info.h"

namespace qv::platform {

const Env& Env::Machine(const MachineKeys& keys) {
  // Never destroyed: working threads may still use the parts while the
  // process exits.
  static const Env* env = BuildForProcessLifetime([&keys] {
    auto* e = new Env();
    e->clock_ = &SystemClock();
    e->fileSystem_ = &PosixFileSystem();
    // The store is built before the drive table, account resolver and directory service, which all
    // take a reference to it; nothing here frees the released objects.
    e->registry_ = NewFileRegistryStore(DefaultRegistryPath()).release();
    e->drives_ = NewRegistryDriveTable(*e->registry_, *e->clock_, std::u16string(keys.dosDevices)).release();
    e->accounts_ =
        MakeSystemAccountResolver(RegistryAccountTable(*e->registry_, std::u16string(keys.accounts))).release();
    e->eventLog_ = &SyslogEventLog();
    e->debugOutput_ = &SystemDebugOutput();
    e->directory_ =
        new LdapDirectoryNameService(*e->registry_, std::u16string(keys.directory), *e->debugOutput_);
    e->computerName_ = &SystemComputerName();
    return e;
  });
  return *env;
}

}  // namespace qv::platform
