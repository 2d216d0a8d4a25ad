// One directory service shared by several working threads, each with its own
// processor, against a private slapd: every thread gets the right names.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "interfaces/agent_keys.h"
#include "logs/field_names.h"
#include "logs/line_parser.h"
#include "logs/processors.h"
#include "platform/account_lookup.h"
#include "platform/clock.h"
#include "platform/directory_names_ldap.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/directory/slapd_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recorders.h"

namespace {

namespace Field = Quarvelon::Logs::Field;
using qvtest::SlapdServer;

// Twenty accounts, user0 to user19, each get only a sambaSID in string form, S-1-5-21-4-5-6-1000
// to -1019. The registry values below point the service at that attribute.
TEST(DirectoryThreadsTest, WorkingThreadsShareOneConnection) {
  constexpr int kAccounts = 20;
  std::vector<qvtest::DirectoryAccount> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    accounts.push_back({"user" + std::to_string(i), "", "S-1-5-21-4-5-6-" + std::to_string(1000 + i), ""});
  }
  SlapdServer server;
  ASSERT_TRUE(server.Start(accounts)) << server.error();
  const std::string passwordFile = server.folder() / "reader.pw";
  qvtest::WriteFile(passwordFile, SlapdServer::kReaderPassword);
  // The password file must end up with owner-only permissions, and the assertion stops the test if
  // chmod fails.
  ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);

  qv::platform::MemoryRegistryStore store;
  qv::platform::RegistryKey key(&store);
  ASSERT_EQ(key.Create(qv::kDirectoryKey), 0u);
  using qv::platform::RegValueChange;
  const std::vector<RegValueChange> values = {
      RegValueChange::String(u"Uri", qv::platform::Utf8ToUtf16(server.Uri())),
      RegValueChange::String(u"BaseDn", qv::platform::Utf8ToUtf16(SlapdServer::kSuffix)),
      RegValueChange::String(u"BindDn", qv::platform::Utf8ToUtf16(SlapdServer::kReaderDn)),
      RegValueChange::String(u"PasswordFile", qv::platform::Utf8ToUtf16(passwordFile)),
      RegValueChange::String(u"SidAttribute", u"sambaSID"),
      RegValueChange::Dword(u"TimeoutMs", 10000),
  };
  ASSERT_EQ(key.SetValues(values), 0u);
  qvtest::RecordingDebugOutput diagnostics;
  // One service instance is shared by every thread; only the clock and the processor are made per
  // thread.
  qv::platform::LdapDirectoryNameService service(store, std::u16string(qv::kDirectoryKey), diagnostics);
  const auto machineAccounts = qv::platform::MakeSystemAccountResolver({});

  constexpr int kThreads = 4;
  // Each thread increments only its own slot, and the slots are read after join, so no locking is
  // needed.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      qv::platform::FakeClock clock;
      Quarvelon::Logs::UserProcessor processor(clock, service, *machineAccounts);
      // Each thread walks the accounts from its own starting point, twice.
      for (int n = 0; n < 2 * kAccounts; ++n) {
        // With 20 accounts, thread 3 starts at account 15 and wraps to 0 at n = 5. Over 40 steps,
        // each thread asks for every account exactly twice.
        const int i = (n + t * 5) % kAccounts;
        Quarvelon::Logs::LineParser record;
        record.SetField(Field::kUser, qv::platform::Utf8ToUtf16("S-1-5-21-4-5-6-" + std::to_string(1000 + i)));
        processor.Process(record);
        // A missing field and a name other than the account's DN both count as a miss.
        const char16_t* name = record.GetField(Field::kAdUser);
        if (name == nullptr ||
            qv::platform::Utf16ToUtf8(name) != SlapdServer::AccountDn("user" + std::to_string(i))) {
          ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
  // Besides giving the right names, the shared service must report a single connection after all
  // 160 lookups.
  EXPECT_EQ(service.Connections(), 1u);
}

}  // namespace
