/*
 * Builds the agent's machine-wide settings at construction. It reads identity strings from the
 * agent registry key, derives the agent, cache and persist folders beneath the common
 * application-data folder and creates any that are missing. It then parses the messaging server
 * and proxy settings from the XML configuration file in the persist folder and writes them to the
 * configuration key. The constructor runs these steps in that order, and each step uses members
 * filled by the earlier ones. Static helpers read single agent-key values or a configuration file
 * without an instance, and the log folder is read from the registry again on every call.
 */
#include "module/agent_config.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include <pugixml.hpp>

#include "platform/atomic_file.h"
#include "platform/case_fold.h"
#include "platform/env.h"
#include "platform/registry.h"
#include "platform/system_info.h"
#include "platform/utf.h"
#include "platform/xml_depth.h"
#include "xpf/machine_env.h"

namespace {

using qv::platform::RegAccess;
using qv::platform::RegistryKey;
using qv::platform::RegType;
using qv::platform::RegValueChange;
using qv::platform::Utf16ToUtf8;
using qv::platform::Utf8ToUtf16;

// Joins the parts of derived paths, which are paths of this machine, unlike registry key paths
// that keep '\'.
constexpr char16_t kSeparator = u'/';
// Largest value read from the agent key, terminator included (UTF-16 units).
constexpr std::size_t kMaxValueUnits = 1024;
// The configuration file is a few hundred bytes; anything beyond this is not
// one.
constexpr std::size_t kMaxConfigFileBytes = 4 * 1024 * 1024;
// Folders made here hold the agent's state: owner only.
constexpr mode_t kPrivateFolderMode = 0700;
// Mode for the folders of the application-data path itself: every account may read and traverse
// them, and only the owner may write.
constexpr mode_t kSystemFolderMode = 0755;

// Returns empty both for a missing attribute and for an empty one; `present`, when given, tells
// the two apart, so ReadServerSettings can keep a default when the attribute is absent.
std::u16string Attribute(const pugi::xml_node& node, const char* name, bool* present = nullptr) {
  const pugi::xml_attribute attribute = node.attribute(name);
  if (present != nullptr) *present = !attribute.empty();
  return attribute.empty() ? std::u16string() : Utf8ToUtf16(attribute.value());
}

// Row and column (both from 1) of a byte offset into UTF-8 text; the column
// counts characters, not bytes.
void RowAndColumn(std::string_view text, std::ptrdiff_t offset, int* row, int* column) {
  *row = 1;
  *column = 1;
  // A negative offset leaves the position at row 1, column 1.
  if (offset < 0) return;
  const std::size_t end = std::min(static_cast<std::size_t>(offset), text.size());
  // For text "ab\ncé" and offset 6, the newline gives row 2, then "c" and the lead byte of "é"
  // move the column to 3, and the continuation byte adds nothing: row 2, column 3.
  for (std::size_t i = 0; i < end; ++i) {
    const unsigned char byte = static_cast<unsigned char>(text[i]);
    if (byte == '\n') {
      ++*row;
      *column = 1;
    } else if ((byte & 0xC0) != 0x80) {
      // ASCII bytes and lead bytes count once each; continuation bytes (10xxxxxx) are skipped, so
      // a multi-byte character advances one column.
      ++*column;
    }
  }
}

// Creates `folder` when missing; existing folders are left as they are.
void MakeFolder(const std::string& folder, mode_t mode) {
  // The mode passes through the process umask, so the folder may get fewer permissions than asked
  // for.
  if (::mkdir(folder.c_str(), mode) == 0 || errno == EEXIST) return;
  // A failure is only reported; the caller goes on and does not learn of it.
  std::printf("AgentConfig: cannot create folder %s: %s\n", folder.c_str(), std::strerror(errno));
  std::fflush(stdout);
}

// Creates, when missing, every folder along `path` (each prefix that ends
// before a '/', and the whole path) longer than `skip` bytes.
void MakeFolders(const std::string& path, std::size_t skip, mode_t mode) {
  // With path "/var/lib/x" and skip 4, "/var" is skipped and "/var/lib" and "/var/lib/x" are made;
  // starting at 1 means the root "/" is never attempted.
  for (std::size_t at = 1; at <= path.size(); ++at) {
    if ((at == path.size() || path[at] == '/') && at > skip) MakeFolder(path.substr(0, at), mode);
  }
}

// The agent folder: the application-data folder, then the OEM's and the
// agent's names (or their defaults).
std::u16string AgentFolderOf(const std::u16string& appData, const std::u16string& oem,
                             const std::u16string& agent) {
  std::u16string folder = appData;
  folder += kSeparator;
  // An empty registry name falls back to the default, so a missing "OEMName" or "AgentName" still
  // yields a three-part path.
  folder += oem.empty() ? u"Quarvelon" : oem;
  folder += kSeparator;
  folder += agent.empty() ? u"QvAgent" : agent;
  return folder;
}

}  // namespace

AgentConfig::AgentConfig(qv::platform::RegistryStore& registry) : registry_(registry) {
  // Every path below is derived from these strings, so they must be read before the folders are
  // built.
  appDataFolder_ = qv::platform::CommonAppDataFolderW();
  oemName_ = ReadAgentValue(registry, u"OEMName");
  agentName_ = ReadAgentValue(registry, u"AgentName");
  version_ = ReadAgentValue(registry, u"Version");

  agentFolder_ = AgentFolderOf(appDataFolder_, oemName_, agentName_);
  cacheFolder_ = agentFolder_ + u"/data/cache";
  persistFolder_ = agentFolder_ + u"/data/persist";
  // ConfigurationFilePath repeats this derivation without an instance; the two must stay in step.
  configurationFile_ = persistFolder_ + kSeparator + kConfigFileName;

  // Folders are created before the file is read, and the file is read before publishing, because
  // PublishSettings sends the members that ReadConfigurationFile fills.
  CreateFolders();
  ReadConfigurationFile();
  PublishSettings();
}

// Reads the registry names again rather than using an instance, and creates nothing on disk.
std::u16string AgentConfig::ConfigurationFilePath(qv::platform::RegistryStore& registry) {
  return AgentFolderOf(qv::platform::CommonAppDataFolderW(), ReadAgentValue(registry, u"OEMName"),
                       ReadAgentValue(registry, u"AgentName")) +
         u"/data/persist" + kSeparator + kConfigFileName;
}

AgentConfig::~AgentConfig() = default;

std::u16string AgentConfig::ReadAgentValue(qv::platform::RegistryStore& registry, const std::u16string& valueName) {
  RegistryKey key(registry);
  // Reading needs no more than read access.
  if (key.Open(kAgentKey, RegAccess::kRead) != 0) return {};
  // Any failure below yields an empty string, which callers cannot tell apart from a stored empty
  // value.
  RegType type = qv::platform::REG_NONE;
  std::vector<uint8_t> data;
  if (key.QueryValue(valueName, &type, &data) != 0) return {};
  if (type != qv::platform::REG_SZ && type != qv::platform::REG_EXPAND_SZ) return {};
  // The data is in bytes: at most 2048 (1024 units), and an even count, so the terminator check
  // below can always read two bytes.
  if (data.size() > kMaxValueUnits * 2 || data.size() % 2 != 0) return {};
  // Accepted only when empty or ending in a zero unit, so that a value stored
  // without its terminator is never read past its end.
  if (!data.empty() && (data[data.size() - 1] != 0 || data[data.size() - 2] != 0)) return {};
  std::u16string text;
  if (!qv::platform::RegDataToString(data, &text)) return {};
  return text;
}

uint32_t AgentConfig::ReadMemoryBudgetMiB(qv::platform::RegistryStore& registry) {
  RegistryKey key(registry);
  uint32_t value = 0;
  // Returns the default for a missing key, a missing or unreadable value, or a zero value, which
  // is treated like an absent one.
  if (key.Open(kAgentKey, RegAccess::kRead) != 0 || key.QueryDword(u"MemoryBudgetMiB", &value) != 0 || value == 0) {
    return kDefaultMemoryBudgetMiB;
  }
  return value;
}

AgentConfig::LogFolderSetting AgentConfig::ReadLogFolder() const {
  LogFolderSetting setting;
  RegistryKey key(registry_);
  const uint32_t opened = key.Open(kAgentKey, RegAccess::kRead);
  // This one open result gets its own message; any other non-zero result is reported as a missing
  // agent key.
  if (opened == 13) {
    setting.problem = u"the registry store is damaged, the log folder cannot be read";
    return setting;
  }
  if (opened != 0) {
    setting.problem = u"the agent key is missing from the registry store, no log folder is configured";
    return setting;
  }
  RegType type = qv::platform::REG_NONE;
  std::vector<uint8_t> data;
  // Queried here only to tell a damaged store or an absent value from a value of the wrong form;
  // the string itself comes from ReadAgentValue, which opens the key again and applies its checks.
  const uint32_t queried = key.QueryValue(u"EPSLogPathName", &type, &data);
  if (queried == 13) {
    setting.problem = u"the registry store is damaged, the log folder cannot be read";
    return setting;
  }
  // A non-empty path is guaranteed from here on, so front() below is valid.
  const std::u16string path = ReadAgentValue(registry_, u"EPSLogPathName");
  if (path.empty()) {
    setting.problem = queried == 0 ? u"EPSLogPathName is not a usable string, no log folder is configured"
                                   : u"EPSLogPathName is not set, no log folder is configured";
    return setting;
  }
  const std::size_t last = path.rfind(kSeparator);
  // "agent.log" fails here because it does not start with '/'.
  if (path.front() != kSeparator || last == std::u16string::npos) {
    setting.problem = u"EPSLogPathName \"" + path + u"\" is not an absolute path, no log folder is configured";
    return setting;
  }
  // "/agent.log" has its last '/' at index 0, which would name the root.
  if (last == 0) {
    setting.problem = u"EPSLogPathName \"" + path + u"\" lies in the root folder, which is never used as the log folder";
    return setting;
  }
  // "/var/log/qv/agent.log" gives "/var/log/qv".
  setting.folder = path.substr(0, last);
  return setting;
}

std::u16string AgentConfig::LogFolder() const { return ReadLogFolder().folder; }

void AgentConfig::CreateFolders() const {
  // The application-data folder is a system folder; everything the agent
  // adds beneath it is private to the agent's account.
  const std::string appData = Utf16ToUtf8(appDataFolder_);
  // The application-data chain gets the system mode; the two calls below skip its length, so only
  // what lies beneath it is made private.
  MakeFolders(appData, 0, kSystemFolderMode);
  // Making the persist chain also creates the agent folder and "data" between it and the
  // application-data folder.
  MakeFolders(Utf16ToUtf8(persistFolder_), appData.size(), kPrivateFolderMode);
  MakeFolders(Utf16ToUtf8(cacheFolder_), appData.size(), kPrivateFolderMode);
}

int AgentConfig::ReadServerSettings(const std::u16string& file, ServerSettings* settings) {
  // Set before any read, so SSL is on even when the file is missing or cannot be parsed.
  settings->usesSsl = true;
  std::string text;
  pugi::xml_document document;
  pugi::xml_parse_result result;
  // The file may be a link to the installer's copy; what it names must be a
  // regular file (a FIFO would block the read).
  std::string path = Utf16ToUtf8(file);
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  // canonical fails for a missing file, in which case the path is kept as given and the read
  // reports ENOENT.
  if (!ec) path = resolved.string();
  const int readError = qv::platform::ReadWholeFile(qv::MachineEnv().fileSystem(), path, &text, kMaxConfigFileBytes);
  if (readError != 0) {
    // A read failure goes through the same message as a parse error; offset 0 reports it as row 1,
    // column 1.
    result.status = readError == ENOENT ? pugi::status_file_not_found : pugi::status_io_error;
    result.offset = 0;
  } else if (!qv::platform::XmlDepthAllowed(text)) {
    std::printf("Error in XML file. Error is the document is nested deeper than %zu elements\n",
                qv::platform::kMaxXmlDepth);
    std::fflush(stdout);
    return 1;
  } else {
    result = document.load_buffer(text.data(), text.size(), pugi::parse_default,
                                  pugi::encoding_utf8);
  }
  if (!result) {
    int row = 1;
    int column = 1;
    RowAndColumn(text, result.offset, &row, &column);
    std::printf("Error in XML file. Error is %s row %d and col %d\n", result.description(), row,
                column);
    std::fflush(stdout);
    return 1;
  }
  const pugi::xml_node server = document.first_element_by_path("configuration/server");
  // A file without this element returns 1 without printing anything.
  if (!server) return 1;

  bool present = false;
  std::u16string value = Attribute(server, "address", &present);
  if (present) settings->address = value;
  value = Attribute(server, "port", &present);
  if (present) settings->port = value;
  value = Attribute(server, "secureport", &present);
  if (present) settings->securePort = value;
  value = Attribute(server, "usesssl", &present);
  // Only "false", in any ASCII case, turns SSL off; "no" or "0" keep it on.
  if (present) settings->usesSsl = !qv::platform::EqualsAsciiNoCase(value, u"false");

  const pugi::xml_node proxy = server.child("proxy");
  if (proxy) {
    // Unlike the server attributes, proxy attributes are copied even when absent, so a proxy
    // element without a port leaves the port empty.
    settings->proxyAddress = Attribute(proxy, "address");
    settings->proxyPort = Attribute(proxy, "port");
    settings->proxyUserName = Attribute(proxy, "username");
    settings->proxyPassword = Attribute(proxy, "password");
  }
  return 0;
}

int AgentConfig::ReadConfigurationFile() {
  ServerSettings settings;
  // Seeded from the members so the defaults "localhost" and "80" survive an absent attribute or a
  // failed read.
  settings.address = serverAddress_;
  settings.port = serverPort_;
  const int rc = ReadServerSettings(configurationFile_, &settings);
  // Copied back whatever rc is; on failure the secure port and proxy values come back empty and
  // SSL on.
  serverAddress_ = settings.address;
  serverPort_ = settings.port;
  serverSecurePort_ = settings.securePort;
  usesSsl_ = settings.usesSsl;
  proxyAddress_ = settings.proxyAddress;
  proxyPort_ = settings.proxyPort;
  proxyUserName_ = settings.proxyUserName;
  proxyPassword_ = settings.proxyPassword;
  return rc;
}

int AgentConfig::PublishSettings() const {
  RegistryKey key(registry_);
  // The configuration key belongs to the installer: never created here.
  const uint32_t openError = key.Open(kConfigKey, RegAccess::kFull);
  // Returns the registry's own error code, so a missing configuration key means nothing is
  // written.
  if (openError != 0) return static_cast<int>(openError);

  auto setOrDelete = [](std::u16string_view name, const std::u16string& text) {
    // An empty proxy value deletes its registry value, so settings from an earlier configuration
    // do not linger.
    return text.empty() ? RegValueChange::Delete(name) : RegValueChange::String(name, text);
  };
  const std::string exePath = qv::platform::ExecutablePath();
  const std::size_t lastSlash = exePath.rfind('/');
  // "/opt/qv/bin/agent" gives "/opt/qv/bin"; a path without '/' publishes an empty string rather
  // than deleting the value.
  const std::string exeFolder =
      lastSlash == std::string::npos ? std::string() : exePath.substr(0, lastSlash);

  // The proxy password and the secure port are never published.
  const RegValueChange changes[] = {
      RegValueChange::String(u"MessagingServerAddress", serverAddress_),
      RegValueChange::String(u"MessagingServerPort", serverPort_),
      setOrDelete(u"MessagingServerProxyAddress", proxyAddress_),
      setOrDelete(u"MessagingServerProxyPort", proxyPort_),
      setOrDelete(u"MessagingServerProxyUserName", proxyUserName_),
      RegValueChange::String(u"MessagingServerIsSSL", usesSsl_ ? u"true" : u"false"),
      RegValueChange::String(u"EPSExecutePath", Utf8ToUtf16(exeFolder)),
  };
  // All changes go to the store in one SetValues call; its result is returned as the method's
  // result.
  return static_cast<int>(key.SetValues(changes));
}
