/*
 * Keeps drives as indices in a sorted map, with index 0 standing for A, and turns "X:" names into
 * indices through DriveIndex. GetLogicalDrives builds a bit mask from the stored indices, and
 * QueryDosDevice looks up one device path. Both count their calls, so tests can check how often
 * the table was read.
 */
#include "tests/support/static_drive_table.h"

namespace qv::platform {

void StaticDriveTable::SetDrive(char16_t letter, std::u16string devicePath) {
  const int index = DriveIndex(std::u16string{letter, u':'});
  // Invalid letters are dropped here, so no negative index is ever stored.
  if (index < 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  drives_[index] = std::move(devicePath);
}

void StaticDriveTable::RemoveDrive(char16_t letter) {
  // This path has no index check; an invalid letter's negative index is never stored, so the erase
  // removes nothing.
  const int index = DriveIndex(std::u16string{letter, u':'});
  std::lock_guard<std::mutex> lock(mutex_);
  drives_.erase(index);
}

uint64_t StaticDriveTable::MaskReads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return maskReads_;
}

uint64_t StaticDriveTable::DeviceQueries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceQueries_;
}

uint32_t StaticDriveTable::GetLogicalDrives() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++maskReads_;
  uint32_t mask = 0;
  // Drives A and C give bits 0 and 2, a mask of 0x5.
  for (const auto& entry : drives_) mask |= 1u << entry.first;
  return mask;
}

std::optional<std::u16string> StaticDriveTable::QueryDosDevice(std::u16string_view driveName) {
  const int index = DriveIndex(driveName);
  std::lock_guard<std::mutex> lock(mutex_);
  // Every query is counted, including ones for drives that do not exist.
  ++deviceQueries_;
  const auto found = drives_.find(index);
  if (found == drives_.end()) return std::nullopt;
  return found->second;
}

}  // namespace qv::platform
