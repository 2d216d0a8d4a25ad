#include "platform/drive_table.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/registry.h"

namespace qv::platform {
namespace {

// How long the registry table's copy is trusted before the store is read
// again. Drive changes are rare; a record every few microseconds must not
// cost a store read each.
constexpr uint64_t kRegistryRecheckMs = 1000;

// Windows error numbers of QueryDosDeviceW.
constexpr uint32_t kFileNotFound = 2;
constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kInsufficientBuffer = 122;

// The table configured under a key of the registry store. Keeps a copy
// and reads the store again at most once per kRegistryRecheckMs of the
// monotonic clock, so GetLogicalDrives costs a clock read and an atomic load
// between checks. A missing key, a damaged store or a value that is not a
// string "X:" contributes nothing.
class RegistryDriveTable : public DriveTable {
 public:
  RegistryDriveTable(RegistryStore& store, Clock& clock, std::u16string key)
      : store_(store), clock_(clock), key_(std::move(key)) {}

  uint32_t GetLogicalDrives() override {
    RefreshIfDue();
    return mask_.load(std::memory_order_acquire);
  }

  std::optional<std::u16string> QueryDosDevice(std::u16string_view driveName) override {
    const int index = DriveIndex(driveName);
    if (index < 0) return std::nullopt;
    RefreshIfDue();
    std::lock_guard<std::mutex> lock(mutex_);
    if (devices_[index].empty()) return std::nullopt;
    return devices_[index];
  }

 private:
  void RefreshIfDue() {
    const uint64_t now = clock_.MonotonicMs();
    if (loaded_.load(std::memory_order_acquire) &&
        now < nextCheckMs_.load(std::memory_order_acquire)) {
      return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (loaded_.load(std::memory_order_relaxed) &&
        now < nextCheckMs_.load(std::memory_order_relaxed)) {
      return;
    }
    std::u16string devices[26];
    uint32_t mask = 0;
    RegistryKey key(&store_);
    std::vector<RegValue> values;
    if (key.Open(key_, RegAccess::kRead) == 0 && key.ListValues(&values) == 0) {
      for (const RegValue& value : values) {
        const int index = DriveIndex(value.name);
        std::u16string text;
        if (index < 0 || (value.type != REG_SZ && value.type != REG_EXPAND_SZ) ||
            !RegDataToString(value.data, &text) || text.empty()) {
          continue;
        }
        devices[index] = std::move(text);
        mask |= 1u << index;
      }
    }
    for (int i = 0; i < 26; ++i) devices_[i] = std::move(devices[i]);
    mask_.store(mask, std::memory_order_release);
    nextCheckMs_.store(now + kRegistryRecheckMs, std::memory_order_release);
    loaded_.store(true, std::memory_order_release);
  }

  RegistryStore& store_;
  Clock& clock_;
  const std::u16string key_;
  std::mutex mutex_;
  std::u16string devices_[26];
  std::atomic<uint32_t> mask_{0};
  std::atomic<uint64_t> nextCheckMs_{0};
  std::atomic<bool> loaded_{false};
};

}  // namespace

int DriveIndex(std::u16string_view driveName) {
  if (driveName.size() != 2 || driveName[1] != u':') return -1;
  const char16_t letter = driveName[0];
  if (letter >= u'A' && letter <= u'Z') return letter - u'A';
  if (letter >= u'a' && letter <= u'z') return letter - u'a';
  return -1;
}

std::unique_ptr<DriveTable> NewRegistryDriveTable(RegistryStore& store, Clock& clock, std::u16string key) {
  return std::make_unique<RegistryDriveTable>(store, clock, std::move(key));
}

uint32_t GetLogicalDrives(DriveTable& table) { return table.GetLogicalDrives(); }

uint32_t QueryDosDeviceW(DriveTable& table, const char16_t* deviceName, char16_t* target, uint32_t targetChars,
                         uint32_t* error) {
  uint32_t ignored = 0;
  uint32_t& err = error != nullptr ? *error : ignored;
  if (deviceName == nullptr || target == nullptr) {
    err = kInvalidParameter;
    return 0;
  }
  const std::optional<std::u16string> device =
      table.QueryDosDevice(std::u16string_view(deviceName));
  if (!device) {
    err = kFileNotFound;
    return 0;
  }
  // The name list: the device path, its NUL, and the NUL that ends the list.
  const size_t needed = device->size() + 2;
  if (needed > targetChars) {
    err = kInsufficientBuffer;
    return 0;
  }
  std::memcpy(target, device->data(), device->size() * sizeof(char16_t));
  target[device->size()] = u'\0';
  target[device->size() + 1] = u'\0';
  err = 0;
  return static_cast<uint32_t>(needed);
}

}  // namespace qv::platform
