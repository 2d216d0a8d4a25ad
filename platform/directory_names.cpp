/*
 * Allocates and frees DsNameResult arrays, and gives the Ds* calls their Windows calling shape
 * over a DirectoryNameService. A result comes from NewNameResult and gets each item's texts
 * through SetNameResultItem. It is released by DeleteNameResult, which frees every item's texts,
 * then the array, then the result.
 */
#include "platform/directory_names.h"

#include <cstring>
#include <new>

namespace qv::platform {
namespace {

constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

// Returns a NUL-terminated heap copy, which the owner frees with delete[].
char16_t* CopyText(const std::u16string& text) {
  auto* out = new char16_t[text.size() + 1];
  std::memcpy(out, text.data(), text.size() * sizeof(char16_t));
  out[text.size()] = u'\0';
  return out;
}


}  // namespace

DsNameResult* NewNameResult(uint32_t count) {
  auto* result = new DsNameResult;
  result->count = count;
  // A count of 0 leaves items null, and DeleteNameResult's loop then never touches it.
  result->items = count == 0 ? nullptr : new DsNameResultItem[count];
  return result;
}

void SetNameResultItem(DsNameResult* result, uint32_t index, uint32_t status,
                       const std::u16string& domain, const std::u16string& name) {
  // Precondition: index is below result->count. Texts the item already holds are freed before the
  // new copies replace them.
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

uint32_t DsBindW(DirectoryNameService& service, const char16_t* domainController, const char16_t* dnsDomainName,
                 DirectoryHandle* handle) {
  if (handle == nullptr) return kInvalidParameter;
  *handle = nullptr;
  // Only this computer's own domain is reachable.
  if ((domainController != nullptr && domainController[0] != u'\0') ||
      (dnsDomainName != nullptr && dnsDomainName[0] != u'\0')) {
    // A named domain controller or domain fails here without asking the service; null and empty
    // texts both mean this computer's own domain.
    return kDsErrorNoSuchDomain;
  }
  // *handle was set to null above, so it stays null unless the service's Bind sets it.
  return service.Bind(handle);
}

uint32_t DsCrackNamesW(DirectoryNameService& service, DirectoryHandle handle, uint32_t flags, uint32_t formatOffered,
                       uint32_t formatDesired, uint32_t count, const char16_t* const* names,
                       DsNameResult** result) {
  return service.CrackNames(handle, flags, formatOffered, formatDesired,
                                                  count, names, result);
}

void DsFreeNameResultW(DirectoryNameService& service, DsNameResult* result) {
  service.FreeNameResult(result);
}

uint32_t DsUnBindW(DirectoryNameService& service, DirectoryHandle* handle) { return service.Unbind(handle); }

}  // namespace qv::platform
