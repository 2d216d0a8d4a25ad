#pragma once
// A drive table held in memory, for tests and benchmarks.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/drive_table.h"

namespace qv::platform {

// Thread safe.
class StaticDriveTable : public DriveTable {
 public:
  StaticDriveTable() = default;
  // Adds or replaces drive `letter` ('A' to 'Z', any case); other letters
  // are ignored. RemoveDrive drops it.
  void SetDrive(char16_t letter, std::u16string devicePath);
  void RemoveDrive(char16_t letter);
  // Number of GetLogicalDrives / QueryDosDevice calls so far.
  uint64_t MaskReads() const;
  uint64_t DeviceQueries() const;

  uint32_t GetLogicalDrives() override;
  std::optional<std::u16string> QueryDosDevice(std::u16string_view driveName) override;

 private:
  mutable std::mutex mutex_;
  std::map<int, std::u16string> drives_;  // by index 0 = A
  uint64_t maskReads_ = 0;
  uint64_t deviceQueries_ = 0;
};

}  // namespace qv::platform
