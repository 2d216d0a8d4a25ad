#pragma once
// Facts about this machine and process. Paths are UTF-8 std::string (the
// file system's form); the wide forms (suffix W) convert them for callers that
// hold wide text. Folders are returned without a trailing '/', except "/".

#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The machine's name as the records and file names carry it. A part of the
// environment (platform/env.h): tests hand down a fixed name.
class ComputerName {
 public:
  virtual ~ComputerName() = default;
  // The DNS fully qualified name. Safe from any thread.
  virtual std::u16string DnsFullyQualified() = 0;
};

// This machine's name: gethostname, then the canonical name from
// getaddrinfo(AI_CANONNAME), falling back to the host name when the look-up
// fails. Resolved once per process (the look-up can take seconds without DNS)
// and cached.
ComputerName& SystemComputerName();
std::u16string ComputerNameDnsFullyQualified();

// The value of an environment variable, or nullopt when it is not set.
std::optional<std::string> GetEnvironmentVariable(std::string_view name);
std::optional<std::u16string> GetEnvironmentVariable(std::u16string_view name);

// $TMPDIR when set and not empty, else "/tmp".
std::string TempFolder();
std::u16string TempFolderW();

// Full path of the running executable (/proc/self/exe), empty on failure.
std::string ExecutablePath();
std::u16string ExecutablePathW();
// The folder of ExecutablePath(), empty on failure.
std::string ExecutableFolder();

// $QV_ROOT when set and not empty, else "/". Read at every call.
std::string QvRoot();
std::u16string QvRootW();
// `relative` placed under QvRoot() ("var/lib" -> "/var/lib", or
// "<root>/var/lib"); a leading '/' of `relative` is ignored.
std::string PathUnderRoot(std::string_view relative);

// The common application-data folder: $QV_ROOT/var/lib.
std::string CommonAppDataFolder();
std::u16string CommonAppDataFolderW();

}  // namespace qv::platform
