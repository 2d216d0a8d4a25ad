#pragma once
// A registry store held in memory, for tests and benchmarks. Starts empty
// and writable.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/registry.h"

namespace qv::platform {

class MemoryRegistryStore : public RegistryStore {
 public:
  MemoryRegistryStore();
  ~MemoryRegistryStore() override;
  uint32_t Read(std::shared_ptr<const RegistryHive>* hive, std::string* message) override;
  uint32_t Update(const std::function<uint32_t(RegistryHive&)>& edit, std::string* message) override;
  bool IsWritable() const override;

  void SetWritable(bool writable);
  // Makes every Read and Update fail with 13 and `message` (empty restores).
  void SetDamaged(std::string message);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qv::platform
