/*
 * Keeps a registry hive in memory behind one mutex and hands it out as a shared, read-only
 * snapshot. Read returns the current pointer. Update copies the hive, lets the edit change the
 * copy, and stores the copy only when the edit succeeds, so a reader still holding an earlier
 * snapshot never sees a half-made change. While a damage message is set, both calls fail with that
 * message before looking at the hive.
 */
#include "tests/support/memory_registry_store.h"

#include <mutex>

namespace qv::platform {

struct MemoryRegistryStore::State {
  mutable std::mutex mutex;
  // Never null: it starts as an empty hive, and each Update either keeps it or replaces it with a
  // fresh copy.
  std::shared_ptr<const RegistryHive> hive = std::make_shared<RegistryHive>();
  bool writable = true;
  std::string damage;
};

MemoryRegistryStore::MemoryRegistryStore() : state_(std::make_unique<State>()) {}
MemoryRegistryStore::~MemoryRegistryStore() = default;

uint32_t MemoryRegistryStore::Read(std::shared_ptr<const RegistryHive>* hive, std::string* message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->damage.empty()) {
    // The caller may pass a null message when it only needs the code.
    if (message != nullptr) *message = state_->damage;
    return kErrorInvalidData;
  }
  *hive = state_->hive;
  return kErrorSuccess;
}

uint32_t MemoryRegistryStore::Update(const std::function<uint32_t(RegistryHive&)>& edit, std::string* message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->damage.empty()) {
    if (message != nullptr) *message = state_->damage;
    return kErrorInvalidData;
  }
  // The edit works on a private copy, so an edit that fails partway leaves the stored hive exactly
  // as it was.
  auto copy = std::make_shared<RegistryHive>(*state_->hive);
  const uint32_t result = edit(*copy);
  // The edit's own code is returned unchanged, success or not.
  if (result == kErrorSuccess) state_->hive = std::move(copy);
  return result;
}

bool MemoryRegistryStore::IsWritable() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->writable;
}

void MemoryRegistryStore::SetWritable(bool writable) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->writable = writable;
}

void MemoryRegistryStore::SetDamaged(std::string message) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->damage = std::move(message);
}

}  // namespace qv::platform
