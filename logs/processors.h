#pragma once
// Record processors: the fixed chain that enriches every record before it is
// filtered. PathProcessor folds the "path" field into a portable form,
// UserProcessor adds the account ("ntuser") and directory ("aduser") names of
// the "user" SID, MachineProcessor stamps the computer's name ("machine").
//
// Every look-up that costs a system or directory call is cached inside the
// processor for its whole life, so the per-record cost is one drive-mask read
// plus map look-ups. Processors are used by one thread and take no locks;
// they write no diagnostics.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logs/line_parser.h"

namespace qv::platform {
class AccountResolver;
class Clock;
class ComputerName;
class DriveTable;
class DirectoryNameService;
}  // namespace qv::platform

namespace Quarvelon::Logs {

class ProcessorBase {
 public:
  virtual ~ProcessorBase() = default;
  // Enriches `record` in place. True when the processor did its work or had
  // nothing to do, false when it failed.
  virtual bool Process(LineParser& record) = 0;
};

class Processors {
 public:
  Processors() = default;
  Processors(const Processors&) = delete;
  Processors& operator=(const Processors&) = delete;
  virtual ~Processors() = default;

  // Appends a processor; false (and nothing added) for null.
  bool Add(std::shared_ptr<ProcessorBase> processor);

  // Runs the processors in insertion order; stops at the first that answers
  // false and answers false. Exceptions (memory exhaustion) pass through.
  bool Process(LineParser& record);

  size_t Size() const { return processors_.size(); }

 private:
  std::vector<std::shared_ptr<ProcessorBase>> processors_;
};

// Reads one environment variable: its value, or nullopt when it is not set.
using EnvironmentReader = std::function<std::optional<std::u16string>(std::u16string_view name)>;

// Rewrites the "path" field (a Windows path, "\" separated):
//  1. a device prefix becomes its drive root ("\Device\HarddiskVolume2\x" ->
//     "C:\x"), from the drive table;
//  2. then a well-known folder becomes its variable ("C:\Windows\x" ->
//     "%SystemRoot%\x"), trying SystemRoot, ProgramFiles, ProgramFiles(x86),
//     CommonProgramFiles, CommonProgramFiles(x86), ProgramData and
//     ALLUSERSPROFILE in that order; the first that fits wins.
// Prefixes compare without regard to ASCII case and always end in "\", so
// only whole path components match ("C:\Windows" itself is left alone).
//
// The device map and the folder list are rebuilt only when the drive mask
// changes; drives that disappear keep their device entries. A mask of 0
// builds nothing.
class PathProcessor : public ProcessorBase {
 public:
  // `drives`: the drive table (of the environment; it must outlive the
  // processor); `environment` empty: the process environment. Refreshes the
  // mappings once.
  explicit PathProcessor(qv::platform::DriveTable& drives, EnvironmentReader environment = {});
  ~PathProcessor() override = default;

  bool Process(LineParser& record) override;

  // The state after the last refresh, for tests and diagnostics.
  uint32_t GetDriveMask() const { return driveMask_; }
  const std::map<std::u16string, std::u16string>& GetDeviceMap() const { return deviceMap_; }
  const std::vector<std::pair<std::u16string, std::u16string>>& GetFolderList() const {
    return folderList_;
  }

 private:
  void Refresh();
  qv::platform::DriveTable& drives_;
  EnvironmentReader environment_;
  uint32_t driveMask_ = 0;
  std::map<std::u16string, std::u16string> deviceMap_;                 // "\Device\X\" -> "C:\"
  std::vector<std::pair<std::u16string, std::u16string>> folderList_;  // "C:\Windows\" -> "%SystemRoot%\"
};

// Adds "ntuser" (domain\name of the local account look-up) and "aduser" (the
// distinguished name from the directory) for the SID in "user". Never fails:
// an unknown or malformed SID leaves "ntuser" unset, an unreachable directory
// leaves "aduser" unset.
//
// Directory look-ups: a found name is cached for the processor's life. After
// a failed bind, or a translation that found the directory unreachable (no
// answer in time, connection broken), no bind is tried for 300 seconds, so a
// dead directory costs a working thread at most one time-out per window. A
// SID the directory answered "not found" (or "not unique") for is not asked
// again for 5 minutes, so an unknown account costs no round trip per record.
// Any other failed translation holds back nothing.
class UserProcessor : public ProcessorBase {
 public:
  // Hold-back after a failed bind, in 100-ns units (300 s).
  static constexpr uint64_t kBindRetryInterval = 3000000000ULL;
  // How long a SID the directory does not know is not asked again (5 min).
  static constexpr uint64_t kUnknownSidRetention = 3000000000ULL;

  // The parts of the environment it asks; they must outlive the processor.
  UserProcessor(qv::platform::Clock& clock, qv::platform::DirectoryNameService& directory,
                qv::platform::AccountResolver& accounts);
  ~UserProcessor() override = default;

  bool Process(LineParser& record) override;

  uint64_t GetLastFailedBind() const { return lastFailedBind_; }

 private:
  // domain\name (or name), or nullopt for a malformed or unknown SID.
  std::optional<std::u16string> LookUpAccount(const char16_t* sidText);
  // The directory name, or empty; records a failed bind or an unknown SID.
  std::u16string TranslateToDirectoryName(const char16_t* sidText, std::u16string_view key,
                                          uint64_t now);

  qv::platform::Clock& clock_;
  qv::platform::DirectoryNameService& directory_;
  qv::platform::AccountResolver& accounts_;
  uint64_t lastFailedBind_ = 0;
  // Keyed by the "user" text; looked up without copying it.
  std::map<std::u16string, std::u16string, std::less<>> accountNames_;
  std::map<std::u16string, std::u16string, std::less<>> directoryNames_;
  // SIDs the directory did not know, with the time it said so.
  std::map<std::u16string, uint64_t, std::less<>> unknownDirectoryNames_;
};

// Reads the computer's fully qualified DNS name: the name, or nullopt when it
// cannot be read.
using ComputerNameReader = std::function<std::optional<std::u16string>()>;

// Sets "machine" to the computer's fully qualified DNS name, replacing what
// the raw log carried. The name is read once and then cached; while it cannot
// be read (or is 256 characters or longer) Process answers false and leaves
// the record unchanged, and the next record tries again.
class MachineProcessor : public ProcessorBase {
 public:
  // Reads the name of the environment's computer (which must outlive the
  // processor); an empty name cannot be read.
  explicit MachineProcessor(qv::platform::ComputerName& computerName);
  // Reads the name with `computerName`. REQUIRES: not empty.
  explicit MachineProcessor(ComputerNameReader computerName);
  ~MachineProcessor() override = default;

  bool Process(LineParser& record) override;

 private:
  ComputerNameReader computerName_;
  std::u16string name_;
};

}  // namespace Quarvelon::Logs
