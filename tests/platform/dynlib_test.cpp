/*
 * Tests how a library name becomes a file name and an ordered list of places to try, and loading
 * through that list. The agent key lives in a MemoryRegistryStore. Its "Path" value, when it is a
 * terminated string, names the first folder searched, ahead of the executable's folder, the
 * installed library folder and the bare file name. SetUp copies a probe library into a temporary
 * folder, and dladdr reports which copy a symbol came from.
 */
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "interfaces/agent_keys.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/memory_registry_store.h"

namespace qv::platform {
namespace {

constexpr char kProbeName[] = "qvplatform_probe";
using ProbeFn = int (*)();

// dladdr gives the file of the loaded object that holds the symbol; an empty string means it could
// not be resolved.
std::string LoadedFrom(void* symbol) {
  Dl_info info{};
  return dladdr(symbol, &info) != 0 && info.dli_fname != nullptr ? info.dli_fname : "";
}

class DynlibTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A copy of the probe library in a folder of its own, named by "Path".
    std::filesystem::copy_file(QV_PROBE_LIBRARY, folder_ / "libqvplatform_probe.so");
  }
  // An ASSERT in a void helper only ends the helper, so the calling test keeps running after a
  // failure here.
  void SetPath(RegType type, const std::vector<uint8_t>& data) {
    RegistryKey key(store_);
    ASSERT_EQ(key.Create(qv::kAgentKey), kErrorSuccess);
    ASSERT_EQ(key.SetValue(u"Path", type, data), kErrorSuccess);
  }

  // The agent's "Path" folder, as a caller reads it before a load.
  std::string AgentFolder() { return LibraryFolderFromRegistry(store_, qv::kAgentKey, qv::kLibraryFolderValue); }

  MemoryRegistryStore store_;
  qvtest::TempFolder folder_;
};

TEST(LibraryFileNameTest, BareNamesMeanLibXSo) {
  const struct {
    const char* name;
    const char* file;
  } cases[] = {
      {"MessageBroker", "libMessageBroker.so"}, {"KRY64.DLL", "libKRY64.so"},   {"filter.dll", "libfilter.so"},
      {"librlogger.so", "librlogger.so"},       {"libz.so.1", "libz.so.1"},     {"./x", "./x"},
      {"/opt/qv/libX.so", "/opt/qv/libX.so"},
  };
  // As the table shows, a bare name, with or without ".dll" in any case, becomes lib<name>.so.
  // Names that already end in .so, carry a version after .so, or contain a slash pass through
  // unchanged.
  for (const auto& c : cases) EXPECT_EQ(LibraryFileName(c.name), c.file) << c.name;
}

TEST_F(DynlibTest, CandidatesFollowTheAgentPathThenTheExecutableFolder) {
  const std::string exeFolder = ExecutableFolder();
  const std::string exeCandidate = exeFolder + "/libX.so";
  // The installed layout: /usr/sbin/qvagent loads /usr/lib/quarvelon/libX.so.
  const std::string installedCandidate =
      exeFolder.substr(0, exeFolder.rfind('/')) + "/lib/quarvelon/libX.so";
  // With no "Path" value there are three candidates: the executable's folder, the sibling
  // lib/quarvelon folder, and the bare file name left to the loader's own search.
  EXPECT_EQ(LibraryCandidates("X", AgentFolder()),
            (std::vector<std::string>{exeCandidate, installedCandidate, "libX.so"}));

  // The trailing slash is not doubled, so the candidate is "/opt/qv/libX.so", and it goes first.
  SetPath(REG_SZ, StringToRegData(u"/opt/qv/"));
  EXPECT_EQ(LibraryCandidates("X", AgentFolder()),
            (std::vector<std::string>{"/opt/qv/libX.so", exeCandidate, installedCandidate, "libX.so"}));
  // An absolute path is its own and only candidate, whatever "Path" holds.
  EXPECT_EQ(LibraryCandidates("/abs/libX.so", AgentFolder()), (std::vector<std::string>{"/abs/libX.so"}));

  // Only a terminated string value names a folder.
  const struct {
    RegType type;
    std::vector<uint8_t> data;
  } ignored[] = {
      {REG_DWORD, DwordToRegData(1)},
      {REG_SZ, {'/', 0, 'o', 0}},                                  // no terminating zero
      {REG_SZ, StringToRegData(std::u16string(300, u'a'))},        // longer than 259 characters
  };
  // Each ignored value falls back to the three default candidates.
  for (const auto& c : ignored) {
    SetPath(c.type, c.data);
    EXPECT_EQ(LibraryCandidates("X", AgentFolder()).size(), 3u);
  }
}

TEST_F(DynlibTest, BareNameLoadsFromTheAgentPathFolder) {
  // REG_EXPAND_SZ is accepted as a folder value, just like REG_SZ.
  SetPath(REG_EXPAND_SZ, StringToRegData(Utf8ToUtf16(folder_.path())));
  LibraryHandle library = LoadLibraryByName(kProbeName, AgentFolder());
  ASSERT_NE(library, nullptr) << LastLibraryError();
  auto probe = reinterpret_cast<ProbeFn>(GetSymbol(library, "QvProbeValue"));
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 42);
  // The symbol resolves to the copy in the "Path" folder, not to the library in the build tree.
  EXPECT_EQ(LoadedFrom(reinterpret_cast<void*>(probe)), folder_ / "libqvplatform_probe.so");
  EXPECT_TRUE(FreeLibrary(library));
}

// The host loaded one copy; a later load by bare name binds that instance,
// even though the agent's folder holds another copy.
TEST_F(DynlibTest, AlreadyLoadedInstanceIsBound) {
  LibraryHandle host = LoadLibraryByName(QV_PROBE_LIBRARY);
  ASSERT_NE(host, nullptr) << LastLibraryError();
  SetPath(REG_SZ, StringToRegData(Utf8ToUtf16(folder_.path())));
  // The UTF-16 overload takes the same bare name.
  LibraryHandle module = LoadLibraryByName(u"qvplatform_probe", AgentFolder());
  // Equal handles, together with the symbol's file checked below, show that the instance already
  // loaded was bound.
  EXPECT_EQ(module, host);
  EXPECT_EQ(LoadedFrom(GetSymbol(module, "QvProbeValue")), QV_PROBE_LIBRARY);
  // Each successful load is released by its own FreeLibrary.
  EXPECT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(FreeLibrary(host));
}

TEST_F(DynlibTest, FailuresAreReported) {
  EXPECT_EQ(LoadLibraryByName("qv_no_such_library"), nullptr);
  // The error text names libqv_no_such_library.so, so the bare name was mapped to a file name
  // before the load was tried.
  EXPECT_NE(LastLibraryError().find("libqv_no_such_library.so"), std::string::npos) << LastLibraryError();
  // Besides the text, GetLastError gives a numeric code that tells a missing library apart from a
  // missing symbol.
  EXPECT_EQ(GetLastError(), kErrorModNotFound);
  EXPECT_EQ(LoadLibraryByName(""), nullptr);

  LibraryHandle library = LoadLibraryByName(QV_PROBE_LIBRARY);
  ASSERT_NE(library, nullptr);
  EXPECT_EQ(GetSymbol(library, "NoSuchExport"), nullptr);
  EXPECT_EQ(GetLastError(), kErrorProcNotFound);
  EXPECT_FALSE(LastLibraryError().empty());
  EXPECT_TRUE(FreeLibrary(library));
  // Freeing a null handle reports failure.
  EXPECT_FALSE(FreeLibrary(nullptr));
}

}  // namespace
}  // namespace qv::platform
