#pragma once
// Logical drives and their device names: the Linux stand-in for
// GetLogicalDrives and QueryDosDeviceW. This machine has no drive letters, so
// the table is configuration: a registry store key (the caller names it)
// holds one string value per drive, named like "C:", whose data is the device
// path ("\Device\HarddiskVolume2"). Without that key the table is empty
// (mask 0).
//
// GetLogicalDrives is called for every record, so the registry table caches
// the store's key and reads it again at most once a second on the monotonic
// clock. The environment (platform/env.h) holds the process's table; tests
// hand down their own.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

class DriveTable {
 public:
  virtual ~DriveTable() = default;
  // Drives present: bit 0 = A: ... bit 25 = Z:. 0 when there are none.
  virtual uint32_t GetLogicalDrives() = 0;
  // Device path behind a drive name "X:" (letters of any case), or nullopt
  // when the drive is not in the table.
  virtual std::optional<std::u16string> QueryDosDevice(std::u16string_view driveName) = 0;
};

class Clock;
class RegistryStore;

// The table configured under `key` of `store`, re-read at most once a second
// of `clock`'s monotonic time. Store and clock must outlive the table.
std::unique_ptr<DriveTable> NewRegistryDriveTable(RegistryStore& store, Clock& clock, std::u16string key);

// Parses a drive name "X:" (any case) into an index 0..25; -1 otherwise.
int DriveIndex(std::u16string_view driveName);

// GetLogicalDrives's shape over `table`.
uint32_t GetLogicalDrives(DriveTable& table);

// QueryDosDeviceW's shape over `table`: writes the device path,
// NUL, and a second NUL (the end of the name list) into `target`; answers
// the characters stored, both NULs included. Answers 0 when the drive is
// unknown (*error = 2, file not found), the buffer is too small (122,
// insufficient buffer) or an argument is null (87). `error` may be null.
uint32_t QueryDosDeviceW(DriveTable& table, const char16_t* deviceName, char16_t* target, uint32_t targetChars,
                         uint32_t* error = nullptr);

}  // namespace qv::platform
