#pragma once
// A directory name service for tests.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "platform/directory_names.h"

namespace qv::platform {

// SID string -> distinguished name. Names missing
// from the table come back with kDsNameErrorNotFound. Bind fails while
// bindError is non-zero; CrackNames fails with crackError when non-zero.
// Counts every call; checks that every result is freed and every bind
// undone (OpenResults / OpenBinds). Thread safe.
class FakeDirectoryNameService : public DirectoryNameService {
 public:
  void SetName(const std::u16string& sid, const std::u16string& distinguishedName);
  void SetBindError(uint32_t error);
  void SetCrackError(uint32_t error);

  uint64_t Binds() const;
  uint64_t Cracks() const;
  int64_t OpenBinds() const;
  int64_t OpenResults() const;

  uint32_t Bind(DirectoryHandle* handle) override;
  uint32_t CrackNames(DirectoryHandle handle, uint32_t flags, uint32_t formatOffered,
                      uint32_t formatDesired, uint32_t count, const char16_t* const* names,
                      DsNameResult** result) override;
  void FreeNameResult(DsNameResult* result) override;
  uint32_t Unbind(DirectoryHandle* handle) override;

 private:
  mutable std::mutex mutex_;
  std::map<std::u16string, std::u16string> names_;
  uint32_t bindError_ = 0;
  uint32_t crackError_ = 0;
  uint64_t binds_ = 0;
  uint64_t cracks_ = 0;
  int64_t openBinds_ = 0;
  int64_t openResults_ = 0;
};

}  // namespace qv::platform
