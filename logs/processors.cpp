#include "logs/processors.h"

#include "logs/field_names.h"
#include "platform/account_lookup.h"
#include "platform/case_fold.h"
#include "platform/clock.h"
#include "platform/directory_names.h"
#include "platform/drive_table.h"
#include "platform/system_info.h"
#include "winacct/ex.h"
#include "winacct/sid.h"

namespace Quarvelon::Logs {
namespace {

// Buffer sizes of the Windows calls these look-ups stand for: a text that
// would not fit is treated as missing.
constexpr uint32_t kMaxPathChars = 260;
constexpr size_t kComputerNameChars = 256;

// The folders folded into variables, in the order they are tried.
constexpr const char16_t* kFolderVariables[] = {
    u"SystemRoot",         u"ProgramFiles",            u"ProgramFiles(x86)", u"CommonProgramFiles",
    u"CommonProgramFiles(x86)", u"ProgramData",        u"ALLUSERSPROFILE",
};

}  // namespace

// ---------------------------------------------------------------- Processors

bool Processors::Add(std::shared_ptr<ProcessorBase> processor) {
  if (!processor) return false;
  processors_.push_back(std::move(processor));
  return true;
}

bool Processors::Process(LineParser& record) {
  for (const auto& processor : processors_) {
    if (!processor->Process(record)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- PathProcessor

PathProcessor::PathProcessor(qv::platform::DriveTable& drives, EnvironmentReader environment)
    : drives_(drives), environment_(std::move(environment)) {
  if (!environment_) {
    environment_ = [](std::u16string_view name) { return qv::platform::GetEnvironmentVariable(name); };
  }
  Refresh();
}

void PathProcessor::Refresh() {
  qv::platform::DriveTable& drives = drives_;
  const uint32_t mask = drives.GetLogicalDrives();
  if (mask == driveMask_) return;
  driveMask_ = mask;

  for (int index = 0; index < 26; ++index) {
    if ((mask & (1u << index)) == 0) continue;
    const char16_t letter = static_cast<char16_t>(u'A' + index);
    const std::u16string drive{letter, u':'};
    std::optional<std::u16string> device = drives.QueryDosDevice(drive);
    // Device path, NUL and the list's final NUL must fit the buffer.
    if (!device || device->size() + 2 > kMaxPathChars) continue;
    deviceMap_[*device + u'\\'] = drive + u'\\';
  }

  folderList_.clear();
  for (const char16_t* name : kFolderVariables) {
    std::optional<std::u16string> value = environment_(name);
    if (!value || value->empty() || value->size() >= kMaxPathChars) continue;
    folderList_.emplace_back(*value + u'\\', u'%' + std::u16string(name) + u"%\\");
  }
}

bool PathProcessor::Process(LineParser& record) {
  Refresh();
  // Changed in place: a path may be as long as its raw log, and a copy of it
  // would double what the record holds.
  std::u16string* field = record.MutableField(Field::kPath);
  if (field == nullptr) return true;

  std::u16string& path = *field;
  bool changed = false;
  // Prefixes match ignoring ASCII case only, as the C runtime's _wcsnicmp in
  // its default locale.
  for (const auto& [device, root] : deviceMap_) {
    if (qv::platform::StartsWithAsciiNoCase(path, device)) {
      path.replace(0, device.size(), root);
      changed = true;
      break;
    }
  }
  for (const auto& [folder, variable] : folderList_) {
    if (qv::platform::StartsWithAsciiNoCase(path, folder)) {
      path.replace(0, folder.size(), variable);
      changed = true;
      break;
    }
  }
  // A changed path ends at its first U+0000, as one set from text does.
  if (changed) {
    const std::size_t nul = path.find(u'\0');
    if (nul != std::u16string::npos) path.resize(nul);
  }
  return true;
}

// ---------------------------------------------------------------- UserProcessor

UserProcessor::UserProcessor(qv::platform::Clock& clock, qv::platform::DirectoryNameService& directory,
                             qv::platform::AccountResolver& accounts)
    : clock_(clock), directory_(directory), accounts_(accounts) {}

std::optional<std::u16string> UserProcessor::LookUpAccount(const char16_t* sidText) {
  try {
    winacct::sid sid;
    sid.ConvertFromStringSid(sidText);
    std::u16string name;
    std::u16string domain;
    qv::platform::SidNameUse use = qv::platform::SidTypeUnknown;
    sid.LookupSid(accounts_, nullptr, name, domain, use);
    return domain.empty() ? name : domain + u'\\' + name;
  } catch (winacct::ex* e) {
    // Malformed or unknown SID: no account name, nothing cached.
    e->Delete();
    return std::nullopt;
  }
}

std::u16string UserProcessor::TranslateToDirectoryName(const char16_t* sidText,
                                                       std::u16string_view key, uint64_t now) {
  qv::platform::DirectoryNameService& directory = directory_;

  qv::platform::DirectoryHandle handle = nullptr;
  if (directory.Bind(&handle) != 0) {
    lastFailedBind_ = now;
    return {};
  }
  std::u16string name;
  qv::platform::DsNameResult* result = nullptr;
  const char16_t* names[] = {sidText};
  const uint32_t rc =
      directory.CrackNames(handle, qv::platform::kDsNameFlagTrustReferral,
                           qv::platform::kDsSidOrSidHistoryName, qv::platform::kDsFqdn1779Name,
                           1, names, &result);
  if (rc == 0 && result != nullptr && result->count >= 1 && result->items != nullptr) {
    const qv::platform::DsNameResultItem& item = result->items[0];
    if (item.status == qv::platform::kDsNameNoError && item.name != nullptr) {
      name = item.name;
    } else if (item.status == qv::platform::kDsNameErrorNotFound ||
               item.status == qv::platform::kDsNameErrorNotUnique) {
      unknownDirectoryNames_.insert_or_assign(std::u16string(key), now);
    }
  } else if (qv::platform::IsDirectoryUnreachable(rc)) {
    // As good as a failed bind: the next attempt would wait out the same
    // time-out.
    lastFailedBind_ = now;
  }
  if (result != nullptr) directory.FreeNameResult(result);
  directory.Unbind(&handle);
  return name;
}

bool UserProcessor::Process(LineParser& record) {
  const char16_t* user = record.GetField(Field::kUser);
  if (user == nullptr) return true;
  const std::u16string_view key(user);

  std::u16string accountName;
  std::u16string directoryName;
  if (auto found = accountNames_.find(key); found != accountNames_.end()) accountName = found->second;
  if (auto found = directoryNames_.find(key); found != directoryNames_.end()) {
    directoryName = found->second;
  }

  if (accountName.empty()) {
    if (std::optional<std::u16string> looked = LookUpAccount(user)) {
      accountName = std::move(*looked);
      // Stored even when empty: an empty name reads as not cached.
      accountNames_.insert_or_assign(std::u16string(key), accountName);
    }
  }

  if (directoryName.empty()) {
    qv::platform::Clock& clock = clock_;
    const uint64_t now = clock.NowFileTime();
    // Unsigned difference: a clock set back before the failure retries at once.
    bool ask = now - lastFailedBind_ > kBindRetryInterval;
    if (ask) {
      if (auto unknown = unknownDirectoryNames_.find(key); unknown != unknownDirectoryNames_.end()) {
        // Unsigned difference, as above: a clock set back asks again.
        ask = now - unknown->second > kUnknownSidRetention;
        if (ask) unknownDirectoryNames_.erase(unknown);
      }
    }
    if (ask) {
      directoryName = TranslateToDirectoryName(user, key, now);
      if (!directoryName.empty()) directoryNames_.insert_or_assign(std::u16string(key), directoryName);
    }
  }

  if (!accountName.empty()) record.SetField(Field::kNtUser, std::move(accountName));
  if (!directoryName.empty()) record.SetField(Field::kAdUser, std::move(directoryName));
  return true;
}

// ---------------------------------------------------------------- MachineProcessor

MachineProcessor::MachineProcessor(qv::platform::ComputerName& computerName)
    : computerName_([&computerName]() -> std::optional<std::u16string> {
        std::u16string name = computerName.DnsFullyQualified();
        if (name.empty()) return std::nullopt;
        return name;
      }) {}

MachineProcessor::MachineProcessor(ComputerNameReader computerName) : computerName_(std::move(computerName)) {}

bool MachineProcessor::Process(LineParser& record) {
  if (name_.empty()) {
    std::optional<std::u16string> name = computerName_();
    if (!name || name->size() >= kComputerNameChars) return false;
    name_ = std::move(*name);
  }
  record.SetField(Field::kMachine, name_);
  return true;
}

}  // namespace Quarvelon::Logs
