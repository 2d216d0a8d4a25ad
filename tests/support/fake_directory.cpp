/*
 * Stands in for a directory name service. Bind hands out a heap token that records which service
 * made it. CrackNames checks that token and answers each name from the SID table. FreeNameResult
 * and Unbind bring the open counters back down. A test therefore expects Bind, CrackNames,
 * FreeNameResult and Unbind in that order, with OpenBinds and OpenResults back at zero at the end.
 * One mutex guards the table, the injected errors and every counter.
 */
#include "tests/support/fake_directory.h"

namespace qv::platform {
namespace {

constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// Handles of the fake: the address of a per-bind token.
struct FakeBinding {
  FakeDirectoryNameService* owner;
};

}  // namespace

void FakeDirectoryNameService::SetName(const std::u16string& sid,
                                       const std::u16string& distinguishedName) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_[sid] = distinguishedName;
}

void FakeDirectoryNameService::SetBindError(uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  bindError_ = error;
}

void FakeDirectoryNameService::SetCrackError(uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  crackError_ = error;
}

uint64_t FakeDirectoryNameService::Binds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return binds_;
}

uint64_t FakeDirectoryNameService::Cracks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cracks_;
}

int64_t FakeDirectoryNameService::OpenBinds() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openBinds_;
}

int64_t FakeDirectoryNameService::OpenResults() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return openResults_;
}

uint32_t FakeDirectoryNameService::Bind(DirectoryHandle* handle) {
  if (handle == nullptr) return kInvalidParameter;
  std::lock_guard<std::mutex> lock(mutex_);
  // Failed binds are counted too, so a test can see retries. The handle is cleared first, so an
  // injected failure leaves the caller holding null.
  ++binds_;
  *handle = nullptr;
  if (bindError_ != 0) return bindError_;
  *handle = new FakeBinding{this};
  ++openBinds_;
  return 0;
}

uint32_t FakeDirectoryNameService::CrackNames(DirectoryHandle handle, uint32_t, uint32_t formatOffered,
                                              uint32_t formatDesired, uint32_t count,
                                              const char16_t* const* names, DsNameResult** result) {
  if (result == nullptr) return kInvalidParameter;
  *result = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  // Counted before the handle is checked, so rejected calls show up in Cracks as well.
  ++cracks_;
  if (handle == nullptr || static_cast<FakeBinding*>(handle)->owner != this) {
    return kInvalidParameter;
  }
  if (names == nullptr && count != 0) return kInvalidParameter;
  // An injected error returns with *result still null. Nothing is allocated and openResults_ is
  // unchanged, so there is nothing to free.
  if (crackError_ != 0) return crackError_;
  DsNameResult* out = NewNameResult(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto found = names[i] == nullptr ? names_.end() : names_.find(names[i]);
    // A name resolves only when it is in the table and the request is SID to FQDN 1779. Everything
    // else gets kDsNameErrorNotFound with an empty name. For two SIDs where only the first is set,
    // item 0 gets kDsNameNoError and its name, and item 1 gets not-found.
    const bool known = found != names_.end() && formatOffered == kDsSidOrSidHistoryName &&
                       formatDesired == kDsFqdn1779Name;
    SetNameResultItem(out, i, known ? kDsNameNoError : kDsNameErrorNotFound, u"",
                      known ? found->second : std::u16string());
  }
  // Raised only when a result is actually handed out; FreeNameResult lowers it again.
  ++openResults_;
  *result = out;
  return 0;
}

void FakeDirectoryNameService::FreeNameResult(DsNameResult* result) {
  // Freeing null leaves the count untouched.
  if (result == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    --openResults_;
  }
  DeleteNameResult(result);
}

uint32_t FakeDirectoryNameService::Unbind(DirectoryHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return kInvalidParameter;
  auto* binding = static_cast<FakeBinding*>(*handle);
  // A foreign handle is refused without being deleted or cleared.
  if (binding->owner != this) return kInvalidParameter;
  delete binding;
  *handle = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  --openBinds_;
  return 0;
}

}  // namespace qv::platform
