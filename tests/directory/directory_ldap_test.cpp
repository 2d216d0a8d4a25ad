// Directory names over LDAP, against a private slapd on loopback.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/agent_keys.h"
#include "logs/field_names.h"
#include "logs/line_parser.h"
#include "logs/processors.h"
#include "platform/account_lookup.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/directory_names_ldap.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/directory/slapd_server.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"

namespace {

namespace Field = Quarvelon::Logs::Field;
using Quarvelon::Logs::LineParser;
using Quarvelon::Logs::UserProcessor;
using qv::platform::DirectoryHandle;
using qv::platform::DsNameResult;
using qv::platform::FakeClock;
using qv::platform::LdapDirectoryNameService;

// The registry key path of the directory settings, as UTF-16 for the reading functions.
const std::u16string kDirectory(qv::kDirectoryKey);
using qv::platform::MemoryRegistryStore;
using qv::platform::RegistryKey;
using qvtest::DirectoryAccount;
using qvtest::SlapdServer;

// The binary form built by hand: revision 1, count, authority (big-endian),
// sub-authorities little-endian.
std::string SidBytes(uint64_t authority, std::vector<uint32_t> subs) {
  // The braces make this the two bytes {revision 1, count}, not one repeated character. The 48-bit
  // authority follows as six big-endian bytes: 5 gives 00 00 00 00 00 05. Each sub-authority is
  // four little-endian bytes: 1001 gives E9 03 00 00.
  std::string out{1, static_cast<char>(subs.size())};
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<char>(authority >> shift));
  for (uint32_t s : subs) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(s >> shift));
  }
  return out;
}

// A sub-authority whose little-endian bytes are "(", ")", "*", "\".
constexpr uint32_t kMetaRid = 0x5C2A2928;
// Its bytes with "*" and NUL swapped in: an unescaped filter of this SID
// would be a wildcard (or cut short) around the account above.
constexpr uint32_t kMetaLikeRid = 0x002A2928;

// Alice and meta carry only a binary SID, bob a string SID in both string columns, and both twins
// the same string SID in one column, so a look-up by kTwin matches two entries.
const std::string kAlice = "S-1-5-21-1000-2000-3000-1001";
const std::string kBob = "S-1-5-21-1000-2000-3000-1002";
const std::string kMeta = "S-1-5-21-0-" + std::to_string(kMetaRid);
const std::string kMetaLike = "S-1-5-21-0-" + std::to_string(kMetaLikeRid);
const std::string kTwin = "S-1-5-21-1000-2000-3000-1500";

std::vector<DirectoryAccount> Accounts() {
  return {
      {"alice", SidBytes(5, {21, 1000, 2000, 3000, 1001}), "", ""},
      {"bob", "", kBob, kBob},
      {"meta", SidBytes(5, {21, 0, kMetaRid}), "", ""},
      {"twin1", "", kTwin, ""},
      {"twin2", "", kTwin, ""},
  };
}

struct Settings {
  // By default it binds with the reader account, uses a 2000 ms time-out and the default SID
  // attribute, and names no CA file.
  Settings(std::string uri, std::string attribute = "", bool bind = true, uint32_t timeoutMs = 2000,
           std::string caFile = "")
      : uri(std::move(uri)), attribute(std::move(attribute)), bind(bind), timeoutMs(timeoutMs),
        caFile(std::move(caFile)) {}
  std::string uri;
  std::string attribute;
  bool bind;
  uint32_t timeoutMs;
  std::string caFile;
};

// The registry store holding the directory settings, and the password file.
class DirectoryConfig {
 public:
  explicit DirectoryConfig(qvtest::TempFolder& dir) : passwordFile_(dir / "reader.pw") {
    // Written at construction with mode 0600, so settings that bind work without further setup.
    WritePassword(SlapdServer::kReaderPassword, 0600);
  }

  void WritePassword(const std::string& password, mode_t mode) {
    // The file ends in a newline, and chmod runs after the write so each case sees exactly the
    // mode it sets.
    qvtest::WriteFile(passwordFile_, password + "\n");
    chmod(passwordFile_.c_str(), mode);
  }

  // Every value is written or deleted on each call, so nothing from an earlier Set lingers, such
  // as a BindDn after switching to anonymous.
  void Set(const Settings& s) {
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(qv::kDirectoryKey), 0u);
    using qv::platform::RegValueChange;
    const std::vector<RegValueChange> changes = {
        RegValueChange::String(u"Uri", qv::platform::Utf8ToUtf16(s.uri)),
        RegValueChange::String(u"BaseDn", qv::platform::Utf8ToUtf16(SlapdServer::kSuffix)),
        s.bind ? RegValueChange::String(u"BindDn", qv::platform::Utf8ToUtf16(SlapdServer::kReaderDn))
               : RegValueChange::Delete(u"BindDn"),
        s.bind ? RegValueChange::String(u"PasswordFile", qv::platform::Utf8ToUtf16(passwordFile_))
               : RegValueChange::Delete(u"PasswordFile"),
        s.attribute.empty() ? RegValueChange::Delete(u"SidAttribute")
                            : RegValueChange::String(u"SidAttribute", qv::platform::Utf8ToUtf16(s.attribute)),
        RegValueChange::Dword(u"TimeoutMs", s.timeoutMs),
        s.caFile.empty() ? RegValueChange::Delete(u"CaFile")
                         : RegValueChange::String(u"CaFile", qv::platform::Utf8ToUtf16(s.caFile)),
    };
    ASSERT_EQ(key.SetValues(changes), 0u);
  }

  MemoryRegistryStore& store() { return store_; }

 private:
  std::string passwordFile_;
  MemoryRegistryStore store_;
};

// Collects the service's diagnostics (its debugger output).
class CapturedDiagnostics final : public qv::platform::DebugOutput {
 public:
  void Write(std::u16string_view text) override {
    // The mutex lets Write and Text be called from different threads.
    std::lock_guard<std::mutex> lock(mutex_);
    text_ += qv::platform::Utf16ToUtf8(text);
  }
  std::string Text() {
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

// What one bind-and-translate of one SID gave.
struct Lookup {
  uint32_t bind = 0;
  uint32_t crack = 0;
  uint32_t status = 0;
  std::string name;
};

// One full cycle: bind, crack one SID from SID form into a 1779 DN, free the result with the
// service, unbind. After a failed bind it returns at once, leaving crack, status and name empty.
Lookup Translate(qv::platform::DirectoryNameService& service, const std::string& sid) {
  Lookup out;
  DirectoryHandle handle = nullptr;
  out.bind = service.Bind(&handle);
  if (out.bind != 0) return out;
  const std::u16string wide = qv::platform::Utf8ToUtf16(sid);
  const char16_t* names[] = {wide.c_str()};
  DsNameResult* result = nullptr;
  out.crack = service.CrackNames(handle, qv::platform::kDsNameFlagTrustReferral,
                                 qv::platform::kDsSidOrSidHistoryName, qv::platform::kDsFqdn1779Name, 1,
                                 names, &result);
  if (result != nullptr) {
    EXPECT_EQ(result->count, 1u);
    out.status = result->items[0].status;
    out.name = qv::platform::Utf16ToUtf8(result->items[0].name);
    service.FreeNameResult(result);
  }
  // Unbind runs even after a failed crack, so no handle stays open between look-ups.
  EXPECT_EQ(service.Unbind(&handle), 0u);
  return out;
}

// Counts the binds that reach the service.
class CountingService : public qv::platform::DirectoryNameService {
 public:
  explicit CountingService(DirectoryNameService& inner) : inner_(inner) {}
  uint32_t Bind(DirectoryHandle* handle) override {
    ++binds;
    return inner_.Bind(handle);
  }
  uint32_t CrackNames(DirectoryHandle handle, uint32_t flags, uint32_t offered, uint32_t desired,
                      uint32_t count, const char16_t* const* names, DsNameResult** result) override {
    return inner_.CrackNames(handle, flags, offered, desired, count, names, result);
  }
  void FreeNameResult(DsNameResult* result) override { inner_.FreeNameResult(result); }
  uint32_t Unbind(DirectoryHandle* handle) override { return inner_.Unbind(handle); }

  int binds = 0;

 private:
  DirectoryNameService& inner_;
};

// Runs the processor on a record holding only the user SID. Process must succeed even when no name
// is found, and "<absent>" stands for a missing AD user field.
std::string AdUser(UserProcessor& processor, const std::string& sid) {
  LineParser record;
  record.SetField(Field::kUser, qv::platform::Utf8ToUtf16(sid));
  EXPECT_TRUE(processor.Process(record));
  const char16_t* value = record.GetField(Field::kAdUser);
  return value == nullptr ? "<absent>" : qv::platform::Utf16ToUtf8(value);
}

// ---------------------------------------------------------------- without a server

TEST(DirectorySidFormsTest, BinaryAndCanonicalForms) {
  // "s-1-0x5-025-0X3E8" shows a lower-case prefix, a hex authority, octal 025 = 21 and hex 0X3E8 =
  // 1000, printed back in decimal. An authority of 2^32 or more prints in hex. 15 sub-authorities
  // are the most, and 2^32 or any trailing text is refused.
  struct Case {
    const char16_t* text;
    bool valid;
    std::string binary;
    const char* canonical;
  } cases[] = {
      {u"S-1-5-21-1000-2000-3000-1001", true, SidBytes(5, {21, 1000, 2000, 3000, 1001}),
       "S-1-5-21-1000-2000-3000-1001"},
      {u"s-1-0x5-025-0X3E8", true, SidBytes(5, {21, 1000}), "S-1-5-21-1000"},  // octal, hex
      {u"S-1-5", true, SidBytes(5, {}), "S-1-5"},
      {u"S-1-0x123456789ABC-4294967295", true, SidBytes(0x123456789ABCull, {4294967295u}),
       "S-1-0x123456789ABC-4294967295"},
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", true,
       SidBytes(5, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}), nullptr},
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", false, "", nullptr},  // 16 sub-authorities
      {u"S-2-5-21", false, "", nullptr},
      {u"S-1-0-21", false, "", nullptr},             // authority 0
      {u"S-1-0x1000000000000-1", false, "", nullptr},  // authority past 48 bits
      {u"S-1-5-4294967296", false, "", nullptr},
      {u"S-1-5-", false, "", nullptr},
      {u"S-1-5-21)(objectClass=*", false, "", nullptr},
      {u"bob", false, "", nullptr},
      {u"", false, "", nullptr},
  };
  for (const auto& c : cases) {
    const std::string label = qv::platform::Utf16ToUtf8(c.text);
    std::string binary;
    ASSERT_EQ(qv::platform::SidTextToBinary(c.text, &binary), c.valid) << label;
    if (!c.valid) continue;
    EXPECT_EQ(binary, c.binary) << label;
    if (c.canonical != nullptr) {
      EXPECT_EQ(qv::platform::SidBinaryToText(binary), c.canonical) << label;
    }
  }
}

TEST(DirectorySidFormsTest, FilterValuesAreEscaped) {
  using qv::platform::EscapeFilterValue;
  // Without the binary flag only '(', ')', '*', '\\' and NUL become \hh (lower-case hex), and
  // other bytes pass through. With it every byte is escaped: 'A' becomes \41.
  EXPECT_EQ(EscapeFilterValue(std::string("a(b)*c\\d\0e", 10), false), "a\\28b\\29\\2ac\\5cd\\00e");
  EXPECT_EQ(EscapeFilterValue("S-1-5-21", false), "S-1-5-21");
  EXPECT_EQ(EscapeFilterValue(std::string("A\0\xff(", 4), true), "\\41\\00\\ff\\28");
}

TEST(DirectorySettingsTest, ReadsDefaultsAndRefusesUnusableValues) {
  using qv::platform::RegValueChange;
  struct Case {
    const char* what;
    std::vector<RegValueChange> values;
    bool ok;
    size_t uris;
  } cases[] = {
      {"no Uri: not configured", {RegValueChange::String(u"BaseDn", u"dc=x")}, true, 0},
      {"blank Uri: not configured", {RegValueChange::String(u"Uri", u"  ")}, true, 0},
      {"two URIs", {RegValueChange::String(u"Uri", u"ldaps://a.example ldap://b.example:3389")}, true, 2},
      {"not LDAP", {RegValueChange::String(u"Uri", u"http://a.example")}, false, 0},
      {"attribute that is a filter",
       {RegValueChange::String(u"Uri", u"ldap://a"), RegValueChange::String(u"SidAttribute", u"cn=*)(x")},
       false, 0},
      {"BindDn alone",
       {RegValueChange::String(u"Uri", u"ldap://a"), RegValueChange::String(u"BindDn", u"cn=r")}, false, 0},
      {"zero time-out", {RegValueChange::String(u"Uri", u"ldap://a"), RegValueChange::Dword(u"TimeoutMs", 0)},
       false, 0},
      {"time-out as text",
       {RegValueChange::String(u"Uri", u"ldap://a"), RegValueChange::String(u"TimeoutMs", u"100")}, false, 0},
  };
  for (const auto& c : cases) {
    MemoryRegistryStore store;
    RegistryKey key(&store);
    ASSERT_EQ(key.Create(qv::kDirectoryKey), 0u);
    ASSERT_EQ(key.SetValues(c.values), 0u);
    qv::platform::DirectorySettings settings;
    std::string error;
    EXPECT_EQ(qv::platform::ReadDirectorySettings(store, kDirectory, &settings, &error), c.ok) << c.what;
    // Also checked on failure, where no URI may be kept.
    EXPECT_EQ(settings.uris.size(), c.uris) << c.what;
    if (c.ok && c.uris != 0) {
      EXPECT_EQ(settings.sidAttribute, "objectSid");
      EXPECT_EQ(settings.timeoutMs, 2000u);
    }
    if (!c.ok) {
      EXPECT_FALSE(error.empty()) << c.what;
    }
  }

  // No key at all: not configured, and a bind answers as outside any domain.
  MemoryRegistryStore empty;
  CapturedDiagnostics diagnostics;
  LdapDirectoryNameService service(empty, kDirectory, diagnostics);
  EXPECT_EQ(Translate(service, kAlice).bind, qv::platform::kDsErrorNoSuchDomain);
  EXPECT_EQ(diagnostics.Text(), "");
}

// ---------------------------------------------------------------- against slapd

class DirectoryLdapTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.Start(Accounts())) << server.error(); }

  SlapdServer server;
  // Members are built in declaration order: config needs the started server's folder, and service
  // needs config and diagnostics.
  DirectoryConfig config{server.folder()};
  CapturedDiagnostics diagnostics;
  LdapDirectoryNameService service{config.store(), kDirectory, diagnostics};
  // Names of this machine's accounts (the processors also fill "ntuser").
  std::unique_ptr<qv::platform::AccountResolver> accounts = qv::platform::MakeSystemAccountResolver({});
};

TEST_F(DirectoryLdapTest, FindsAccountsByBinaryAndStringSid) {
  constexpr uint32_t kFound = qv::platform::kDsNameNoError;
  constexpr uint32_t kNotFound = qv::platform::kDsNameErrorNotFound;
  struct Case {
    const char* attribute;  // "": the default (objectSid)
    std::string sid;
    uint32_t status;
    std::string dn;
  } cases[] = {
      {"", kAlice, kFound, SlapdServer::AccountDn("alice")},
      {"", kBob, kNotFound, ""},  // bob has no objectSid
      {"", kMeta, kFound, SlapdServer::AccountDn("meta")},
      {"", kMetaLike, kNotFound, ""},
      {"", "S-1-5-21-1000-2000-3000", kNotFound, ""},  // a prefix of alice's
      {"", "not a sid*", kNotFound, ""},
      {"sambaSID", kBob, kFound, SlapdServer::AccountDn("bob")},
      {"sambaSID", "s-1-5-0x15-01750-2000-3000-1002", kFound, SlapdServer::AccountDn("bob")},  // same SID
      {"sambaSID", kAlice, kNotFound, ""},
      {"sambaSID", kTwin, qv::platform::kDsNameErrorNotUnique, ""},
      {"ipaNTSecurityIdentifier", kBob, kFound, SlapdServer::AccountDn("bob")},
  };
  // Each case runs once bound and once anonymous.
  for (bool bind : {true, false}) {
    for (const auto& c : cases) {
      config.Set({server.Uri(), c.attribute, bind});
      const Lookup got = Translate(service, c.sid);
      const std::string label = std::string(c.attribute) + " " + c.sid + (bind ? " bound" : " anonymous");
      ASSERT_EQ(got.bind, 0u) << label;
      EXPECT_EQ(got.crack, 0u) << label;
      EXPECT_EQ(got.status, c.status) << label;
      EXPECT_EQ(got.name, c.dn) << label;
    }
  }
  // One connection per change of the settings, kept across the look-ups.
  EXPECT_EQ(service.Connections(), 6u);
}

TEST_F(DirectoryLdapTest, RefusedPasswordsAreNeverLogged) {
  config.Set({server.Uri(), "", true});
  // Only the bind with the correct password in a file readable by its owner alone succeeds; a file
  // open to group or others is refused as a logon failure.
  struct Case {
    const char* what;
    std::string password;
    mode_t mode;
    uint32_t bind;
  } cases[] = {
      {"wrong password", "not-the-Pw-17", 0600, qv::platform::kDsErrorLogonFailure},
      {"file open to others", SlapdServer::kReaderPassword, 0604, qv::platform::kDsErrorLogonFailure},
      {"file open to the group", SlapdServer::kReaderPassword, 0640, qv::platform::kDsErrorLogonFailure},
      {"empty password", "", 0600, qv::platform::kDsErrorLogonFailure},
      {"right password", SlapdServer::kReaderPassword, 0400, 0},
  };
  for (const auto& c : cases) {
    config.WritePassword(c.password, c.mode);
    EXPECT_EQ(Translate(service, kAlice).bind, c.bind) << c.what;
  }
  // The settings never change here, only the password file, so all five binds share one
  // connection.
  EXPECT_EQ(service.Connections(), 1u);
  const std::string logged = diagnostics.Text();
  EXPECT_NE(logged.find("open to group or others"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("not-the-Pw-17"), std::string::npos) << logged;
  EXPECT_EQ(logged.find(SlapdServer::kReaderPassword), std::string::npos) << logged;
}

TEST_F(DirectoryLdapTest, ServerDownHoldsBackBindsFor300Seconds) {
  config.Set({server.Uri(), "", true});
  server.Stop();
  FakeClock clock;
  CountingService counting(service);
  UserProcessor processor(clock, counting, *accounts);

  // The stopped server makes the first look-up bind once, fail, and record the fake clock's time
  // as the last failed bind.
  EXPECT_EQ(AdUser(processor, kAlice), "<absent>");
  EXPECT_EQ(counting.binds, 1);
  const uint64_t failedAt = clock.NowFileTime();
  EXPECT_EQ(processor.GetLastFailedBind(), failedAt);

  // A directory is back (elsewhere): nothing asks it until 300 s have passed.
  SlapdServer second;
  ASSERT_TRUE(second.Start(Accounts())) << second.error();
  config.Set({second.Uri(), "", true});
  // At exactly kBindRetryInterval after the failure no bind is attempted; one tick later it is, so
  // the wait must strictly exceed the interval.
  clock.SetFileTime(failedAt + UserProcessor::kBindRetryInterval);
  EXPECT_EQ(AdUser(processor, kAlice), "<absent>");
  EXPECT_EQ(counting.binds, 1);
  clock.SetFileTime(failedAt + UserProcessor::kBindRetryInterval + 1);
  EXPECT_EQ(AdUser(processor, kAlice), SlapdServer::AccountDn("alice"));
  EXPECT_EQ(counting.binds, 2);
  // Found names are cached, unknown SIDs remembered: no further round trips.
  EXPECT_EQ(AdUser(processor, kBob), "<absent>");
  EXPECT_EQ(AdUser(processor, kAlice), SlapdServer::AccountDn("alice"));
  EXPECT_EQ(AdUser(processor, kBob), "<absent>");
  EXPECT_EQ(counting.binds, 3);
}

TEST_F(DirectoryLdapTest, ServerThatStopsAnsweringCostsOneTimeOutPerWindow) {
  constexpr uint32_t kTimeoutMs = 300;
  config.Set({server.Uri(), "", true, kTimeoutMs});
  FakeClock clock;
  CountingService counting(service);
  UserProcessor processor(clock, counting, *accounts);
  EXPECT_EQ(AdUser(processor, kAlice), SlapdServer::AccountDn("alice"));

  server.Freeze();
  const auto started = std::chrono::steady_clock::now();
  // The search on the already open connection times out, and that counts as a failed bind at the
  // current time.
  EXPECT_EQ(AdUser(processor, kMeta), "<absent>");  // the open connection's search times out
  EXPECT_EQ(processor.GetLastFailedBind(), clock.NowFileTime());
  clock.AdvanceMs(1000);
  // Inside the hold-back window the processor returns at once, so the bind count stays 2.
  EXPECT_EQ(AdUser(processor, kMeta), "<absent>");  // held back: no wait at all
  EXPECT_EQ(counting.binds, 2);

  // A new connection to the frozen server: accepted by the kernel, the bind
  // never answered.
  EXPECT_EQ(Translate(service, kMeta).bind, qv::platform::kDsErrorTimeout);
  const auto waited = std::chrono::steady_clock::now() - started;
  // Two bounded waits, not a hang (the bound is generous for a loaded machine).
  EXPECT_LT(waited, std::chrono::milliseconds(20 * kTimeoutMs));

  server.Thaw();
  // Moves the fake clock 301 s on, past the hold-back window, so the thawed server is asked again.
  clock.AdvanceMs(301 * 1000);
  EXPECT_EQ(AdUser(processor, kMeta), SlapdServer::AccountDn("meta"));
}

TEST_F(DirectoryLdapTest, TriesTheNextUriWhenOneIsDownOrSilent) {
  SlapdServer silent;
  ASSERT_TRUE(silent.Start(Accounts())) << silent.error();
  silent.Freeze();
  // Nothing listens on a free port, so that connection is refused. The frozen server accepts but
  // never answers, so it costs the 1000 ms time-out. Either way the second URI must answer.
  const std::string down = "ldap://127.0.0.1:" + std::to_string(qvtest::FreeLoopbackPort());
  for (const std::string& first : {down, silent.Uri()}) {
    config.Set(Settings(first + " " + server.Uri(), "", true, 1000));
    const Lookup got = Translate(service, kAlice);
    EXPECT_EQ(got.bind, 0u) << first;
    EXPECT_EQ(got.name, SlapdServer::AccountDn("alice")) << first;
  }
}

TEST_F(DirectoryLdapTest, ReconnectsWhenTheServerDroppedTheConnection) {
  config.Set({server.Uri(), "", true});
  EXPECT_EQ(Translate(service, kAlice).name, SlapdServer::AccountDn("alice"));

  // Same address, new server process: the kept connection is dead.
  const std::string uri = server.Uri();
  const int port = std::stoi(uri.substr(uri.rfind(':') + 1));
  server.Stop();
  SlapdServer restarted(SlapdServer::Options{false, port});
  ASSERT_TRUE(restarted.Start(Accounts())) << restarted.error();

  // The first request on the dead connection fails inside the service; the caller sees success
  // with a second connection.
  const Lookup got = Translate(service, kMeta);
  EXPECT_EQ(got.crack, 0u);
  EXPECT_EQ(got.name, SlapdServer::AccountDn("meta"));
  EXPECT_EQ(service.Connections(), 2u);
}

TEST(DirectoryTlsTest, PasswordsGoOnlyOverVerifiedTls) {
  SlapdServer plain;
  ASSERT_TRUE(plain.Start(Accounts())) << plain.error();
  SlapdServer tls(SlapdServer::Options{true, 0});
  ASSERT_TRUE(tls.Start(Accounts())) << tls.error();

  struct Case {
    const char* what;
    Settings settings;
    uint32_t bind;
  } cases[] = {
      {"no StartTLS on offer: no password sent", Settings(plain.Uri()), qv::platform::kDsErrorServerUnavailable},
      {"anonymous needs no TLS", Settings(plain.Uri(), "", false), 0},
      {"StartTLS, certificate trusted", Settings(tls.Uri(), "", true, 2000, tls.CaFile()), 0},
      {"ldaps, certificate trusted", Settings(tls.TlsUri(), "", true, 2000, tls.CaFile()), 0},
      {"ldaps, certificate not trusted", Settings(tls.TlsUri()), qv::platform::kDsErrorServerUnavailable},
      {"ldaps, CaFile missing", Settings(tls.TlsUri(), "", true, 2000, tls.CaFile() + ".gone"),
       qv::platform::kDsErrorServerUnavailable},
      {"StartTLS, certificate not trusted", Settings(tls.Uri()), qv::platform::kDsErrorServerUnavailable},
  };
  for (const auto& c : cases) {
    // Each case gets fresh settings and a fresh service, so no connection or TLS state carries
    // over between cases.
    DirectoryConfig config(plain.folder());
    config.Set(c.settings);
    CapturedDiagnostics diagnostics;
    // As if the server were remote: no plain bind even to loopback.
    LdapDirectoryNameService service(config.store(), kDirectory, diagnostics,
                                     LdapDirectoryNameService::LoopbackBind::kRequireTls);
    const Lookup got = Translate(service, kAlice);
    EXPECT_EQ(got.bind, c.bind) << c.what;
    if (c.bind == 0) {
      EXPECT_EQ(got.name, SlapdServer::AccountDn("alice")) << c.what;
    }
  }
}

}  // namespace
