// The record processors: path folding, user names with their caches and the
// directory hold-back, the machine name, and the chain.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "interfaces/agent_keys.h"
#include "logs/field_names.h"
#include "logs/processors.h"
#include "platform/account_lookup.h"
#include "platform/clock.h"
#include "platform/directory_names.h"
#include "platform/drive_table.h"
#include "platform/registry.h"
#include "platform/directory_names_ldap.h"
#include "platform/system_info.h"
#include "tests/support/fake_accounts.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_directory.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recorders.h"
#include "tests/support/static_drive_table.h"

namespace Quarvelon::Logs {
namespace {

using qv::platform::FakeClock;
using qv::platform::FakeDirectoryNameService;
using qv::platform::StaticDriveTable;
using qvtest::FakeAccounts;

std::string Narrow(std::u16string_view text) {
  std::string out;
  for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
  return out;
}

// Gives "<absent>" when GetField returns null, so a missing field and an empty one compare
// differently.
std::string FieldText(const LineParser& record, int32_t id) {
  const char16_t* text = record.GetField(id);
  return text == nullptr ? "<absent>" : Narrow(text);
}

// This machine's accounts (well-known and Unix SIDs), without a table.
std::unique_ptr<qv::platform::AccountResolver> SystemAccounts() { return qv::platform::MakeSystemAccountResolver({}); }

// An environment given as a table; counts the reads.
struct FakeEnvironment {
  // Variable name to value; a name not in the map reads as unset.
  std::map<std::u16string, std::u16string> values;
  // Every call of the reader counts, whether or not the name is found.
  int reads = 0;

  // The returned reader holds this pointer, so the FakeEnvironment must outlive each processor
  // that is given the reader.
  EnvironmentReader Reader() {
    return [this](std::u16string_view name) -> std::optional<std::u16string> {
      ++reads;
      auto found = values.find(std::u16string(name));
      if (found == values.end()) return std::nullopt;
      return found->second;
    };
  }
};

// ---------------------------------------------------------------- PathProcessor

TEST(PathProcessorTest, FoldsDevicesThenWellKnownFolders) {
  // HarddiskVolume1 and HarddiskVolume10 share a prefix, and the cases below check that each maps
  // to its own letter, E and F.
  StaticDriveTable drives;
  drives.SetDrive(u'C', u"\\Device\\HarddiskVolume2");
  drives.SetDrive(u'E', u"\\Device\\HarddiskVolume1");
  drives.SetDrive(u'F', u"\\Device\\HarddiskVolume10");
  FakeEnvironment env;
  env.values = {
      {u"SystemRoot", u"C:\\Windows"},
      {u"ProgramFiles", u"C:\\Program Files"},
      {u"ProgramFiles(x86)", u"C:\\Program Files (x86)"},
      {u"CommonProgramFiles", u"C:\\Program Files\\Common Files"},
      {u"ProgramData", u"C:\\ProgramData"},
  };
  // The processor first replaces a device prefix with its drive letter, then a known folder prefix
  // with %NAME%, matching letters without regard to ASCII case. A path that merely starts with a
  // folder's characters, such as C:\WindowsApps, is left alone.
  PathProcessor processor(drives, env.Reader());

  struct Case {
    std::u16string path;
    std::string expected;
  } cases[] = {
      {u"\\Device\\HarddiskVolume2\\Windows\\system32\\a.exe", "%SystemRoot%\\system32\\a.exe"},
      {u"c:\\windows\\notepad.exe", "%SystemRoot%\\notepad.exe"},
      {u"C:\\Windows", "C:\\Windows"},  // the folder itself: no trailing "\"
      {u"C:\\WindowsApps\\x.exe", "C:\\WindowsApps\\x.exe"},
      {u"\\device\\harddiskvolume2\\Users\\a.txt", "C:\\Users\\a.txt"},
      {u"\\Device\\HarddiskVolume1\\x.txt", "E:\\x.txt"},
      {u"\\Device\\HarddiskVolume10\\x.txt", "F:\\x.txt"},
      {u"\\Device\\HarddiskVolume3\\x.txt", "\\Device\\HarddiskVolume3\\x.txt"},
      // ProgramFiles comes before CommonProgramFiles in the list.
      {u"C:\\Program Files\\Common Files\\x.dll", "%ProgramFiles%\\Common Files\\x.dll"},
      {u"C:\\Program Files (x86)\\App\\a.exe", "%ProgramFiles(x86)%\\App\\a.exe"},
      {u"\\Device\\HarddiskVolume2\\ProgramData\\x", "%ProgramData%\\x"},
      {u"Z:\\elsewhere\\x", "Z:\\elsewhere\\x"},
      {u"", ""},
      // Only ASCII letters fold: the rest of the path is kept as written.
      {u"C:\\WINDOWS\\\u00c4rger.txt", "%SystemRoot%\\?rger.txt"},
  };
  // Each record also carries a user. The processor must leave it as is and add no field, hence the
  // count of two.
  for (const auto& c : cases) {
    LineParser record;
    record.SetField(Field::kPath, c.path);
    record.SetField(Field::kUser, u"S-1-5-18");
    EXPECT_TRUE(processor.Process(record));
    EXPECT_EQ(FieldText(record, Field::kPath), c.expected) << Narrow(c.path);
    EXPECT_EQ(FieldText(record, Field::kUser), "S-1-5-18");
    EXPECT_EQ(record.GetFields().size(), 2u);
  }

  // A record without a path passes and gets no path.
  LineParser noPath;
  noPath.SetField(Field::kCode, u"1");
  EXPECT_TRUE(processor.Process(noPath));
  EXPECT_FALSE(noPath.HasField(Field::kPath));
}

TEST(PathProcessorTest, RebuildsMappingsOnlyWhenTheDriveMaskChanges) {
  StaticDriveTable drives;  // mask 0 at first
  FakeEnvironment env;
  env.values = {{u"SystemRoot", u"C:\\Windows"}};
  PathProcessor processor(drives, env.Reader());
  // The drive mask is 0 here, so the constructor builds no mappings and reads no variable.
  EXPECT_EQ(env.reads, 0);

  LineParser record;
  record.SetField(Field::kPath, u"\\Device\\HarddiskVolume2\\Windows\\a.exe");
  // With no drives nothing maps, so the device path passes unchanged and both lists stay empty.
  processor.Process(record);
  EXPECT_EQ(FieldText(record, Field::kPath), "\\Device\\HarddiskVolume2\\Windows\\a.exe");
  EXPECT_TRUE(processor.GetDeviceMap().empty());
  EXPECT_TRUE(processor.GetFolderList().empty());

  // Adding C changes the mask, so the next record rebuilds the device map and the folder list
  // before its path is folded.
  drives.SetDrive(u'C', u"\\Device\\HarddiskVolume2");
  processor.Process(record);
  EXPECT_EQ(FieldText(record, Field::kPath), "%SystemRoot%\\a.exe");
  const int readsAfterChange = env.reads;
  EXPECT_EQ(readsAfterChange, 7);  // every variable of the list, once

  // Same mask: no device query and no environment read per record.
  const uint64_t queries = drives.DeviceQueries();
  // SystemRoot changes but the mask does not, so the old folder list stays in use and the variable
  // is not read again.
  env.values[u"SystemRoot"] = u"D:\\Win";
  for (int i = 0; i < 3; ++i) processor.Process(record);
  EXPECT_EQ(drives.DeviceQueries(), queries);
  EXPECT_EQ(env.reads, readsAfterChange);
  EXPECT_EQ(drives.MaskReads(), 6u);  // one per refresh: the constructor's and one per record

  // A drive that goes keeps its device entry; the folder list is rebuilt.
  drives.RemoveDrive(u'C');
  // C goes and D arrives with another volume. The mask changes, so the folder list is rebuilt from
  // the current SystemRoot, D:\Win. HarddiskVolume2 still maps to C, but C:\Win is no known
  // folder. HarddiskVolume7\Win becomes D:\Win and then %SystemRoot%.
  drives.SetDrive(u'D', u"\\Device\\HarddiskVolume7");
  LineParser later;
  later.SetField(Field::kPath, u"\\Device\\HarddiskVolume2\\Win\\b.exe");
  processor.Process(later);
  EXPECT_EQ(FieldText(later, Field::kPath), "C:\\Win\\b.exe");
  later.SetField(Field::kPath, u"\\Device\\HarddiskVolume7\\Win\\b.exe");
  processor.Process(later);
  EXPECT_EQ(FieldText(later, Field::kPath), "%SystemRoot%\\b.exe");
  // Two devices: the kept C entry and the new D one.
  EXPECT_EQ(processor.GetDeviceMap().size(), 2u);
}

// Of the four variables only ProgramFiles and ALLUSERSPROFILE make the list, in the processor's
// order. Of the three drives, E's device name is too long and is left out of the map.
TEST(PathProcessorTest, SkipsVariablesThatAreMissingEmptyOrTooLong) {
  StaticDriveTable drives;
  drives.SetDrive(u'C', u"\\Device\\HarddiskVolume2");
  drives.SetDrive(u'D', u"\\Device\\" + std::u16string(250, u'x'));  // 258 chars + "\0\0" fits
  drives.SetDrive(u'E', u"\\Device\\" + std::u16string(251, u'x'));  // one more does not
  FakeEnvironment env;
  env.values = {
      {u"SystemRoot", u""},
      {u"ProgramFiles", u"C:\\" + std::u16string(256, u'p')},        // 259 characters: kept
      {u"ProgramFiles(x86)", u"C:\\" + std::u16string(257, u'q')},   // 260: skipped
      {u"ALLUSERSPROFILE", u"C:\\ProgramData"},
  };
  PathProcessor processor(drives, env.Reader());
  ASSERT_EQ(processor.GetFolderList().size(), 2u);
  EXPECT_EQ(processor.GetFolderList()[0].second, u"%ProgramFiles%\\");
  EXPECT_EQ(processor.GetFolderList()[1].first, u"C:\\ProgramData\\");
  EXPECT_EQ(processor.GetFolderList()[1].second, u"%ALLUSERSPROFILE%\\");
  EXPECT_EQ(processor.GetDeviceMap().size(), 2u);
  // Device keys end with a backslash as well, which keeps HarddiskVolume1 apart from
  // HarddiskVolume10.
  EXPECT_EQ(processor.GetDeviceMap().count(u"\\Device\\" + std::u16string(250, u'x') + u"\\"), 1u);
}

// ---------------------------------------------------------------- drive table

TEST(DriveTableTest, RegistryTableIsReadAtMostOncePerSecond) {
  // The table answers from a copy of the registry key and reloads it only once the fake clock has
  // moved on by a second.
  qv::platform::MemoryRegistryStore store;
  FakeClock clock;
  auto table = qv::platform::NewRegistryDriveTable(store, clock, std::u16string(qv::kDosDevicesKey));
  EXPECT_EQ(table->GetLogicalDrives(), 0u);  // no key: no drives

  {
    qv::platform::RegistryKey key(&store);
    ASSERT_EQ(key.Create(qv::kDosDevicesKey), 0u);
    key.SetString(u"C:", u"\\Device\\HarddiskVolume2");
    // A lowercase letter and a REG_EXPAND_SZ value still count. "XY" is no drive name, F: is empty
    // and G: is a DWORD, so only C and D reach the mask.
    key.SetString(u"d:", u"\\Device\\CdRom0", qv::platform::REG_EXPAND_SZ);
    key.SetString(u"XY", u"\\Device\\Nothing");
    key.SetString(u"F:", u"");
    key.SetDword(u"G:", 7);
  }
  EXPECT_EQ(table->GetLogicalDrives(), 0u);  // the copy is still trusted
  // One second later the copy expires and the store is read again.
  clock.AdvanceMs(1000);
  EXPECT_EQ(table->GetLogicalDrives(), (1u << 2) | (1u << 3));
  // Lookups ignore the letter's case; a name without its colon is not found.
  EXPECT_EQ(table->QueryDosDevice(u"c:").value_or(u"-"), u"\\Device\\HarddiskVolume2");
  EXPECT_EQ(table->QueryDosDevice(u"D:").value_or(u"-"), u"\\Device\\CdRom0");
  EXPECT_FALSE(table->QueryDosDevice(u"F:"));
  EXPECT_FALSE(table->QueryDosDevice(u"C"));
}

// QueryDosDeviceW copies the device name followed by two terminators and returns the characters
// written. For \Device\V2 that is 10 plus 2, or 12, so a 12-character buffer fits, while 11
// returns 0 with error 122. An unknown letter or a name without a colon gives error 2.
TEST(DriveTableTest, QueryDosDeviceWritesTheNameListShape) {
  StaticDriveTable drives;
  drives.SetDrive(u'C', u"\\Device\\V2");
  struct Case {
    const char16_t* drive;
    uint32_t bufferChars;
    uint32_t result;
    uint32_t error;
  } cases[] = {
      {u"C:", 260, 12, 0},
      {u"C:", 12, 12, 0},
      {u"C:", 11, 0, 122},
      {u"Q:", 260, 0, 2},
      {u"C", 260, 0, 2},
  };
  for (const auto& c : cases) {
    char16_t buffer[260];
    // Filling with '#' shows which characters the call wrote.
    std::fill(std::begin(buffer), std::end(buffer), u'#');
    // The call never returns 99, so the check shows that success stores 0.
    uint32_t error = 99;
    EXPECT_EQ(qv::platform::QueryDosDeviceW(drives, c.drive, buffer, c.bufferChars, &error), c.result)
        << Narrow(c.drive) << " " << c.bufferChars;
    EXPECT_EQ(error, c.error);
    if (c.result != 0) {
      EXPECT_EQ(std::u16string(buffer), u"\\Device\\V2");
      // buffer[10] ends the name, and buffer[11] is the second terminator that ends the list.
      EXPECT_EQ(buffer[11], u'\0');
    }
  }
  // The GetLogicalDrives wrapper gives the same bit mask: C only, bit 2.
  EXPECT_EQ(qv::platform::GetLogicalDrives(drives), 1u << 2);
}

// ---------------------------------------------------------------- UserProcessor

LineParser UserRecord(std::u16string user) {
  // A record holding only the user field.
  LineParser record;
  record.SetField(Field::kUser, std::move(user));
  return record;
}

// Binds fail, so only local account names are added: domain\name, or the name alone when the
// domain is empty. SIDs unknown to the accounts, text that is not a SID and an empty user get no
// name.
TEST(UserProcessorTest, AddsAccountNamesAndCachesThem) {
  FakeAccounts accounts;
  accounts.accounts[u"S-1-5-21-1-2-3-1001"] = {u"alice", u"CORP", qv::platform::SidTypeUser};
  accounts.accounts[u"S-1-5-21-1-2-3-1002"] = {u"bob", u"", qv::platform::SidTypeUser};
  FakeClock clock;
  FakeDirectoryNameService directory;
  directory.SetBindError(qv::platform::kDsErrorNoSuchDomain);
  UserProcessor processor(clock, directory, accounts);

  struct Case {
    std::u16string user;
    std::string ntuser;
  } cases[] = {
      {u"S-1-5-21-1-2-3-1001", "CORP\\alice"},
      {u"S-1-5-21-1-2-3-1002", "bob"},          // no domain: the name alone
      {u"S-1-5-21-1-2-3-1003", "<absent>"},     // unknown SID
      {u"bob", "<absent>"},                     // not a SID
      {u"", "<absent>"},
  };
  // Two rounds, so the look-up counts below show which answers the second round took from the
  // cache.
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      LineParser record = UserRecord(c.user);
      EXPECT_TRUE(processor.Process(record));
      EXPECT_EQ(FieldText(record, Field::kNtUser), c.ntuser) << Narrow(c.user);
      EXPECT_FALSE(record.HasField(Field::kAdUser));
    }
  }
  // Found names are looked up once; unknown SIDs are not cached.
  EXPECT_EQ(accounts.lookups[u"S-1-5-21-1-2-3-1001"], 1);
  EXPECT_EQ(accounts.lookups[u"S-1-5-21-1-2-3-1002"], 1);
  EXPECT_EQ(accounts.lookups[u"S-1-5-21-1-2-3-1003"], 2);

  // A name that stays empty leaves the raw log's value alone.
  LineParser carried = UserRecord(u"S-1-5-21-1-2-3-1003");
  carried.SetField(Field::kNtUser, u"RAW\\name");
  processor.Process(carried);
  EXPECT_EQ(FieldText(carried, Field::kNtUser), "RAW\\name");

  // A record without a user passes with its one field untouched.
  LineParser noUser;
  noUser.SetField(Field::kPath, u"C:\\x");
  EXPECT_TRUE(processor.Process(noUser));
  EXPECT_EQ(noUser.GetFields().size(), 1u);
}

// The directory service has no settings, so its bind fails. The name still comes from the system
// resolver, no directory name is added, and the failure is stamped with the clock's current time.
TEST(UserProcessorTest, LocalSystemResolvesThroughThePlatform) {
  FakeClock clock;
  qv::platform::MemoryRegistryStore registry;  // no directory settings: the service cannot bind
  qvtest::RecordingDebugOutput debug;
  qv::platform::LdapDirectoryNameService directory(registry, std::u16string(qv::kDirectoryKey), debug);
  const auto accounts = SystemAccounts();
  UserProcessor processor(clock, directory, *accounts);
  LineParser record = UserRecord(u"S-1-5-18");
  EXPECT_TRUE(processor.Process(record));
  EXPECT_EQ(FieldText(record, Field::kNtUser), "NT AUTHORITY\\SYSTEM");
  EXPECT_FALSE(record.HasField(Field::kAdUser));
  EXPECT_EQ(processor.GetLastFailedBind(), clock.NowFileTime());
}

// kBindRetryInterval is in 100-ns file-time units. A bind is tried again only once strictly more
// than that has passed since the failed one.
TEST(UserProcessorTest, FailedBindHoldsBackBindsForThreeHundredSeconds) {
  FakeAccounts accounts;
  FakeClock clock;
  FakeDirectoryNameService directory;
  directory.SetName(u"S-1-5-21-9", u"CN=Alice,DC=corp,DC=example");
  directory.SetBindError(qv::platform::kDsErrorNoSuchDomain);
  UserProcessor processor(clock, directory, accounts);

  LineParser first = UserRecord(u"S-1-5-21-9");
  processor.Process(first);
  // The first record's bind fails. Binds succeed from here on, but the hold-back decides when the
  // next one is tried.
  EXPECT_EQ(directory.Binds(), 1u);
  directory.SetBindError(0);

  // Offsets from the failure, in 100-ns units, and whether a bind happens.
  struct Step {
    uint64_t sinceFailure;
    uint64_t bindsAfter;
    const char* aduser;
  } steps[] = {
      {10000000ULL, 1, "<absent>"},                    // 1 s
      {UserProcessor::kBindRetryInterval, 1, "<absent>"},  // exactly 300 s: not yet
      {UserProcessor::kBindRetryInterval + 1, 2, "CN=Alice,DC=corp,DC=example"},
      {UserProcessor::kBindRetryInterval + 2, 2, "CN=Alice,DC=corp,DC=example"},  // cached
  };
  // The clock has not moved since the failed bind, so this is the failure time.
  const uint64_t failedAt = clock.NowFileTime();
  for (const auto& step : steps) {
    clock.SetFileTime(failedAt + step.sinceFailure);
    LineParser record = UserRecord(u"S-1-5-21-9");
    EXPECT_TRUE(processor.Process(record));
    EXPECT_EQ(directory.Binds(), step.bindsAfter) << step.sinceFailure;
    // At the interval plus one unit the bind happens and finds the name; the step after that
    // reuses the cached name with no further bind.
    EXPECT_EQ(FieldText(record, Field::kAdUser), step.aduser) << step.sinceFailure;
  }
  // Every bind handle and result the fake handed out was released.
  EXPECT_EQ(directory.OpenBinds(), 0);
  EXPECT_EQ(directory.OpenResults(), 0);
}

// Each case uses fresh fakes. When the SID is not found, one bind happens and the SID is
// remembered until kUnknownSidRetention passes. A generic error is not remembered, so each of the
// three records binds. Unreachable and time-out stamp the failure time and hold back binds as a
// failed bind does.
TEST(UserProcessorTest, WhatAFailedTranslationHoldsBack) {
  // Three records of the same SID one second apart, then one just past five
  // minutes after the first: how many binds each failure kind lets through.
  struct Case {
    const char* what;
    uint32_t crackError;  // 0: the call succeeds and the SID is not found
    uint64_t bindsInFirstSecond;
    uint64_t bindsAfterFiveMinutes;
    bool holdsBackBinds;
  } cases[] = {
      {"not found: remembered 5 minutes", 0, 1, 2, false},
      {"other directory error: asked every record", qv::platform::kDsErrorGeneric, 3, 4, false},
      {"unreachable: like a failed bind", qv::platform::kDsErrorServerUnavailable, 1, 2, true},
      {"time-out: like a failed bind", qv::platform::kDsErrorTimeout, 1, 2, true},
  };
  for (const auto& c : cases) {
    FakeAccounts accounts;
    FakeClock clock;
    FakeDirectoryNameService directory;
    directory.SetCrackError(c.crackError);
    UserProcessor processor(clock, directory, accounts);
    const uint64_t start = clock.NowFileTime();
    for (int i = 0; i < 3; ++i) {
      // Records at 0, 1 and 2 seconds after start.
      clock.SetFileTime(start + i * qv::platform::kFileTimeUnitsPerSecond);
      LineParser record = UserRecord(u"S-1-5-21-404");
      EXPECT_TRUE(processor.Process(record));
      EXPECT_FALSE(record.HasField(Field::kAdUser)) << c.what;
    }
    EXPECT_EQ(directory.Binds(), c.bindsInFirstSecond) << c.what;
    // Only failures treated like a failed bind record their time; otherwise the stamp stays 0.
    EXPECT_EQ(processor.GetLastFailedBind(), c.holdsBackBinds ? start : 0u) << c.what;

    // Five minutes later the directory knows the account.
    directory.SetCrackError(0);
    directory.SetName(u"S-1-5-21-404", u"CN=Late,DC=corp");
    // Just past the retention time every case binds once more and now finds the name.
    clock.SetFileTime(start + UserProcessor::kUnknownSidRetention + 1);
    LineParser record = UserRecord(u"S-1-5-21-404");
    processor.Process(record);
    EXPECT_EQ(directory.Binds(), c.bindsAfterFiveMinutes) << c.what;
    EXPECT_EQ(FieldText(record, Field::kAdUser), "CN=Late,DC=corp") << c.what;
    EXPECT_EQ(directory.OpenBinds(), 0);
    EXPECT_EQ(directory.OpenResults(), 0);
  }
}

// Six records of three SIDs with no clock change. S-1-5-21-1 is found and cached, and the other
// two are remembered as unknown, so each SID is cracked once.
TEST(UserProcessorTest, UnknownSidsAreRememberedEachOnItsOwn) {
  FakeAccounts accounts;
  FakeClock clock;
  FakeDirectoryNameService directory;
  directory.SetName(u"S-1-5-21-1", u"CN=Known,DC=corp");
  UserProcessor processor(clock, directory, accounts);
  const char16_t* users[] = {u"S-1-5-21-2", u"S-1-5-21-1", u"S-1-5-21-3", u"S-1-5-21-2",
                             u"S-1-5-21-1", u"S-1-5-21-3"};
  for (const char16_t* user : users) {
    LineParser record = UserRecord(user);
    processor.Process(record);
  }
  // One look-up each: the known name is cached, the unknown ones remembered.
  EXPECT_EQ(directory.Cracks(), 3u);
  // Setting the clock back does not keep an unknown SID quiet.
  clock.SetFileTime(clock.NowFileTime() - qv::platform::kFileTimeUnitsPerSecond);
  LineParser record = UserRecord(u"S-1-5-21-2");
  processor.Process(record);
  EXPECT_EQ(directory.Cracks(), 4u);
}

// ---------------------------------------------------------------- MachineProcessor and the chain

TEST(MachineProcessorTest, ReadsTheNameOnceAndRetriesAfterFailure) {
  // The reader lambda captures name and reads by reference, so changing name changes what the next
  // read returns.
  std::optional<std::u16string> name;  // unreadable at first
  int reads = 0;
  MachineProcessor processor([&] {
    ++reads;
    return name;
  });

  LineParser record;
  record.SetField(Field::kMachine, u"raw-host");
  // An unreadable name makes Process fail and leaves the record's machine field as it was.
  EXPECT_FALSE(processor.Process(record));
  EXPECT_EQ(FieldText(record, Field::kMachine), "raw-host");

  name = std::u16string(256, u'h');  // does not fit the 256-character buffer
  // A name that is too long fails too, so no name is kept yet.
  EXPECT_FALSE(processor.Process(record));

  name = u"host.corp.example";
  for (int i = 0; i < 3; ++i) {
    // The third read succeeds and the name is kept. The loop's later records reuse it, so reads
    // stays at 3.
    EXPECT_TRUE(processor.Process(record));
    EXPECT_EQ(FieldText(record, Field::kMachine), "host.corp.example");
  }
  EXPECT_EQ(reads, 3);
}

TEST(MachineProcessorTest, ReadsTheComputerNameOfTheEnvironment) {
  qvtest::FixedComputerName name;  // empty: cannot be read yet
  // Process fails while the name is empty and adds the machine field once it can be read.
  MachineProcessor processor(name);
  LineParser record;
  EXPECT_FALSE(processor.Process(record));
  name.Set(u"agent.example");
  EXPECT_TRUE(processor.Process(record));
  EXPECT_EQ(FieldText(record, Field::kMachine), "agent.example");
}

// Answers a fixed result and logs its name.
class ScriptedProcessor : public ProcessorBase {
 public:
  // log must outlive the processor; each Process call appends the name to it.
  ScriptedProcessor(std::string name, bool result, std::string* log)
      : name_(std::move(name)), result_(result), log_(log) {}
  bool Process(LineParser&) override {
    *log_ += name_;
    return result_;
  }

 private:
  std::string name_;
  bool result_;
  std::string* log_;
};

// A null processor is refused and not stored, hence a size of three. Process runs a, then b, whose
// false result stops the chain before c.
TEST(ProcessorsTest, RunsInOrderAndStopsAtTheFirstFailure) {
  std::string log;
  Processors chain;
  EXPECT_FALSE(chain.Add(nullptr));
  EXPECT_TRUE(chain.Add(std::make_shared<ScriptedProcessor>("a", true, &log)));
  EXPECT_TRUE(chain.Add(std::make_shared<ScriptedProcessor>("b", false, &log)));
  EXPECT_TRUE(chain.Add(std::make_shared<ScriptedProcessor>("c", true, &log)));
  LineParser record;
  EXPECT_FALSE(chain.Process(record));
  EXPECT_EQ(log, "ab");
  EXPECT_EQ(chain.Size(), 3u);
}

// The record has neither path nor user, so only the machine processor adds a field, three in all,
// and the directory is never bound.
TEST(ProcessorsTest, FullChainOnARecordWithoutUserOrPath) {
  StaticDriveTable drives;
  drives.SetDrive(u'C', u"\\Device\\HarddiskVolume2");
  FakeClock clock;
  FakeDirectoryNameService directory;
  FakeEnvironment env;
  const auto accounts = SystemAccounts();
  Processors chain;
  chain.Add(std::make_shared<PathProcessor>(drives, env.Reader()));
  chain.Add(std::make_shared<UserProcessor>(clock, directory, *accounts));
  // Read by reference in the machine processor's reader.
  bool nameReadable = true;
  chain.Add(std::make_shared<MachineProcessor>([&]() -> std::optional<std::u16string> {
    if (!nameReadable) return std::nullopt;
    return u"m.example";
  }));

  LineParser record;
  record.SetField(Field::kCode, u"7");
  record.SetField(Field::kUtc, u"2024-01-01");
  EXPECT_TRUE(chain.Process(record));
  EXPECT_EQ(record.GetFields().size(), 3u);
  EXPECT_EQ(FieldText(record, Field::kMachine), "m.example");
  EXPECT_EQ(directory.Binds(), 0u);

  // The machine processor is last: its failure is the chain's answer, and
  // path and user were still processed.
  Processors failing;
  failing.Add(std::make_shared<PathProcessor>(drives, env.Reader()));
  failing.Add(std::make_shared<UserProcessor>(clock, directory, *accounts));
  nameReadable = false;
  failing.Add(std::make_shared<MachineProcessor>([&]() -> std::optional<std::u16string> {
    return std::nullopt;
  }));
  LineParser full;
  full.SetField(Field::kPath, u"\\Device\\HarddiskVolume2\\a.txt");
  full.SetField(Field::kUser, u"S-1-5-18");
  EXPECT_FALSE(failing.Process(full));
  EXPECT_EQ(FieldText(full, Field::kPath), "C:\\a.txt");
  EXPECT_EQ(FieldText(full, Field::kNtUser), "NT AUTHORITY\\SYSTEM");
  EXPECT_FALSE(full.HasField(Field::kMachine));
}

// Without the directory key, DsBindW fails with kDsErrorNoSuchDomain.
TEST(DirectoryNamesTest, ServiceCannotBindWithoutDirectorySettings) {
  qv::platform::MemoryRegistryStore store;  // no directory key
  qvtest::RecordingDebugOutput debug;
  qv::platform::LdapDirectoryNameService service(store, std::u16string(qv::kDirectoryKey), debug);
  // Starting from a non-null handle shows that the failed bind resets it to null.
  qv::platform::DirectoryHandle handle = reinterpret_cast<void*>(1);
  EXPECT_EQ(qv::platform::DsBindW(service, nullptr, nullptr, &handle), qv::platform::kDsErrorNoSuchDomain);
  EXPECT_EQ(handle, nullptr);
}

}  // namespace
}  // namespace Quarvelon::Logs
