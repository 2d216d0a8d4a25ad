#pragma once
// AgentConfig: the agent-wide settings the module takes from this machine.
//
// Built once by the service object, first thing in its constructor. It reads
// the agent's identity values (registry agent key), derives the agent's
// folders under the common application-data folder, reads the messaging
// server settings from the agent's configuration file "EPSConfig.xml" in the
// persist folder, and publishes those settings and the host's program folder
// to the configuration key for the agent's other components.
//
// Paths are paths of this machine and use '/'; registry key paths keep '\'.
// Folder layout (the names fall back to "Quarvelon" and "QvAgent" when the
// registry holds no "OEMName" / "AgentName"):
//   <common app data>/<OEM>/<agent>            agent folder
//   <agent folder>/data/cache                  cache folder
//   <agent folder>/data/persist                persist folder (state files)
//   <persist folder>/EPSConfig.xml             configuration file
// Missing folders of that chain are created, owner-only (0700), because the
// ledger and the status document are kept in the persist folder and no
// installer has made it on Linux.
//
// The proxy password of the configuration file is a secret: it is read with
// the other proxy settings but never logged or published. An AgentConfig
// never hands it out; only ReadServerSettings returns it, for the agent's
// upload connection to authenticate with its proxy.
//
// Not thread safe for concurrent construction; after construction every
// accessor only reads, except LogFolder, which reads the registry each time.
#include <cstdint>
#include <string>
#include <string_view>

#include "interfaces/agent_keys.h"

namespace qv::platform {
class RegistryStore;
}

class AgentConfig {
 public:
  // The agent key, read for identity, folders and the log path.
  static constexpr std::u16string_view kAgentKey = qv::kAgentKey;
  // The configuration key, where the messaging settings are published. It is
  // never created here: without it nothing is published.
  static constexpr char16_t kConfigKey[] = u"Software\\Quarvelon\\QvAgent\\Config";
  static constexpr char16_t kConfigFileName[] = u"EPSConfig.xml";

  // The server settings of a configuration file, with their defaults.
  struct ServerSettings {
    std::u16string address = u"localhost";
    std::u16string port = u"80";
    std::u16string securePort;
    bool usesSsl = true;
    std::u16string proxyAddress;
    std::u16string proxyPort;
    std::u16string proxyUserName;
    std::u16string proxyPassword;  // secret: never logged or published
  };

  // Reads the server settings of the configuration file `file`; an absent
  // attribute leaves its member as it is, except that SSL is on unless the
  // file turns it off. 0 on success; 1 when the file cannot be parsed (a
  // message goes to standard output) or has no configuration/server element.
  static int ReadServerSettings(const std::u16string& file, ServerSettings* settings);
  // The path of the configuration file as the constructor builds it (from
  // the registry names), without creating any folder.
  static std::u16string ConfigurationFilePath(qv::platform::RegistryStore& registry);

  // Builds everything from `registry` (which must outlive this object: the
  // log folder is read from it at every call); never fails as a whole. A
  // missing value, file or key leaves the defaults (server "localhost", port
  // "80", SSL on).
  explicit AgentConfig(qv::platform::RegistryStore& registry);
  virtual ~AgentConfig();

  AgentConfig(const AgentConfig&) = delete;
  AgentConfig& operator=(const AgentConfig&) = delete;

  // The log folder as read from the registry, or why there is none.
  struct LogFolderSetting {
    std::u16string folder;   // empty when unusable
    std::u16string problem;  // why `folder` is empty (for the log); empty when usable
  };
  // The folder of the agent's log path: the agent key value "EPSLogPathName"
  // up to (not including) its last '/'. Usable only when the value is an
  // absolute path whose folder is not the root: a bare name, a relative or a
  // Windows-style path would name the process's current folder or the root,
  // and the pipeline deletes what it uploads from there. A damaged registry
  // store is reported as such. Reads the registry on every call.
  LogFolderSetting ReadLogFolder() const;
  // ReadLogFolder().folder.
  std::u16string LogFolder() const;

  const std::u16string& PersistFolder() const { return persistFolder_; }
  const std::u16string& CacheFolder() const { return cacheFolder_; }
  const std::u16string& AgentFolder() const { return agentFolder_; }
  const std::u16string& AppDataFolder() const { return appDataFolder_; }
  const std::u16string& ConfigurationFile() const { return configurationFile_; }

  const std::u16string& OemName() const { return oemName_; }
  const std::u16string& AgentName() const { return agentName_; }
  const std::u16string& Version() const { return version_; }

  const std::u16string& ServerAddress() const { return serverAddress_; }
  const std::u16string& ServerPort() const { return serverPort_; }
  bool UsesSsl() const { return usesSsl_; }
  const std::u16string& ProxyAddress() const { return proxyAddress_; }
  const std::u16string& ProxyPort() const { return proxyPort_; }
  const std::u16string& ProxyUserName() const { return proxyUserName_; }

  // Reads one string value of the agent key: accepted only when it is of a
  // string type (plain or expandable), at most 1024 UTF-16 units including
  // its terminator, and empty or zero-terminated; otherwise empty.
  static std::u16string ReadAgentValue(qv::platform::RegistryStore& registry, const std::u16string& valueName);

  // The memory budget of the file stages in MiB: the agent key's REG_DWORD
  // value "MemoryBudgetMiB"; kDefaultMemoryBudgetMiB when it is absent, zero
  // or of another type.
  static constexpr uint32_t kDefaultMemoryBudgetMiB = 1024;
  static uint32_t ReadMemoryBudgetMiB(qv::platform::RegistryStore& registry);

 private:
  // Fills the server and proxy members from the configuration file. 0 on
  // success; 1 when the file cannot be parsed (a message goes to standard
  // output) or has no configuration/server element.
  int ReadConfigurationFile();
  // Writes the messaging settings and the program folder to the
  // configuration key in one rewrite of the store; the registry error of the
  // open or the write, 0 on success.
  int PublishSettings() const;
  // Creates the agent, cache and persist folders (and what lies between
  // them and the application-data folder) when missing.
  void CreateFolders() const;

  std::u16string oemName_;
  std::u16string agentName_;
  std::u16string version_;
  qv::platform::RegistryStore& registry_;
  std::u16string appDataFolder_;
  std::u16string agentFolder_;
  std::u16string cacheFolder_;
  std::u16string persistFolder_;
  std::u16string configurationFile_;
  std::u16string proxyPassword_;  // secret: never logged, published or returned
  std::u16string proxyAddress_;
  std::u16string proxyPort_;
  std::u16string proxyUserName_;
  bool usesSsl_ = true;
  std::u16string serverAddress_ = u"localhost";
  std::u16string serverPort_ = u"80";
  std::u16string serverSecurePort_;
};
