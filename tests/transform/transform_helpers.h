#pragma once
// A hermetic machine for the process-and-filter stage: a known computer
// name, clock, registry, drive C: on \Device\HarddiskVolume2 with SystemRoot
// C:\Windows, a directory that knows S-1-5-18, and a crypto provider of
// known bytes.
#include <stdlib.h>

#include <string>

#include "platform/utf.h"
#include "tests/frame/temp_folder.h"
#include "tests/support/test_env.h"
#include "tests/writer/fake_crypto.h"

namespace qvtest {

// `env` hands the machine to the stages.
class TransformMachine : public TestEnv {
 public:
  TransformMachine() {
    drives.SetDrive(u'C', u"\\Device\\HarddiskVolume2");
    directory.SetName(u"S-1-5-18", u"CN=SYSTEM,DC=example,DC=com");
    setenv("SystemRoot", "C:\\Windows", 1);
  }
  ~TransformMachine() { unsetenv("SystemRoot"); }

  FakeCrypto crypto;
};

// A raw log's bytes: byte-order mark and `text` in UTF-16LE.
inline std::string RawLog(const std::u16string& text) {
  return qv::platform::Utf16ToLeBytes(u"\uFEFF" + text);
}

}  // namespace qvtest
