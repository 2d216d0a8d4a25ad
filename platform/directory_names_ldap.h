#pragma once
// The directory name service over LDAP (OpenLDAP client library). A machine
// that belongs to a Windows domain reaches the domain's directory over LDAP;
// translating a SID into the account's distinguished name is a search of the
// base DN for the one entry whose SID attribute equals the SID.
//
// Settings live in the registry store under a key the owner names:
//   Uri           one or more ldap:// or ldaps:// URIs, separated by blanks,
//                 tried in order, each with an equal share of the time
//                 left. Without it the service cannot bind
//                 (kDsErrorNoSuchDomain) and says nothing: the machine is
//                 outside any domain.
//   BaseDn        where the search starts (subtree).
//   BindDn, PasswordFile
//                 simple bind with the password read from the file (first
//                 line). The file must be a regular file that neither group
//                 nor others may read. Both absent: anonymous bind.
//   SidAttribute  default objectSid, compared in the binary form a Windows
//                 directory stores; any other attribute (sambaSID,
//                 ipaNTSecurityIdentifier) holds the string form.
//   TimeoutMs     bound of each bind and each translation (default 2000).
//   CaFile        PEM file of the authorities trusted for the server
//                 certificate (default: the system's trust store).
//
// Security: a simple bind (a password) goes out only over ldaps:// or after
// StartTLS, unless the connected peer is a loopback address; the server
// certificate and its name are always verified. The password is never
// logged or kept after the bind. Every byte of a binary SID is escaped in
// the filter (RFC 4515), and the string form is rebuilt from the parsed
// numbers, so no record can change the search.
//
// The connection is kept open across look-ups and rebuilt when it breaks or
// the settings change. Thread safe: calls are serialised on the connection,
// and a call that cannot have it within its time bound fails with
// kDsErrorTimeout.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/directory_names.h"

namespace qv::platform {

class DebugOutput;
class RegistryStore;

struct DirectorySettings {
  std::vector<std::string> uris;  // empty: not configured
  std::string baseDn;
  std::string bindDn;
  std::string passwordFile;
  std::string sidAttribute = "objectSid";
  std::string caFile;
  uint32_t timeoutMs = 2000;

  friend bool operator==(const DirectorySettings&, const DirectorySettings&) = default;
};

// Reads the settings under `key`. A missing key or Uri gives true and no URIs. False
// with `*error` when a value is unusable (a URI that is not ldap:// or
// ldaps://, an attribute name that is not one, BindDn without
// PasswordFile or the reverse, a zero time-out, a wrong value type).
bool ReadDirectorySettings(RegistryStore& store, std::u16string_view key, DirectorySettings* settings,
                           std::string* error);

// True when `attribute` holds SIDs in binary form (objectSid, any case).
bool SidAttributeIsBinary(std::string_view attribute);

// The binary form of a SID string (revision, count, 6-byte authority most
// significant first, sub-authorities little-endian), with the number rules of
// the SID string parser: decimal, octal after "0", hexadecimal after "0x".
// False for anything that is not a SID.
bool SidTextToBinary(std::u16string_view text, std::string* binary);
// The canonical string form of a binary SID ("S-1-5-21-..."; an authority of
// 2^32 or more in hexadecimal, "0x" and 12 digits). REQUIRES: a valid binary form.
std::string SidBinaryToText(std::string_view binary);

// An assertion value of an LDAP filter: with `everyByte` each byte becomes
// "\xx"; otherwise only NUL, "(", ")", "*" and "\" are escaped.
std::string EscapeFilterValue(std::string_view value, bool everyByte);

class LdapDirectoryNameService : public DirectoryNameService {
 public:
  // Whether a simple bind may go out in the clear to a loopback peer (a
  // server on this machine); a deployment that distrusts local ports asks
  // for TLS there too.
  enum class LoopbackBind { kAllowPlain, kRequireTls };

  // Reads the settings under `settingsKey` of `store` at every Bind, and
  // reports its troubles to `debug`. Both must outlive the service.
  LdapDirectoryNameService(RegistryStore& store, std::u16string settingsKey, DebugOutput& debug,
                           LoopbackBind loopback = LoopbackBind::kAllowPlain);
  ~LdapDirectoryNameService() override;
  LdapDirectoryNameService(const LdapDirectoryNameService&) = delete;
  LdapDirectoryNameService& operator=(const LdapDirectoryNameService&) = delete;

  // Makes sure a bound connection exists (connecting and binding when there
  // is none) and hands out a handle. kDsErrorNoSuchDomain when not
  // configured or the settings are unusable, kDsErrorLogonFailure when the
  // credentials are refused or the password file is unusable,
  // kDsErrorServerUnavailable when no server could be reached over an
  // acceptable channel, kDsErrorTimeout past TimeoutMs.
  uint32_t Bind(DirectoryHandle* handle) override;
  // Searches each SID (formats: offered kDsSidOrSidHistoryName, desired
  // kDsFqdn1779Name; anything else is not found). Per item: kDsNameNoError
  // and the DN, kDsNameErrorNotFound (no entry, or not a SID), or
  // kDsNameErrorNotUnique. The whole call fails with kDsErrorTimeout or
  // kDsErrorServerUnavailable (a broken connection is rebuilt once first),
  // or kDsErrorGeneric for another directory error.
  uint32_t CrackNames(DirectoryHandle handle, uint32_t flags, uint32_t formatOffered,
                      uint32_t formatDesired, uint32_t count, const char16_t* const* names,
                      DsNameResult** result) override;
  void FreeNameResult(DsNameResult* result) override;
  // Gives the handle back; the connection stays open for the next look-up.
  uint32_t Unbind(DirectoryHandle* handle) override;

  // Successful connect-and-bind sequences so far.
  uint64_t Connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform
