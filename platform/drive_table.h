#pragma once
// Logical drives and their device names: the Linux stand-in for
// GetLogicalDrives and QueryDosDeviceW. This machine has no drive letters, so
// the table is configuration: the registry store key kDosDevicesKey holds one
// string value per drive, named like "C:", whose data is the device path
// ("\Device\HarddiskVolume2"). Without that key the table is empty (mask 0).
//
// GetLogicalDrives is called for every record, so the default table caches
// the store's key and reads it again only when the registry file changed
// (checked at most once a second on the monotonic clock). Tests put their own
// table in place.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr char16_t kDosDevicesKey[] = u"Software\\Quarvelon\\QvAgent\\DosDevices";

class DriveTable {
 public:
  virtual ~DriveTable() = default;
  // Drives present: bit 0 = A: ... bit 25 = Z:. 0 when there are none.
  virtual uint32_t GetLogicalDrives() = 0;
  // Device path behind a drive name "X:" (letters of any case), or nullopt
  // when the drive is not in the table.
  virtual std::optional<std::u16string> QueryDosDevice(std::u16string_view driveName) = 0;
};

// A table held in memory: what tests and benchmarks inject. Thread safe.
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

class Clock;
class RegistryStore;

// The table configured in `store` (null: DefaultRegistryStore() at each
// read), re-read at most once a second of `clock`'s monotonic time (null:
// DefaultClock()). Both must outlive the table.
std::unique_ptr<DriveTable> NewRegistryDriveTable(RegistryStore* store = nullptr,
                                                  Clock* clock = nullptr);

// Parses a drive name "X:" (any case) into an index 0..25; -1 otherwise.
int DriveIndex(std::u16string_view driveName);

// The process's table: the one set for testing, else the registry-backed one.
DriveTable& DefaultDriveTable();

// Replaces the process's table, for tests; null puts the registry table back.
// The table must outlive its use.
void SetDriveTableForTesting(DriveTable* table);

// GetLogicalDrives's shape over DefaultDriveTable().
uint32_t GetLogicalDrives();

// QueryDosDeviceW's shape over DefaultDriveTable(): writes the device path,
// NUL, and a second NUL (the end of the name list) into `target`; answers
// the characters stored, both NULs included. Answers 0 when the drive is
// unknown (*error = 2, file not found), the buffer is too small (122,
// insufficient buffer) or an argument is null (87). `error` may be null.
uint32_t QueryDosDeviceW(const char16_t* deviceName, char16_t* target, uint32_t targetChars,
                         uint32_t* error = nullptr);

}  // namespace qv::platform
