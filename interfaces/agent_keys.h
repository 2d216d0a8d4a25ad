#pragma once
// The agent's keys in the registry store: the registry layout that every
// library of the agent shares. The platform parts never name them: they take
// key names as parameters (platform::MachineKeys), and whoever builds an
// environment (qv::MachineEnv() in xpf/machine_env.h, a tool, a test) passes
// these.

#include <string_view>

namespace qv {

// The agent's key ("Path", "LogPath", settings of the module).
inline constexpr std::u16string_view kAgentKey = u"Software\\Quarvelon\\QvAgent";
// One string value per drive ("C:" -> "\\Device\\HarddiskVolume2").
inline constexpr std::u16string_view kDosDevicesKey = u"Software\\Quarvelon\\QvAgent\\DosDevices";
// The accounts table: one string value per SID ("DOMAIN\\name").
inline constexpr std::u16string_view kAccountsKey = u"Software\\Quarvelon\\QvAgent\\Accounts";
// The directory service's settings (platform/directory_names_ldap.h).
inline constexpr std::u16string_view kDirectoryKey = u"Software\\Quarvelon\\QvAgent\\Directory";
// The value of kAgentKey naming the folder searched first for libraries.
inline constexpr std::u16string_view kLibraryFolderValue = u"Path";

}  // namespace qv
