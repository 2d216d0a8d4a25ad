/*
 * Tests AgentConfig against an in-memory registry store wrapped so that each Update call is
 * counted, with QV_ROOT pointed at a temporary folder so that expected paths are built from that
 * folder. The fixture seeds values under the agent key or the configuration key and writes the XML
 * configuration file into the default persist folder. It reads published values back as UTF-8
 * text. The tests cover folder naming and permissions, log folder parsing and its error reasons,
 * strict reading of string and DWORD values, and publishing the file's server and proxy settings
 * in a single store update.
 */
#include "module/agent_config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using qv::platform::RegAccess;
using qv::platform::RegistryKey;
using qv::platform::RegType;
using qv::platform::Utf16ToUtf8;
using qv::platform::Utf8ToUtf16;

// Counts the rewrites of the store.
class CountingStore : public qv::platform::RegistryStore {
 public:
  // Reads pass straight through uncounted, so helpers that only query the store leave the update
  // count unchanged.
  uint32_t Read(std::shared_ptr<const qv::platform::RegistryHive>* hive, std::string* message) override {
    return inner.Read(hive, message);
  }
  uint32_t Update(const std::function<uint32_t(qv::platform::RegistryHive&)>& edit,
                  std::string* message) override {
    // The count rises before forwarding, so an update is counted even when the inner store rejects
    // it.
    ++updates;
    return inner.Update(edit, message);
  }
  bool IsWritable() const override { return inner.IsWritable(); }

  // Public so tests can call SetDamaged on it directly and read the hive without going through
  // AgentConfig.
  qv::platform::MemoryRegistryStore inner;
  // Tests reset this just before constructing AgentConfig, because the seeding helpers also go
  // through Update and would inflate the count.
  int updates = 0;
};

class AgentConfigTest : public ::testing::Test {
 protected:
  // The overwrite flag 1 replaces any inherited QV_ROOT; every expected folder below begins with
  // root_, so the config must resolve its folders from this variable.
  void SetUp() override { setenv("QV_ROOT", root_.c_str(), 1); }
  void TearDown() override { unsetenv("QV_ROOT"); }

  // The key is created if absent; an ASSERT failure inside this void helper ends only the helper,
  // and the calling test keeps running.
  void SetAgentString(const std::u16string& name, const std::u16string& text,
                      RegType type = qv::platform::REG_SZ) {
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(AgentConfig::kAgentKey), 0u);
    ASSERT_EQ(key.SetString(name, text, type), 0u);
  }
  // Bytes are stored exactly as given, which lets tests plant strings with no terminator or an odd
  // length.
  void SetAgentRaw(const std::u16string& name, RegType type, std::vector<uint8_t> data) {
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(AgentConfig::kAgentKey), 0u);
    ASSERT_EQ(key.SetValue(name, type, data), 0u);
  }
  // Publishing happens only when this key already exists, as the test for the missing key shows.
  void CreateConfigKey() {
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(AgentConfig::kConfigKey), 0u);
  }
  void SetPublished(const std::u16string& name, const std::u16string& text) {
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(AgentConfig::kConfigKey), 0u);
    ASSERT_EQ(key.SetString(name, text), 0u);
  }
  // The published text of a configuration key value; nullopt when absent.
  std::optional<std::string> Published(const std::u16string& name) {
    RegistryKey key(&store_);
    if (key.Open(AgentConfig::kConfigKey, RegAccess::kRead) != 0) return std::nullopt;
    RegType type = qv::platform::REG_NONE;
    std::vector<uint8_t> data;
    if (key.QueryValue(name, &type, &data) != 0) return std::nullopt;
    EXPECT_EQ(type, qv::platform::REG_SZ);
    // String data keeps its terminating zero.
    EXPECT_TRUE(data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0);
    std::u16string text;
    qv::platform::RegDataToString(data, &text);
    return Utf16ToUtf8(text);
  }
  // The path AgentConfig uses when OEMName and AgentName are unset, matching the default-names
  // test.
  std::string DefaultPersist() const { return root_ + "/var/lib/Quarvelon/QvAgent/data/persist"; }
  void WriteConfigFile(const std::string& xml) {
    fs::create_directories(DefaultPersist());
    // Binary mode keeps UTF-8 bytes and newlines as written; the newlines decide the row numbers
    // in printed parse errors.
    std::ofstream(DefaultPersist() + "/EPSConfig.xml", std::ios::binary) << xml;
  }

  // Declared before root_ so it is constructed first; root_'s initializer reads folder_.path(),
  // and members are initialized in declaration order.
  const qvtest::TempFolder folder_;
  const std::string root_ = folder_.path();
  CountingStore store_;
};

// Returns 0 when stat fails, which never equals 0700, so a missing folder fails the check; the
// 07777 mask drops the file type bits.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST_F(AgentConfigTest, FoldersFallBackToDefaultNamesAndAreCreatedPrivate) {
  AgentConfig config(store_);
  const std::string agent = root_ + "/var/lib/Quarvelon/QvAgent";
  EXPECT_EQ(Utf16ToUtf8(config.AppDataFolder()), root_ + "/var/lib");
  EXPECT_EQ(Utf16ToUtf8(config.AgentFolder()), agent);
  EXPECT_EQ(Utf16ToUtf8(config.CacheFolder()), agent + "/data/cache");
  EXPECT_EQ(Utf16ToUtf8(config.PersistFolder()), agent + "/data/persist");
  EXPECT_EQ(Utf16ToUtf8(config.ConfigurationFile()), agent + "/data/persist/EPSConfig.xml");
  // Each level, including the intermediate data folder, is expected to be private to its owner.
  for (const std::string& folder : {agent, agent + "/data", agent + "/data/cache", agent + "/data/persist"}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
}

TEST_F(AgentConfigTest, FoldersUseTheRegistryNames) {
  // OEMName and AgentName replace the two default path parts, giving Acme/Guard in place of
  // Quarvelon/QvAgent.
  SetAgentString(u"OEMName", u"Acme");
  SetAgentString(u"AgentName", u"Guard");
  SetAgentString(u"Version", u"7.1");
  AgentConfig config(store_);
  EXPECT_EQ(Utf16ToUtf8(config.PersistFolder()), root_ + "/var/lib/Acme/Guard/data/persist");
  EXPECT_EQ(config.Version(), u"7.1");
  EXPECT_TRUE(fs::is_directory(root_ + "/var/lib/Acme/Guard/data/cache"));
}

TEST_F(AgentConfigTest, LogFolderIsTheTextBeforeTheLastSlashOfTheLogPath) {
  struct Case {
    const char* what;
    std::optional<std::u16string> value;  // nullopt: no value
    RegType type;
    std::u16string folder;
  };
  // Only an absolute path with a non-root folder yields one: backslash and drive-letter paths
  // count as not absolute, REG_BINARY is refused, and "/a/" plus 1021 units is 1024 characters,
  // which with the terminator overflows the 1024-unit buffer.
  const Case cases[] = {
      {"path", u"/var/log/quarvelon/agent.log", qv::platform::REG_SZ, u"/var/log/quarvelon"},
      {"expandable", u"/logs/a.log", qv::platform::REG_EXPAND_SZ, u"/logs"},
      {"bare file name", u"agent.log", qv::platform::REG_SZ, u""},
      {"relative path", u"logs/agent.log", qv::platform::REG_SZ, u""},
      {"Windows path", u"C:\\ProgramData\\Quarvelon\\agent.log", qv::platform::REG_SZ, u""},
      {"Windows path with a slash", u"C:/ProgramData/agent.log", qv::platform::REG_SZ, u""},
      {"root file", u"/agent.log", qv::platform::REG_SZ, u""},
      {"absent", std::nullopt, qv::platform::REG_SZ, u""},
      {"not a string", u"/var/log/x", qv::platform::REG_BINARY, u""},
      {"one unit too long", u"/a/" + std::u16string(1021, u'a'), qv::platform::REG_SZ, u""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(AgentConfig::kAgentKey), 0u);
    // Clears the previous case's value; the result is ignored because on the first pass the value
    // does not exist yet.
    key.DeleteValue(u"EPSLogPathName");
    if (c.value) {
      ASSERT_EQ(key.SetValue(u"EPSLogPathName", c.type, qv::platform::StringToRegData(*c.value)), 0u);
    }
    // A fresh AgentConfig per case, so each one reads the value just written.
    AgentConfig config(store_);
    EXPECT_EQ(Utf16ToUtf8(config.LogFolder()), Utf16ToUtf8(c.folder));
  }
  // 1023 characters and the terminator fill the 1024-unit buffer exactly.
  SetAgentString(u"EPSLogPathName", u"/d/" + std::u16string(1020, u'f'));
  // "/d/" plus 1020 units is 1023 characters, so the folder is "/d".
  EXPECT_EQ(AgentConfig(store_).LogFolder(), u"/d");
}

TEST_F(AgentConfigTest, AnUnusableLogFolderSaysWhy) {
  struct Case {
    const char* what;
    std::optional<std::u16string> value;
    std::string problem;  // a part of the reason
  };
  // Each case expects either a folder or a reason, never both; reasons are matched as substrings.
  const Case cases[] = {
      {"absent", std::nullopt, "EPSLogPathName is not set"},
      {"bare file name", u"agent.log", "is not an absolute path"},
      {"root file", u"/agent.log", "lies in the root folder"},
      {"usable", u"/var/log/a.log", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RegistryKey key(&store_);
    ASSERT_EQ(key.Create(AgentConfig::kAgentKey), 0u);
    key.DeleteValue(u"EPSLogPathName");
    if (c.value) SetAgentString(u"EPSLogPathName", *c.value);
    const AgentConfig::LogFolderSetting setting = AgentConfig(store_).ReadLogFolder();
    if (c.problem.empty()) {
      EXPECT_TRUE(setting.problem.empty());
      EXPECT_FALSE(setting.folder.empty());
    } else {
      EXPECT_TRUE(setting.folder.empty());
      EXPECT_NE(Utf16ToUtf8(setting.problem).find(c.problem), std::string::npos) << Utf16ToUtf8(setting.problem);
    }
  }
  // A damaged store is named as such, not as a missing setting.
  SetAgentString(u"EPSLogPathName", u"/var/log/a.log");
  AgentConfig config(store_);
  // Damaged only after construction, so the failure shows that ReadLogFolder reads the store again
  // when called.
  store_.inner.SetDamaged("line 3: no closing quote");
  const AgentConfig::LogFolderSetting damaged = config.ReadLogFolder();
  // Cleared right after the call so only that read sees the damaged store.
  store_.inner.SetDamaged("");
  EXPECT_TRUE(damaged.folder.empty());
  EXPECT_NE(Utf16ToUtf8(damaged.problem).find("damaged"), std::string::npos) << Utf16ToUtf8(damaged.problem);
}

TEST_F(AgentConfigTest, AgentValuesMustBeTerminatedStrings) {
  // Stored without its terminating zero: refused rather than read past.
  SetAgentRaw(u"OEMName", qv::platform::REG_SZ, {'A', 0, 'c', 0});
  // An odd byte count is not UTF-16.
  SetAgentRaw(u"AgentName", qv::platform::REG_SZ, {'G', 0, 0});
  // No bytes at all also gives an empty result.
  SetAgentRaw(u"Version", qv::platform::REG_SZ, {});
  EXPECT_EQ(AgentConfig::ReadAgentValue(store_, u"OEMName"), u"");
  EXPECT_EQ(AgentConfig::ReadAgentValue(store_, u"AgentName"), u"");
  EXPECT_EQ(AgentConfig::ReadAgentValue(store_, u"Version"), u"");
  // "7", a zero unit, then "x" and another zero: reading stops at the first zero unit.
  SetAgentRaw(u"Version", qv::platform::REG_SZ, {'7', 0, 0, 0, 'x', 0, 0, 0});
  EXPECT_EQ(AgentConfig::ReadAgentValue(store_, u"Version"), u"7");  // up to the first zero
}

struct PublishCase {
  const char* what;
  std::optional<std::string> xml;  // nullopt: no configuration file
  bool proxyValuesBefore;          // proxy values published by an earlier run
  std::string address;
  std::string port;
  std::string ssl;
  std::optional<std::string> proxyAddress;  // nullopt: value absent
  std::optional<std::string> proxyPort;
  std::optional<std::string> proxyUser;
  // The exact standard output text expected while constructing AgentConfig.
  std::string printed;
};

TEST_F(AgentConfigTest, PublishesTheConfigurationFileInOneRewrite) {
  const std::string fullServer =
      "<configuration><server address=\"mgmt.example\" port=\"8080\" secureport=\"8443\" "
      "usesssl=\"FALSE\"><proxy address=\"proxy.example\" port=\"3128\" username=\"bob\" "
      "password=\"s3cret-pw\"/></server></configuration>";
  // Wraps attributes in a server element, with an XML declaration and newlines around it.
  auto server = [](const std::string& attributes) {
    return "<?xml version=\"1.0\"?>\n<configuration>\n  <server " + attributes +
           "/>\n</configuration>\n";
  };
  // Defaults are localhost, 80 and "true"; FALSE and False turn SSL off while yes or an empty
  // value keep it on, and proxy values from an earlier run are deleted when the file has no proxy
  // or no username.
  const PublishCase cases[] = {
      {"no file", std::nullopt, false, "localhost", "80", "true", {}, {}, {},
       "Error in XML file. Error is File was not found row 1 and col 1\n"},
      {"every setting", fullServer, false, "mgmt.example", "8080", "false", "proxy.example", "3128",
       "bob", ""},
      {"usesssl False", server("usesssl=\"False\""), false, "localhost", "80", "false", {}, {}, {}, ""},
      {"usesssl yes", server("usesssl=\"yes\""), false, "localhost", "80", "true", {}, {}, {}, ""},
      {"usesssl empty", server("usesssl=\"\""), false, "localhost", "80", "true", {}, {}, {}, ""},
      {"usesssl absent", server("address=\"10.0.0.1\""), false, "10.0.0.1", "80", "true", {}, {}, {}, ""},
      {"no proxy deletes the old proxy values", server("port=\"443\""), true, "localhost", "443", "true",
       {}, {}, {}, ""},
      {"proxy without user", "<configuration><server><proxy address=\"p\" port=\"1\"/></server></configuration>",
       true, "localhost", "80", "true", "p", "1", {}, ""},
      {"utf-8 text", server("address=\"s\xc3\xa9rveur.example\""), false, "s\xc3\xa9rveur.example", "80",
       "true", {}, {}, {}, ""},
      {"no server element", "<configuration><client/></configuration>", true, "localhost", "80", "true",
       {}, {}, {}, ""},
      {"damaged", "<configuration>\n  <server address=\"x\"\n</configuration>\n", false, "localhost", "80",
       "true", {}, {}, {}, "Error in XML file. Error is Error parsing start element tag row 3 and col 1\n"},
  };
  for (const PublishCase& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes the previous case's folders and file; the registry store is not reset, so values
    // published by earlier cases remain until publishing overwrites or deletes them.
    fs::remove_all(root_ + "/var");
    // Created again each case because creating an existing key is expected to succeed.
    CreateConfigKey();
    if (c.proxyValuesBefore) {
      SetPublished(u"MessagingServerProxyAddress", u"old");
      SetPublished(u"MessagingServerProxyPort", u"9");
      SetPublished(u"MessagingServerProxyUserName", u"old-user");
    }
    if (c.xml) WriteConfigFile(*c.xml);
    store_.updates = 0;

    // Parse errors are printed to stdout with row and column, so output is captured around
    // construction only.
    testing::internal::CaptureStdout();
    AgentConfig config(store_);
    const std::string printed = testing::internal::GetCapturedStdout();

    // All values, including deletions of old proxy values, must land in a single rewrite.
    EXPECT_EQ(store_.updates, 1);
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(Published(u"MessagingServerAddress"), c.address);
    EXPECT_EQ(Published(u"MessagingServerPort"), c.port);
    EXPECT_EQ(Published(u"MessagingServerIsSSL"), c.ssl);
    EXPECT_EQ(Published(u"MessagingServerProxyAddress"), c.proxyAddress);
    EXPECT_EQ(Published(u"MessagingServerProxyPort"), c.proxyPort);
    EXPECT_EQ(Published(u"MessagingServerProxyUserName"), c.proxyUser);
    // The executable's folder is published alongside the server settings.
    EXPECT_EQ(Published(u"EPSExecutePath"), qv::platform::ExecutableFolder());
    EXPECT_EQ(config.UsesSsl(), c.ssl == "true");
    // An absent published proxy address corresponds to an empty ProxyAddress.
    EXPECT_EQ(Utf16ToUtf8(config.ProxyAddress()), c.proxyAddress.value_or(""));
  }
}

// The whole hive is formatted as text and searched, so the password and secure port must be absent
// from every key, not just the published values.
TEST_F(AgentConfigTest, TheProxyPasswordAndSecurePortAreNeverPublished) {
  CreateConfigKey();
  WriteConfigFile(
      "<configuration><server secureport=\"8443\"><proxy address=\"p\" port=\"1\" username=\"u\" "
      "password=\"s3cret-pw\"/></server></configuration>");
  testing::internal::CaptureStdout();
  AgentConfig config(store_);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::shared_ptr<const qv::platform::RegistryHive> hive;
  std::string message;
  ASSERT_EQ(store_.Read(&hive, &message), 0u);
  const std::string text = qv::platform::FormatRegistryText(*hive);
  EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  EXPECT_EQ(text.find("8443"), std::string::npos) << text;
}

TEST_F(AgentConfigTest, TheConfigurationFileMayBeALink) {
  CreateConfigKey();
  fs::create_directories(DefaultPersist());
  std::ofstream(root_ + "/installed.xml") << "<configuration><server port=\"8443\"/></configuration>";
  // The persist entry is a symbolic link, and the port still comes from the file it points to.
  fs::create_symlink(root_ + "/installed.xml", DefaultPersist() + "/EPSConfig.xml");
  AgentConfig config(store_);
  EXPECT_EQ(Published(u"MessagingServerPort"), "8443");
}

TEST_F(AgentConfigTest, NothingIsPublishedWithoutTheConfigurationKey) {
  // The configuration key is never created here.
  WriteConfigFile("<configuration><server address=\"a\"/></configuration>");
  store_.updates = 0;
  AgentConfig config(store_);
  // The file is still read; only publishing is skipped.
  EXPECT_EQ(config.ServerAddress(), u"a");
  EXPECT_EQ(store_.updates, 0);
  RegistryKey key(&store_);
  // Open still fails, so construction did not create the configuration key.
  EXPECT_EQ(key.Open(AgentConfig::kConfigKey, RegAccess::kRead), 2u);
}


TEST_F(AgentConfigTest, AConfigurationFileNestedTooDeeplyIsRefused) {
  std::string xml = "<configuration><server address=\"a\"/>";
  // 60000 unclosed nested elements follow the valid server element.
  for (int i = 0; i < 60000; ++i) xml += "<a>";
  WriteConfigFile(xml);
  AgentConfig::ServerSettings settings;
  EXPECT_EQ(AgentConfig::ReadServerSettings(Utf8ToUtf16(DefaultPersist() + "/EPSConfig.xml"), &settings), 1);
  // A refused file leaves the default address even though the server element came before the deep
  // nesting.
  EXPECT_EQ(settings.address, u"localhost");
}

// With no agent key the default of 1024 applies; zero, a string type and a two-byte DWORD also
// fall back to it.
TEST_F(AgentConfigTest, MemoryBudgetIsAPositiveDwordOrTheDefault) {
  EXPECT_EQ(AgentConfig::ReadMemoryBudgetMiB(store_), 1024u);  // no agent key
  const struct {
    RegType type;
    std::vector<uint8_t> data;
    uint32_t expected;
  } cases[] = {
      {qv::platform::REG_DWORD, qv::platform::DwordToRegData(300), 300},
      {qv::platform::REG_DWORD, qv::platform::DwordToRegData(0), 1024},
      {qv::platform::REG_SZ, {'3', 0, '0', 0, 0, 0}, 1024},
      {qv::platform::REG_DWORD, {1, 2}, 1024},
  };
  for (const auto& c : cases) {
    // The same value is overwritten in each case, so cases do not depend on each other.
    SetAgentRaw(u"MemoryBudgetMiB", c.type, c.data);
    EXPECT_EQ(AgentConfig::ReadMemoryBudgetMiB(store_), c.expected);
  }
}

}  // namespace
