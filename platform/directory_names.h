#pragma once
// Directory name translation: the Linux stand-in for DsBindW, DsCrackNamesW,
// DsFreeNameResultW and DsUnBindW. The environment's service (platform/env.h)
// searches an LDAP directory configured in the registry store
// (platform/directory_names_ldap.h); without that configuration it cannot
// bind (kDsErrorNoSuchDomain), as a computer outside any domain. Tests hand
// down a service of their own.
#include <cstdint>
#include <string>

namespace qv::platform {

using DirectoryHandle = void*;

// Name formats and flags of DsCrackNamesW (Windows values).
inline constexpr uint32_t kDsFqdn1779Name = 1;
inline constexpr uint32_t kDsSidOrSidHistoryName = 11;
inline constexpr uint32_t kDsNameFlagTrustReferral = 8;

// Per-item status of a translation.
inline constexpr uint32_t kDsNameNoError = 0;
inline constexpr uint32_t kDsNameErrorNotFound = 2;
inline constexpr uint32_t kDsNameErrorNotUnique = 3;

// What a bind answers on a computer outside any domain (ERROR_NO_SUCH_DOMAIN).
inline constexpr uint32_t kDsErrorNoSuchDomain = 1355;
// The directory refused the credentials (ERROR_LOGON_FAILURE).
inline constexpr uint32_t kDsErrorLogonFailure = 1326;
// No server could be reached, or the connection broke (RPC_S_SERVER_UNAVAILABLE).
inline constexpr uint32_t kDsErrorServerUnavailable = 1722;
// The directory did not answer in time (ERROR_TIMEOUT).
inline constexpr uint32_t kDsErrorTimeout = 1460;
// Any other failure the directory reported (ERROR_DS_GENERIC_ERROR).
inline constexpr uint32_t kDsErrorGeneric = 8341;

// True for the errors that say the directory is out of reach (not answering
// or unreachable) rather than that one request failed: a caller should treat
// them like a failed bind and hold back.
inline bool IsDirectoryUnreachable(uint32_t error) {
  return error == kDsErrorServerUnavailable || error == kDsErrorTimeout;
}

struct DsNameResultItem {
  uint32_t status = kDsNameErrorNotFound;
  char16_t* domain = nullptr;
  char16_t* name = nullptr;
};

struct DsNameResult {
  uint32_t count = 0;
  DsNameResultItem* items = nullptr;
};

class DirectoryNameService {
 public:
  virtual ~DirectoryNameService() = default;
  // Binds to the directory of this computer's domain. 0 and a handle, or a
  // Windows error.
  virtual uint32_t Bind(DirectoryHandle* handle) = 0;
  // Translates `count` names. 0 and a result (free it with FreeNameResult),
  // or a Windows error and no result.
  virtual uint32_t CrackNames(DirectoryHandle handle, uint32_t flags, uint32_t formatOffered,
                              uint32_t formatDesired, uint32_t count, const char16_t* const* names,
                              DsNameResult** result) = 0;
  virtual void FreeNameResult(DsNameResult* result) = 0;
  virtual uint32_t Unbind(DirectoryHandle* handle) = 0;
};

// A result of `count` items allocated for DeleteNameResult; texts are copied.
DsNameResult* NewNameResult(uint32_t count);
void SetNameResultItem(DsNameResult* result, uint32_t index, uint32_t status,
                       const std::u16string& domain, const std::u16string& name);
void DeleteNameResult(DsNameResult* result);

// The Windows calling shapes over `service`. DsBindW's controller and domain
// must be null (this computer's domain).
uint32_t DsBindW(DirectoryNameService& service, const char16_t* domainController, const char16_t* dnsDomainName,
                 DirectoryHandle* handle);
uint32_t DsCrackNamesW(DirectoryNameService& service, DirectoryHandle handle, uint32_t flags, uint32_t formatOffered,
                       uint32_t formatDesired, uint32_t count, const char16_t* const* names,
                       DsNameResult** result);
void DsFreeNameResultW(DirectoryNameService& service, DsNameResult* result);
uint32_t DsUnBindW(DirectoryNameService& service, DirectoryHandle* handle);

}  // namespace qv::platform
