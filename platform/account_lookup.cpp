/*
 * Builds, checks and prints binary security identifiers in their Windows layout, and maps their
 * text form to account names for a LookupAccountSidW-style entry point. LookupAccountSidW checks
 * its arguments, turns the binary identifier into text with SidToString, and asks an
 * AccountResolver. The system resolver tries a caller-supplied account table first, then a fixed
 * list of well-known identifiers, then the S-1-22-1- and S-1-22-2- forms, which map to Unix user
 * and group ids through the passwd and group databases. Results are copied out with a two-call
 * buffer protocol: a first call with small buffers learns the sizes needed.
 */
#include "platform/account_lookup.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/registry.h"
#include "platform/utf.h"

namespace qv::platform {

namespace {

// Revision byte, count byte and the six-byte authority; sub-authorities follow as 32-bit values.
constexpr size_t kSidHeaderBytes = 8;

// Widens byte by byte, so it suits only the ASCII text SidToString produces.
std::u16string AsciiToWide(std::string_view text) { return std::u16string(text.begin(), text.end()); }

struct WellKnown {
  const char16_t* sid;
  const char16_t* domain;
  const char16_t* name;
  SidNameUse use;
};

// Matched by exact text, so "s-1-5-18" or a form with leading zeros finds no entry.
constexpr WellKnown kWellKnown[] = {
    {u"S-1-0-0", u"", u"NULL SID", SidTypeWellKnownGroup},
    {u"S-1-1-0", u"", u"Everyone", SidTypeWellKnownGroup},
    {u"S-1-2-0", u"", u"LOCAL", SidTypeWellKnownGroup},
    {u"S-1-3-0", u"", u"CREATOR OWNER", SidTypeWellKnownGroup},
    {u"S-1-3-1", u"", u"CREATOR GROUP", SidTypeWellKnownGroup},
    {u"S-1-5-1", u"NT AUTHORITY", u"DIALUP", SidTypeWellKnownGroup},
    {u"S-1-5-2", u"NT AUTHORITY", u"NETWORK", SidTypeWellKnownGroup},
    {u"S-1-5-3", u"NT AUTHORITY", u"BATCH", SidTypeWellKnownGroup},
    {u"S-1-5-4", u"NT AUTHORITY", u"INTERACTIVE", SidTypeWellKnownGroup},
    {u"S-1-5-6", u"NT AUTHORITY", u"SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-7", u"NT AUTHORITY", u"ANONYMOUS LOGON", SidTypeWellKnownGroup},
    {u"S-1-5-11", u"NT AUTHORITY", u"Authenticated Users", SidTypeWellKnownGroup},
    {u"S-1-5-18", u"NT AUTHORITY", u"SYSTEM", SidTypeWellKnownGroup},
    {u"S-1-5-19", u"NT AUTHORITY", u"LOCAL SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-20", u"NT AUTHORITY", u"NETWORK SERVICE", SidTypeWellKnownGroup},
    {u"S-1-5-32-544", u"BUILTIN", u"Administrators", SidTypeAlias},
    {u"S-1-5-32-545", u"BUILTIN", u"Users", SidTypeAlias},
    {u"S-1-5-32-546", u"BUILTIN", u"Guests", SidTypeAlias},
    {u"S-1-5-32-551", u"BUILTIN", u"Backup Operators", SidTypeAlias},
};

// Reads "<prefix><decimal id>" with a 32-bit id, nothing after it.
bool ParseUnixId(std::u16string_view sid, std::u16string_view prefix, uint32_t& id) {
  // A bare prefix such as "S-1-22-1-" is rejected, since an id needs at least one digit.
  if (sid.size() <= prefix.size() || sid.substr(0, prefix.size()) != prefix) return false;
  uint64_t value = 0;
  for (char16_t c : sid.substr(prefix.size())) {
    if (c < u'0' || c > u'9') return false;
    value = value * 10 + (c - u'0');
    // Checked after each digit: "S-1-22-1-4294967295" parses, "S-1-22-1-4294967296" fails.
    if (value > 0xFFFFFFFFu) return false;
  }
  id = static_cast<uint32_t>(value);
  return true;
}

// Runs a getpwuid_r-style call with a growing buffer. Answers 0 and the
// name, kErrorNoneMapped when there is no such entry.
template <typename Entry, typename Call, typename NameOf>
uint32_t ReentrantLookup(Call call, NameOf nameOf, std::string& name) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  // A sysconf answer of -1 (no limit known) falls back to 1024 bytes.
  size_t size = hint > 0 ? static_cast<size_t>(hint) : 1024;
  constexpr size_t kMaxBuffer = size_t{1} << 20;
  for (;;) {
    std::vector<char> buffer(size);
    Entry entry{};
    Entry* result = nullptr;
    const int rc = call(&entry, buffer.data(), buffer.size(), &result);
    // Doubles on ERANGE, 1024, 2048 and so on, up to 1 MiB; an ERANGE at that size ends as
    // kErrorNoneMapped.
    if (rc == ERANGE && size < kMaxBuffer) {
      size *= 2;
      continue;
    }
    // Any other error and "no such entry" (result null) both answer kErrorNoneMapped.
    if (rc != 0 || result == nullptr) return kErrorNoneMapped;
    name = nameOf(*result);
    return kErrorSuccess;
  }
}

class SystemAccountResolver final : public AccountResolver {
 public:
  explicit SystemAccountResolver(AccountTableReader table) : table_(std::move(table)) {}

  uint32_t Resolve(std::u16string_view sid, AccountInfo& account) override {
    if (table_) {
      // An empty table entry counts as absent and falls through to the well-known list.
      if (auto data = table_(sid); data && !data->empty()) {
        // Split at the first backslash: "HOST\alice" gives domain "HOST" and name "alice"; "alice"
        // gives an empty domain.
        const size_t slash = data->find(u'\\');
        if (slash == std::u16string::npos) {
          account.domain.clear();
          account.name = *data;
        } else {
          account.domain = data->substr(0, slash);
          account.name = data->substr(slash + 1);
        }
        // Entries from the table are always reported as users.
        account.use = SidTypeUser;
        return kErrorSuccess;
      }
    }
    for (const auto& known : kWellKnown) {
      if (sid == known.sid) {
        account.domain = known.domain;
        account.name = known.name;
        account.use = known.use;
        return kErrorSuccess;
      }
    }
    uint32_t id = 0;
    std::string name;
    if (ParseUnixId(sid, u"S-1-22-1-", id)) {
      const uint32_t rc = ReentrantLookup<passwd>(
          [id](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(id, e, b, n, r); },
          [](const passwd& e) { return std::string(e.pw_name ? e.pw_name : ""); }, name);
      // A Unix id with no passwd or group entry ends the lookup with that error; nothing later is
      // tried.
      if (rc != kErrorSuccess) return rc;
      account.domain = u"Unix User";
      account.name = Utf8ToUtf16(name);
      account.use = SidTypeUser;
      return kErrorSuccess;
    }
    if (ParseUnixId(sid, u"S-1-22-2-", id)) {
      const uint32_t rc = ReentrantLookup<group>(
          [id](group* e, char* b, size_t n, group** r) { return getgrgid_r(id, e, b, n, r); },
          [](const group& e) { return std::string(e.gr_name ? e.gr_name : ""); }, name);
      if (rc != kErrorSuccess) return rc;
      account.domain = u"Unix Group";
      account.name = Utf8ToUtf16(name);
      account.use = SidTypeGroup;
      return kErrorSuccess;
    }
    return kErrorNoneMapped;
  }

 private:
  AccountTableReader table_;
};

}  // namespace

uint32_t GetSidLengthRequired(uint8_t subAuthorityCount) {
  // Example: two sub-authorities need 8 + 4 * 2 = 16 bytes.
  return static_cast<uint32_t>(kSidHeaderBytes + 4u * subAuthorityCount);
}

bool InitializeSid(PSID sid, const SidIdentifierAuthority* authority, uint8_t subAuthorityCount) {
  if (sid == nullptr || authority == nullptr || subAuthorityCount > kSidMaxSubAuthorities) return false;
  auto* bytes = static_cast<uint8_t*>(sid);
  bytes[0] = kSidRevision;
  bytes[1] = subAuthorityCount;
  // Only the header is written; the caller fills each sub-authority through GetSidSubAuthority.
  std::memcpy(bytes + 2, authority->Value, 6);
  return true;
}

uint32_t* GetSidSubAuthority(PSID sid, uint32_t index) {
  // Sub-authority i sits at offset 8 + 4 * i: index 1 is bytes 12 to 15.
  return reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(sid) + kSidHeaderBytes + 4u * index);
}

bool IsValidSid(const void* sid) {
  if (sid == nullptr) return false;
  const auto* bytes = static_cast<const uint8_t*>(sid);
  // Only the header is checked: the revision and a count within the maximum.
  return bytes[0] == kSidRevision && bytes[1] <= kSidMaxSubAuthorities;
}

std::u16string SidToString(const void* sid) {
  const auto* bytes = static_cast<const uint8_t*>(sid);
  uint64_t authority = 0;
  // The six authority bytes are read big-endian: bytes 0,0,0,0,0,5 give 5.
  for (int i = 0; i < 6; ++i) authority = (authority << 8) | bytes[2 + i];
  // Longest form: "S-255-0x" + 12 digits + 15 * ("-" + 10 digits).
  char text[8 + 12 + 15 * 11 + 8];
  // Authorities that fit 32 bits print in decimal, larger ones in hex with twelve digits, so bytes
  // 1 and 5 print "S-1-5".
  int length = authority <= 0xFFFFFFFFu
                   ? std::snprintf(text, sizeof text, "S-%u-%llu", bytes[0], static_cast<unsigned long long>(authority))
                   : std::snprintf(text, sizeof text, "S-%u-0x%012llX", bytes[0],
                                   static_cast<unsigned long long>(authority));
  for (uint8_t i = 0; i < bytes[1] && i < kSidMaxSubAuthorities; ++i) {
    uint32_t sub = 0;
    // Sub-authorities are read in host byte order; 18 appends "-18", giving "S-1-5-18".
    std::memcpy(&sub, bytes + kSidHeaderBytes + 4u * i, 4);
    length += std::snprintf(text + length, sizeof text - static_cast<size_t>(length), "-%u", sub);
  }
  return AsciiToWide(std::string_view(text, static_cast<size_t>(length)));
}

AccountTableReader RegistryAccountTable(RegistryStore& store, std::u16string key) {
  // The lambda holds the store by reference, so the store must outlive every reader made here; the
  // key name is moved in.
  return [&store, key = std::move(key)](std::u16string_view sid) -> std::optional<std::u16string> {
    RegistryKey handle(&store);
    if (handle.Open(key, RegAccess::kRead) != 0) return std::nullopt;
    std::u16string data;
    // The identifier's text is the value name, and the key is reopened on each lookup.
    if (handle.QueryString(sid, &data) != 0) return std::nullopt;
    return data;
  };
}

std::unique_ptr<AccountResolver> MakeSystemAccountResolver(AccountTableReader table) {
  return std::make_unique<SystemAccountResolver>(std::move(table));
}

uint32_t LookupAccountSidW(AccountResolver& resolver, const char16_t* systemName, const void* sid, char16_t* name,
                           uint32_t* nameChars, char16_t* domain, uint32_t* domainChars,
                           SidNameUse* use) {
  // Pointer arguments are checked before the identifier is read.
  if (sid == nullptr || nameChars == nullptr || domainChars == nullptr || use == nullptr) {
    return kErrorInvalidParameter;
  }
  if (!IsValidSid(sid)) return kErrorInvalidSid;
  // Any non-empty machine name is refused; only local lookups are served.
  if (systemName != nullptr && systemName[0] != u'\0') return kRpcServerUnavailable;

  AccountInfo account;
  const uint32_t rc = resolver.Resolve(SidToString(sid), account);
  if (rc != kErrorSuccess) return rc;

  const uint64_t nameNeed = account.name.size() + 1;
  const uint64_t domainNeed = account.domain.size() + 1;
  // Sizes that do not fit the 32-bit counts are reported as unmapped.
  if (nameNeed > 0xFFFFFFFFu || domainNeed > 0xFFFFFFFFu) return kErrorNoneMapped;
  // Example: name "SYSTEM" needs 7 units; a count of 6 gets 7 back with kErrorInsufficientBuffer,
  // and both counts are rewritten even when only one buffer is short.
  if (name == nullptr || domain == nullptr || *nameChars < nameNeed || *domainChars < domainNeed) {
    *nameChars = static_cast<uint32_t>(nameNeed);
    *domainChars = static_cast<uint32_t>(domainNeed);
    return kErrorInsufficientBuffer;
  }
  std::memcpy(name, account.name.data(), account.name.size() * sizeof(char16_t));
  name[account.name.size()] = u'\0';
  std::memcpy(domain, account.domain.data(), account.domain.size() * sizeof(char16_t));
  domain[account.domain.size()] = u'\0';
  *nameChars = static_cast<uint32_t>(account.name.size());
  *domainChars = static_cast<uint32_t>(account.domain.size());
  *use = account.use;
  // On success the counts exclude the terminator: 6 for "SYSTEM", not 7.
  return kErrorSuccess;
}

}  // namespace qv::platform
