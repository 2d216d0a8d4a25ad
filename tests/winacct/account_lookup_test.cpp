// Account look-up by SID: the sources of names on this machine and the
// buffer protocol of LookupAccountSidW.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>

#include <map>

#include "interfaces/agent_keys.h"
#include "platform/account_lookup.h"
#include "platform/registry.h"
#include "tests/support/fake_accounts.h"
#include "tests/support/memory_registry_store.h"
#include "winacct/sid.h"

namespace qv::platform {
namespace {

// Keeps only the low byte of each code unit; the localised table entry is therefore compared in
// UTF-16 below.
std::string Narrow(std::u16string_view text) { return std::string(text.begin(), text.end()); }

// One string for either outcome: "domain\name use" on success, "error <code>" on failure.
std::string Resolved(AccountResolver& resolver, std::u16string_view sid) {
  AccountInfo account;
  const uint32_t rc = resolver.Resolve(sid, account);
  if (rc != kErrorSuccess) return std::string("error ").append(std::to_string(rc));
  return Narrow(account.domain).append("\\").append(Narrow(account.name)).append(" ").append(
      std::to_string(account.use));
}

TEST(AccountLookupTest, ResolvesTableWellKnownAndUnixAccounts) {
  const std::map<std::u16string, std::u16string> table = {
      {u"S-1-5-21-7-8-9-500", u"CORP\\admin"},
      {u"S-1-5-21-7-8-9-501", u"guest"},
      {u"S-1-5-19", u"NT-AUTORITÄT\\LOKALER DIENST"},  // the table wins over built-in names
  };
  // Hands the resolver the table's "DOMAIN\name" text, or nullopt for a SID it lacks.
  auto resolver = MakeSystemAccountResolver([&](std::u16string_view sid) -> std::optional<std::u16string> {
    auto it = table.find(std::u16string(sid));
    if (it == table.end()) return std::nullopt;
    return it->second;
  });
  // Expected Unix names come from the passwd and group databases, falling back to root when id 0
  // has no entry.
  const std::string root = getpwuid(0) ? getpwuid(0)->pw_name : "root";
  const std::string rootGroup = getgrgid(0) ? getgrgid(0)->gr_name : "root";
  // use follows the Windows SID_NAME_USE values: 1 user, 2 group, 4 alias, 5 well-known group. A
  // table value without a backslash gets an empty domain, as guest shows. S-1-22-1 maps uids and
  // S-1-22-2 gids. An id with no entry, one past 32 bits, an extra sub-authority, the kind 3 or an
  // absent table SID each give 1332.
  struct Case {
    std::u16string sid;
    std::string expected;
  } cases[] = {
      {u"S-1-5-18", "NT AUTHORITY\\SYSTEM 5"},
      {u"S-1-5-32-544", "BUILTIN\\Administrators 4"},
      {u"S-1-1-0", "\\Everyone 5"},
      {u"S-1-5-21-7-8-9-500", "CORP\\admin 1"},
      {u"S-1-5-21-7-8-9-501", "\\guest 1"},
      {u"S-1-22-1-0", "Unix User\\" + root + " 1"},
      {u"S-1-22-2-0", "Unix Group\\" + rootGroup + " 2"},
      {u"S-1-22-1-3999999999", "error 1332"},
      {u"S-1-22-1-4294967296", "error 1332"},
      {u"S-1-22-1-0-1", "error 1332"},
      {u"S-1-22-3-0", "error 1332"},
      {u"S-1-5-21-7-8-9-502", "error 1332"},
  };
  for (const auto& c : cases) EXPECT_EQ(Resolved(*resolver, c.sid), c.expected) << Narrow(c.sid);
  AccountInfo localized;
  // The table text is split at the backslash into domain and name.
  ASSERT_EQ(resolver->Resolve(u"S-1-5-19", localized), kErrorSuccess);
  EXPECT_EQ(localized.name, u"LOKALER DIENST");
  EXPECT_EQ(localized.domain, u"NT-AUTORITÄT");
}

class LookupAccountSidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resolver_.fallback = AccountInfo{u"alice", u"CORP", SidTypeUser};  // every SID
    // alice takes 6 characters with its terminator and CORP 5, which fixes the counts in the cases
    // below.
    s_.ConvertFromStringSid(u"S-1-5-21-1-2-3-1001");
  }

  qvtest::FakeAccounts resolver_;
  winacct::sid s_;
};

TEST_F(LookupAccountSidTest, ReportsNeededSizesWhenBuffersAreSmall) {
  // On success the counts become lengths, 5 and 4. When either buffer is short, both counts get
  // the needed sizes and nothing is written. Null buffers make a size query whatever counts are
  // passed.
  struct Case {
    uint32_t nameChars;
    uint32_t domainChars;
    bool nullBuffers;
    uint32_t rc;
    uint32_t nameAfter;    // needed size with terminator, or length without it
    uint32_t domainAfter;
  } cases[] = {
      {6, 5, false, kErrorSuccess, 5, 4},
      {5, 5, false, kErrorInsufficientBuffer, 6, 5},     // no room for the name's terminator
      {6, 4, false, kErrorInsufficientBuffer, 6, 5},
      {0, 0, true, kErrorInsufficientBuffer, 6, 5},      // the size query
      {100, 100, true, kErrorInsufficientBuffer, 6, 5},
  };
  for (const auto& c : cases) {
    // Only the first element is '?' and the rest are zero; the untouched check reads just name[0].
    char16_t name[16] = {u'?'};
    char16_t domain[16] = {u'?'};
    uint32_t nameChars = c.nameChars, domainChars = c.domainChars;
    SidNameUse use = SidTypeUnknown;
    const uint32_t rc = LookupAccountSidW(resolver_, nullptr, s_.MakePSID(), c.nullBuffers ? nullptr : name, &nameChars,
                                          c.nullBuffers ? nullptr : domain, &domainChars, &use);
    EXPECT_EQ(rc, c.rc) << c.nameChars << "/" << c.domainChars;
    EXPECT_EQ(nameChars, c.nameAfter);
    EXPECT_EQ(domainChars, c.domainAfter);
    if (rc == kErrorSuccess) {
      EXPECT_EQ(std::u16string(name), u"alice");
      EXPECT_EQ(std::u16string(domain), u"CORP");
      EXPECT_EQ(use, SidTypeUser);
    } else {
      EXPECT_EQ(name[0], u'?');  // untouched
    }
  }
}

TEST_F(LookupAccountSidTest, RefusesBadArguments) {
  char16_t name[16], domain[16];
  uint32_t nameChars = 16, domainChars = 16;
  SidNameUse use;
  const uint8_t badRevision[8] = {2, 0, 0, 0, 0, 0, 0, 5};
  // A null SID, a null name count and a null use pointer are each refused before any lookup.
  EXPECT_EQ(LookupAccountSidW(resolver_, nullptr, nullptr, name, &nameChars, domain, &domainChars, &use),
            kErrorInvalidParameter);
  EXPECT_EQ(LookupAccountSidW(resolver_, nullptr, s_.MakePSID(), name, nullptr, domain, &domainChars, &use),
            kErrorInvalidParameter);
  EXPECT_EQ(LookupAccountSidW(resolver_, nullptr, s_.MakePSID(), name, &nameChars, domain, &domainChars, nullptr),
            kErrorInvalidParameter);
  EXPECT_EQ(LookupAccountSidW(resolver_, nullptr, badRevision, name, &nameChars, domain, &domainChars, &use),
            kErrorInvalidSid);
  // A named system is refused as unreachable, while an empty name is accepted like nullptr.
  EXPECT_EQ(LookupAccountSidW(resolver_, u"dc01", s_.MakePSID(), name, &nameChars, domain, &domainChars, &use),
            kRpcServerUnavailable);
  EXPECT_EQ(LookupAccountSidW(resolver_, u"", s_.MakePSID(), name, &nameChars, domain, &domainChars, &use), kErrorSuccess);
}

// Through the system resolver: uid 0 by its Unix SID, and a table name long
// enough to need the second call.
TEST(SystemLookupTest, ResolvesUidZeroAndLongTableNames) {
  const std::u16string longName(400, u'L');
  auto resolver = MakeSystemAccountResolver([&](std::u16string_view sid) -> std::optional<std::u16string> {
    if (sid == u"S-1-5-21-5-5-5-1000") return u"LONGDOMAIN\\" + longName;
    return std::nullopt;
  });
  const std::string root = getpwuid(0) ? getpwuid(0)->pw_name : "root";

  winacct::sid s;
  std::u16string name, domain;
  SidNameUse use = SidTypeUnknown;
  s.ConvertFromStringSid(u"S-1-22-1-0");
  // No system name: a local lookup of uid 0 through its Unix SID.
  s.LookupSid(*resolver, nullptr, name, domain, use);
  EXPECT_EQ(Narrow(domain) + "\\" + Narrow(name), "Unix User\\" + root);
  EXPECT_EQ(use, SidTypeUser);

  // The same sid is reused; the conversion replaces its value.
  s.ConvertFromStringSid(u"S-1-5-21-5-5-5-1000");
  s.LookupSid(*resolver, nullptr, name, domain, use);
  EXPECT_EQ(name, longName);
  EXPECT_EQ(domain, u"LONGDOMAIN");
}

// The system resolver over the accounts table of a registry store.
TEST(SystemLookupTest, ReadsTheAccountsTableOfTheRegistry) {
  MemoryRegistryStore store;
  {
    RegistryKey key(&store);
    ASSERT_EQ(key.Create(qv::kAccountsKey), 0u);
    ASSERT_EQ(key.SetString(u"S-1-5-21-1-2-3-1001", u"CORP\\carol"), 0u);
    ASSERT_EQ(key.SetString(u"S-1-5-21-1-2-3-1002", u""), 0u);  // empty data: no entry
  }
  // The registry key opened above has gone out of scope by now; the resolver reads kAccountsKey
  // from the store itself.
  auto resolver = MakeSystemAccountResolver(RegistryAccountTable(store, std::u16string(qv::kAccountsKey)));
  struct Case {
    std::u16string sid;
    std::string expected;
  } cases[] = {
      {u"S-1-5-21-1-2-3-1001", "CORP\\carol"},
      {u"s-1-5-21-1-2-3-0x3E9", "CORP\\carol"},  // same SID, other spelling
      {u"S-1-5-21-1-2-3-1002", "error"},
      {u"S-1-5-18", "NT AUTHORITY\\SYSTEM"},
  };
  for (const auto& c : cases) {
    winacct::sid s;
    s.ConvertFromStringSid(c.sid.c_str());
    std::u16string name, domain;
    SidNameUse use;
    std::string got;
    // A failed LookupSid throws a heap-allocated winacct::ex, which the handler must release with
    // Delete.
    try {
      s.LookupSid(*resolver, nullptr, name, domain, use);
      got = Narrow(domain).append("\\").append(Narrow(name));
    } catch (winacct::ex* e) {
      e->Delete();
      got = "error";
    }
    EXPECT_EQ(got, c.expected) << Narrow(c.sid);
  }
}

}  // namespace
}  // namespace qv::platform
