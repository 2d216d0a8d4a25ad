#pragma once
// A hermetic machine for the process-and-filter stage: a known computer
// name, clock, registry, drive C: on \Device\HarddiskVolume2 with SystemRoot
// C:\Windows, a directory that knows S-1-5-18, and a crypto provider of
// known bytes.
#include <stdlib.h>

#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/directory_names.h"
#include "platform/drive_table.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "tests/frame/temp_folder.h"
#include "tests/writer/fake_crypto.h"

namespace qvtest {

class TransformMachine {
 public:
  TransformMachine() {
    qv::platform::SetComputerNameForTesting(u"host.example");
    qv::platform::SetClockForTesting(&clock);
    qv::platform::SetRegistryStoreForTesting(&registry);
    drives.SetDrive(u'C', u"\\Device\\HarddiskVolume2");
    qv::platform::SetDriveTableForTesting(&drives);
    directory.SetName(u"S-1-5-18", u"CN=SYSTEM,DC=example,DC=com");
    qv::platform::SetDirectoryNameServiceForTesting(&directory);
    setenv("SystemRoot", "C:\\Windows", 1);
  }
  ~TransformMachine() {
    unsetenv("SystemRoot");
    qv::platform::SetDirectoryNameServiceForTesting(nullptr);
    qv::platform::SetDriveTableForTesting(nullptr);
    qv::platform::SetRegistryStoreForTesting(nullptr);
    qv::platform::SetClockForTesting(nullptr);
    qv::platform::SetComputerNameForTesting(std::nullopt);
  }
  TransformMachine(const TransformMachine&) = delete;
  TransformMachine& operator=(const TransformMachine&) = delete;

  qv::platform::FakeClock clock;
  qv::platform::MemoryRegistryStore registry;
  qv::platform::StaticDriveTable drives;
  qv::platform::FakeDirectoryNameService directory;
  FakeCrypto crypto;
};

// A raw log's bytes: byte-order mark and `text` in UTF-16LE.
inline std::string RawLog(const std::u16string& text) {
  return qv::platform::Utf16ToLeBytes(u"\uFEFF" + text);
}

}  // namespace qvtest
