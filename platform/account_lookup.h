#pragma once
// Account look-up by security identifier (SID): the Linux stand-in for the
// Windows SID structure helpers and LookupAccountSidW.
//
// Names come from, in this order:
//  1. an accounts table in the registry store, under a key the caller names
//     (the agent's, in the default environment): one string
//     value (REG_SZ or REG_EXPAND_SZ) per SID, named by the SID's canonical
//     string form ("S-1-5-21-1-2-3-1001"), whose data is "DOMAIN\name" or
//     "name" (account type: user; empty data counts as no entry);
//  2. the well-known SIDs (S-1-5-18 is "NT AUTHORITY\SYSTEM", ...);
//  3. the Unix accounts of this machine: S-1-22-1-<uid> is "Unix User\<user>",
//     S-1-22-2-<gid> is "Unix Group\<group>".
// The environment (platform/env.h) holds the process's resolver; tests hand
// down their own.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/sys_error.h"  // kErrorSuccess

namespace qv::platform {

// Pointer to a SID structure in the Windows layout: revision byte,
// sub-authority count byte, 6 identifier-authority bytes (most significant
// first), then the sub-authorities as 32-bit values in host order.
using PSID = void*;

struct SidIdentifierAuthority {
  uint8_t Value[6];
};

enum SidNameUse : int32_t {
  SidTypeUser = 1,
  SidTypeGroup,
  SidTypeDomain,
  SidTypeAlias,
  SidTypeWellKnownGroup,
  SidTypeDeletedAccount,
  SidTypeInvalid,
  SidTypeUnknown,
  SidTypeComputer,
  SidTypeLabel,
  SidTypeLogonSession,
};

inline constexpr uint8_t kSidRevision = 1;
inline constexpr uint8_t kSidMaxSubAuthorities = 15;

// Windows error numbers of the look-up.
inline constexpr uint32_t kErrorInvalidParameter = 87;
inline constexpr uint32_t kErrorInsufficientBuffer = 122;
inline constexpr uint32_t kErrorNoneMapped = 1332;
inline constexpr uint32_t kErrorInvalidSid = 1337;
inline constexpr uint32_t kRpcServerUnavailable = 1722;

// Bytes needed for a SID with that many sub-authorities.
uint32_t GetSidLengthRequired(uint8_t subAuthorityCount);

// Writes revision, count and authority into a buffer of at least
// GetSidLengthRequired(count) bytes, aligned for 32-bit values. False when
// the count exceeds 15 or an argument is null.
bool InitializeSid(PSID sid, const SidIdentifierAuthority* authority, uint8_t subAuthorityCount);

// Address of sub-authority `index`. REQUIRES: sid was initialised with more
// than `index` sub-authorities.
uint32_t* GetSidSubAuthority(PSID sid, uint32_t index);

// True when the structure has revision 1 and at most 15 sub-authorities.
bool IsValidSid(const void* sid);

// The SID's string form: "S-1-" + authority (decimal below 2^32, else
// "0x" and 12 upper-case hexadecimal digits) + "-" + each sub-authority in
// decimal. REQUIRES: IsValidSid(sid).
std::u16string SidToString(const void* sid);

struct AccountInfo {
  std::u16string name;
  std::u16string domain;
  SidNameUse use = SidTypeUnknown;
};

// Source of account names by SID.
class AccountResolver {
 public:
  virtual ~AccountResolver() = default;
  // Looks up the SID in its string form (as SidToString writes it). Answers
  // kErrorSuccess and fills `account`, or a Windows error number
  // (kErrorNoneMapped when the SID names no account).
  virtual uint32_t Resolve(std::u16string_view sid, AccountInfo& account) = 0;
};

// Data of the accounts-table value named by a SID, if there is one.
using AccountTableReader = std::function<std::optional<std::u16string>(std::u16string_view sid)>;

// This machine's resolver over a given table; `table` may be empty (no
// table). Tests use it to reach the well-known and Unix sources.
std::unique_ptr<AccountResolver> MakeSystemAccountResolver(AccountTableReader table);

class RegistryStore;
// A table reader over the values of `key` in `store` (which must outlive it).
AccountTableReader RegistryAccountTable(RegistryStore& store, std::u16string key);

// LookupAccountSidW's calling shape, answered by `resolver`. `systemName` null or empty means this
// machine (other machines cannot be asked: kRpcServerUnavailable).
// *nameChars and *domainChars give the buffer sizes in characters, terminator
// included. On success both buffers hold NUL-terminated texts, the two counts
// their lengths without terminator, *use the account type; answers 0. When a
// buffer is too small, answers kErrorInsufficientBuffer and sets both counts
// to the sizes needed, terminator included. Other failures answer
// kErrorInvalidParameter, kErrorInvalidSid, kErrorNoneMapped or the
// resolver's error.
uint32_t LookupAccountSidW(AccountResolver& resolver, const char16_t* systemName, const void* sid, char16_t* name,
                           uint32_t* nameChars, char16_t* domain, uint32_t* domainChars,
                           SidNameUse* use);

}  // namespace qv::platform
