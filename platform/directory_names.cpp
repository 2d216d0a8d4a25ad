#include "platform/directory_names.h"

#include "platform/directory_names_ldap.h"

#include <atomic>
#include <cstring>
#include <new>

namespace qv::platform {
namespace {

constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

char16_t* CopyText(const std::u16string& text) {
  auto* out = new char16_t[text.size() + 1];
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
  return out;
}

std::atomic<DirectoryNameService*> g_testService{nullptr};

// Handles of the fake: the address of a per-bind token.
struct FakeBinding {
  FakeDirectoryNameService* owner;
};

}  // namespace

DsNameResult* NewNameResult(uint32_t count) {
  auto* result = new DsNameResult;
  result->count = count;
  result->items = count == 0 ? nullptr : new DsNameResultItem[count];
  return result;
}

void SetNameResultItem(DsNameResult* result, uint32_t index, uint32_t status,
                       const std::u16string& domain, const std::u16string& name) {
  DsNameResultItem& item = result->items[index];
  delete[] item.domain;
  delete[] item.name;
  item.domain = nullptr;
  item.name = nullptr;
  item.status = status;
  item.domain = CopyText(domain);
  item.name = CopyText(name);
}

void DeleteNameResult(DsNameResult* result) {
  if (result == nullptr) return;
  for (uint32_t i = 0; i < result->count; ++i) {
    delete[] result->items[i].domain;
    delete[] result->items[i].name;
  }
  delete[] result->items;
  delete result;
}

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
  ++cracks_;
  if (handle == nullptr || static_cast<FakeBinding*>(handle)->owner != this) {
    return kInvalidParameter;
  }
  if (names == nullptr && count != 0) return kInvalidParameter;
  if (crackError_ != 0) return crackError_;
  DsNameResult* out = NewNameResult(count);
  for (uint32_t i = 0; i < count; ++i) {
    const auto found = names[i] == nullptr ? names_.end() : names_.find(names[i]);
    const bool known = found != names_.end() && formatOffered == kDsSidOrSidHistoryName &&
                       formatDesired == kDsFqdn1779Name;
    SetNameResultItem(out, i, known ? kDsNameNoError : kDsNameErrorNotFound, u"",
                      known ? found->second : std::u16string());
  }
  ++openResults_;
  *result = out;
  return 0;
}

void FakeDirectoryNameService::FreeNameResult(DsNameResult* result) {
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
  if (binding->owner != this) return kInvalidParameter;
  delete binding;
  *handle = nullptr;
  std::lock_guard<std::mutex> lock(mutex_);
  --openBinds_;
  return 0;
}

DirectoryNameService& DefaultDirectoryNameService() {
  if (DirectoryNameService* injected = g_testService.load(std::memory_order_acquire)) {
    return *injected;
  }
  // Never destroyed: working threads may still translate while the process
  // exits.
  static auto* configured = new LdapDirectoryNameService();
  return *configured;
}

void SetDirectoryNameServiceForTesting(DirectoryNameService* service) {
  g_testService.store(service, std::memory_order_release);
}

uint32_t DsBindW(const char16_t* domainController, const char16_t* dnsDomainName,
                 DirectoryHandle* handle) {
  if (handle == nullptr) return kInvalidParameter;
  *handle = nullptr;
  // Only this computer's own domain is reachable.
  if ((domainController != nullptr && domainController[0] != u'\0') ||
      (dnsDomainName != nullptr && dnsDomainName[0] != u'\0')) {
    return kDsErrorNoSuchDomain;
  }
  return DefaultDirectoryNameService().Bind(handle);
}

uint32_t DsCrackNamesW(DirectoryHandle handle, uint32_t flags, uint32_t formatOffered,
                       uint32_t formatDesired, uint32_t count, const char16_t* const* names,
                       DsNameResult** result) {
  return DefaultDirectoryNameService().CrackNames(handle, flags, formatOffered, formatDesired,
                                                  count, names, result);
}

void DsFreeNameResultW(DsNameResult* result) {
  DefaultDirectoryNameService().FreeNameResult(result);
}

uint32_t DsUnBindW(DirectoryHandle* handle) { return DefaultDirectoryNameService().Unbind(handle); }

}  // namespace qv::platform
