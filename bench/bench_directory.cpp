// Cold directory look-ups against a private slapd on loopback: one bind
// (the connection is kept) and one search per iteration, a different SID
// each time, as a processor with an empty cache meets new accounts.
//   BM_DirectoryLookup/0  binary objectSid, found
//   BM_DirectoryLookup/1  string sambaSID, found
//   BM_DirectoryLookup/2  binary objectSid, not in the directory
// The warm-cache cost per record is BM_UserProcessor in bench_processors.
#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/directory_names_ldap.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/directory/slapd_server.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recorders.h"

namespace {

// Accounts loaded into slapd and SIDs cycled through in the timed loop.
constexpr int kAccounts = 1000;

// The binary form of the SID SidText gives: revision, sub-authority count, six-byte authority,
// then each sub-authority as four little-endian bytes.
std::string SidBytes(uint32_t rid) {
  std::string out{1, 5, 0, 0, 0, 0, 0, 5};
  for (uint32_t s : {21u, 11u, 22u, 33u, rid}) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(s >> shift));
  }
  return out;
}

std::string SidText(uint32_t rid) { return "S-1-5-21-11-22-33-" + std::to_string(rid); }

void BM_DirectoryLookup(benchmark::State& state) {
  const int mode = static_cast<int>(state.range(0));
  std::vector<qvtest::DirectoryAccount> accounts;
  for (int i = 0; i < kAccounts; ++i) {
    // Each account carries both SID forms, so either SidAttribute setting can find it.
    accounts.push_back({"user" + std::to_string(i), SidBytes(1000 + i), SidText(1000 + i), ""});
  }
  qvtest::SlapdServer server;
  if (!server.Start(accounts)) {
    state.SkipWithError(server.error().c_str());
    return;
  }
  // The reader password goes to a file readable only by its owner, named by PasswordFile below.
  const std::string passwordFile = server.folder() / "reader.pw";
  qvtest::WriteFile(passwordFile, qvtest::SlapdServer::kReaderPassword);
  chmod(passwordFile.c_str(), 0600);
  qv::platform::MemoryRegistryStore store;
  qv::platform::RegistryKey key(&store);
  key.Create(qv::kDirectoryKey);
  using qv::platform::RegValueChange;
  const std::vector<RegValueChange> values = {
      RegValueChange::String(u"Uri", qv::platform::Utf8ToUtf16(server.Uri())),
      RegValueChange::String(u"BaseDn", qv::platform::Utf8ToUtf16(qvtest::SlapdServer::kSuffix)),
      RegValueChange::String(u"BindDn", qv::platform::Utf8ToUtf16(qvtest::SlapdServer::kReaderDn)),
      RegValueChange::String(u"PasswordFile", qv::platform::Utf8ToUtf16(passwordFile)),
      RegValueChange::String(u"SidAttribute", mode == 1 ? u"sambaSID" : u"objectSid"),
  };
  key.SetValues(values);
  qvtest::RecordingDebugOutput debug;
  qv::platform::LdapDirectoryNameService service(store, std::u16string(qv::kDirectoryKey), debug);

  std::vector<std::u16string> sids;
  for (int i = 0; i < kAccounts; ++i) {
    // Mode 2 asks for RIDs 5000..5999 while only 1000..1999 are loaded, so every search misses.
    sids.push_back(qv::platform::Utf8ToUtf16(SidText(mode == 2 ? 5000 + i : 1000 + i)));
  }
  size_t i = 0;
  int64_t found = 0;
  for (auto _ : state) {
    qv::platform::DirectoryHandle handle = nullptr;
    // Bind and Unbind run inside the timed loop, once per look-up.
    if (service.Bind(&handle) != 0) {
      state.SkipWithError("bind failed");
      break;
    }
    // i wraps over the 1000 SIDs, so a run longer than 1000 iterations repeats them in order.
    const char16_t* names[] = {sids[i++ % sids.size()].c_str()};
    qv::platform::DsNameResult* result = nullptr;
    // A look-up counts as found only when the call returns 0 and the single item's status is no
    // error.
    if (service.CrackNames(handle, qv::platform::kDsNameFlagTrustReferral, qv::platform::kDsSidOrSidHistoryName,
                           qv::platform::kDsFqdn1779Name, 1, names, &result) == 0 &&
        result->items[0].status == qv::platform::kDsNameNoError) {
      ++found;
    }
    // The result and handle are released every iteration, found or not.
    service.FreeNameResult(result);
    service.Unbind(&handle);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["found"] = static_cast<double>(found);
}
// Wall time is measured because the search work runs in slapd, not on this thread's CPU.
BENCHMARK(BM_DirectoryLookup)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

}  // namespace
