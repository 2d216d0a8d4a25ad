/*
 * Implements the directory name service over LDAP: settings are read from a registry key and
 * validated, one LDAP connection is kept and shared, and SID texts are translated to distinguished
 * names by subtree search. Bind rereads the settings on every call, takes the connection lease,
 * reconnects when the settings changed or no connection is open, and hands out a Binding tagged
 * with the Impl. CrackNames and Unbind accept only such a handle. Every wait, including the wait
 * for the lease, ends at a deadline derived from TimeoutMs. Calls into the library that may write
 * to a socket run under SigpipeGuard.
 */
#include "platform/directory_names_ldap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <lber.h>
#include <ldap.h>
#include <netinet/in.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include "platform/case_fold.h"
#include "platform/debug_output.h"
#include "platform/registry.h"
#include "platform/sys_error.h"
#include "platform/utf.h"

namespace qv::platform {
namespace {

using SteadyClock = std::chrono::steady_clock;
using Deadline = SteadyClock::time_point;

// Returned for a null out-pointer, a null name array with a nonzero count, or a handle that was
// not made by this service.
constexpr uint32_t kInvalidParameter = 87;  // ERROR_INVALID_PARAMETER
// TimeoutMs is accepted only from 1 to this value, which is ten minutes.
constexpr uint32_t kMaxTimeoutMs = 600000;
// Password files larger than this are refused, and it is also the size of the read buffer.
constexpr size_t kMaxPasswordFileBytes = 4096;
// The SID parser stops after this many sub-authorities, so a sixteenth one is left unread and the
// whole text is rejected.
constexpr uint32_t kMaxSubAuthorities = 15;

std::string Trim(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// An attribute description: a name (letter, then letters, digits, hyphens)
// or a numeric OID.
bool IsAttributeName(std::string_view name) {
  // The length cap keeps the attribute name that is spliced into the search filter short.
  if (name.empty() || name.size() > 128) return false;
  // Numeric OID: digit runs separated by single dots, with no leading, trailing or doubled dot,
  // e.g. "1.2.840" passes while "1..2" and "1." fail.
  if (name[0] >= '0' && name[0] <= '9') {
    bool digit = false;
    for (char c : name) {
      if (c >= '0' && c <= '9') {
        digit = true;
      } else if (c == '.' && digit) {
        digit = false;
      } else {
        return false;
      }
    }
    return digit;
  }
  // Name form: the first character must be a letter and later ones letters, digits or hyphens, so
  // "objectSid" passes while "-sid" and "a_b" fail.
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool other = (c >= '0' && c <= '9') || c == '-';
    if (!letter && (i == 0 || !other)) return false;
  }
  return true;
}

bool IsUsableUri(const std::string& uri) {
  // The scheme is checked case-insensitively, then libldap must also parse the whole URI; the
  // parsed description is only used as a test and is freed.
  if (!StartsWithAsciiNoCase(uri, "ldap://") && !StartsWithAsciiNoCase(uri, "ldaps://")) return false;
  LDAPURLDesc* desc = nullptr;
  if (ldap_url_parse(uri.c_str(), &desc) != LDAP_URL_SUCCESS) return false;
  ldap_free_urldesc(desc);
  return true;
}

// Blocks SIGPIPE in this thread while the library writes to a socket whose
// peer may have gone, and swallows one raised meanwhile, so a dropped
// connection is an error code rather than the end of the process.
class SigpipeGuard {
 public:
  // Whether SIGPIPE was already pending is recorded before blocking, so the destructor never
  // consumes a signal that was raised outside the guard.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // A SIGPIPE that became pending while the guard was held is taken off with a zero-timeout
  // sigtimedwait, retried on EINTR. This happens before the old mask is restored, because
  // unblocking first would deliver it.
  ~SigpipeGuard() {
    if (!wasPending_) {
      sigset_t pending;
      sigemptyset(&pending);
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        const timespec zero{};
        while (sigtimedwait(&pipe_, nullptr, &zero) == -1 && errno == EINTR) {
        }
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

// Time left until `deadline` as a timeval, at least one millisecond (a zero
// timeval would make ldap_result poll instead of wait).
timeval Remaining(Deadline deadline) {
  // Example: 2.5 s left gives tv_sec 2 and tv_usec 500000; a deadline already past gives 1 ms.
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - SteadyClock::now());
  if (left < std::chrono::milliseconds(1)) left = std::chrono::milliseconds(1);
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(left.count() / 1000000);
  tv.tv_usec = static_cast<suseconds_t>(left.count() % 1000000);
  return tv;
}

// Used after a failed connect or StartTLS to report a timeout rather than an unreachable server.
bool Expired(Deadline deadline) { return SteadyClock::now() >= deadline; }

// Reads the socket descriptor from the handle and checks the peer address: any IPv4 127.x.x.x,
// IPv6 ::1, or an IPv4-mapped address whose IPv4 part starts with 127. Any failure answers false,
// so TLS is then required.
bool PeerIsLoopback(LDAP* ld) {
  int fd = -1;
  if (ldap_get_option(ld, LDAP_OPT_DESC, &fd) != LDAP_OPT_SUCCESS || fd < 0) return false;
  sockaddr_storage peer{};
  socklen_t size = sizeof(peer);
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) != 0) return false;
  if (peer.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer.ss_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(&peer)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127;
  }
  return false;
}

// The first line of the password file. Refuses anything but a regular file
// that group and others cannot read or write, and an empty password (which
// a server would take as an unauthenticated bind).
bool ReadPasswordFile(const std::string& path, std::string* password, std::string* why) {
  // O_NOFOLLOW refuses a symbolic link, and O_NONBLOCK keeps open from hanging on a FIFO, which
  // the regular-file check then rejects.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    *why = "cannot open the password file " + path + ": " + strerror(errno);
    return false;
  }
  struct stat st {};
  // The checks run in order and only the first failure sets the message; the mode mask 077 catches
  // any group or other permission bit.
  bool ok = fstat(fd, &st) == 0;
  if (ok && !S_ISREG(st.st_mode)) {
    *why = "the password file " + path + " is not a regular file";
    ok = false;
  } else if (ok && (st.st_mode & 077) != 0) {
    *why = "the password file " + path + " is open to group or others (mode must be 0600 or 0400)";
    ok = false;
  } else if (ok && static_cast<size_t>(st.st_size) > kMaxPasswordFileBytes) {
    *why = "the password file " + path + " is too large";
    ok = false;
  }
  std::string data;
  if (ok) {
    // Reads at most kMaxPasswordFileBytes, looping over short reads and retrying on EINTR; end of
    // file or an error ends the loop.
    data.resize(kMaxPasswordFileBytes);
    size_t got = 0;
    while (got < data.size()) {
      const ssize_t n = read(fd, data.data() + got, data.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    data.resize(got);
    // Bytes from the first newline onward are zeroed before truncating, so the rest of the file
    // does not remain in the buffer.
    const size_t end = data.find('\n');
    if (end != std::string::npos) {
      explicit_bzero(data.data() + end, data.size() - end);
      data.resize(end);
    }
    // Drops the CR of a CRLF line ending; a file whose first line is empty or only "\r" is
    // refused.
    if (!data.empty() && data.back() == '\r') data.pop_back();
    if (data.empty()) {
      *why = "the password file " + path + " holds no password";
      ok = false;
    }
  }
  close(fd);
  if (ok) {
    // After the swap, data holds what the caller's string held before; either way data is zeroed
    // before it is released.
    password->swap(data);
  }
  explicit_bzero(data.data(), data.size());
  return ok;
}

// The handle Bind gives out; owner is the Impl that made it, and CrackNames and Unbind refuse a
// handle whose owner is another service.
struct Binding {
  const void* owner;
};

// Returns a lease taken with Impl::Lease when it goes.
template <typename Owner>
class LeaseGuard {
 public:
  // Built only after Lease succeeded, so the lease is returned on every path out of Bind and
  // CrackNames, including early returns.
  explicit LeaseGuard(Owner* owner) : owner_(owner) {}
  ~LeaseGuard() { owner_->Return(); }
  LeaseGuard(const LeaseGuard&) = delete;
  LeaseGuard& operator=(const LeaseGuard&) = delete;

 private:
  Owner* owner_;
};

// kTimeout and kUnreachable make CrackNames drop the connection; kFailed becomes kDsErrorGeneric.
enum class SearchOutcome { kFound, kNotFound, kNotUnique, kTimeout, kUnreachable, kFailed };

}  // namespace

// ---------------------------------------------------------------- settings

bool SidAttributeIsBinary(std::string_view attribute) { return EqualsAsciiNoCase(attribute, "objectSid"); }

// The output is reset first, so a refusal or an unconfigured key leaves defaults. A missing key
// returns true with no URIs, which Bind treats as being outside a domain.
bool ReadDirectorySettings(RegistryStore& store, std::u16string_view settingsKey, DirectorySettings* settings,
                           std::string* error) {
  *settings = DirectorySettings{};
  RegistryKey key(&store);
  const uint32_t opened = key.Open(settingsKey, RegAccess::kRead);
  if (opened == kErrorFileNotFound) return true;
  if (opened != 0) {
    *error = "cannot read the settings (error " + std::to_string(opened) + ")";
    return false;
  }
  // An absent value leaves the field at its default; a value that exists but is not a string is an
  // error.
  auto text = [&](std::u16string_view name, std::string* out) {
    std::u16string value;
    const uint32_t rc = key.QueryString(name, &value);
    if (rc == kErrorFileNotFound) return true;
    if (rc != 0) {
      *error = "the value " + Utf16ToUtf8(name) + " is not a string";
      return false;
    }
    *out = Trim(Utf16ToUtf8(value));
    return true;
  };

  std::string uris;
  DirectorySettings read;
  // The || chain stops at the first value that fails, and that value's message is kept.
  if (!text(u"Uri", &uris) || !text(u"BaseDn", &read.baseDn) || !text(u"BindDn", &read.bindDn) ||
      !text(u"PasswordFile", &read.passwordFile) || !text(u"SidAttribute", &read.sidAttribute) ||
      !text(u"CaFile", &read.caFile)) {
    return false;
  }
  for (size_t at = 0; at < uris.size();) {
    const size_t start = uris.find_first_not_of(" \t,", at);
    if (start == std::string::npos) break;
    const size_t end = std::min(uris.find_first_of(" \t,", start), uris.size());
    read.uris.push_back(uris.substr(start, end - start));
    at = end;
  }
  // With no URI the result counts as unconfigured and the remaining values are not checked.
  if (read.uris.empty()) return true;  // not configured
  for (const std::string& uri : read.uris) {
    if (!IsUsableUri(uri)) {
      *error = "Uri '" + uri + "' is not an ldap:// or ldaps:// URI";
      return false;
    }
  }
  // The default attribute is objectSid, which is searched in binary form.
  if (read.sidAttribute.empty()) read.sidAttribute = "objectSid";
  if (!IsAttributeName(read.sidAttribute)) {
    *error = "SidAttribute '" + read.sidAttribute + "' is not an attribute name";
    return false;
  }
  // BindDn and PasswordFile must both be set (simple bind) or both be empty (anonymous bind).
  if (read.bindDn.empty() != read.passwordFile.empty()) {
    *error = "BindDn and PasswordFile go together (both absent: anonymous)";
    return false;
  }
  uint32_t timeout = 0;
  // An absent TimeoutMs keeps the default from DirectorySettings.
  const uint32_t rc = key.QueryDword(u"TimeoutMs", &timeout);
  if (rc == 0) {
    if (timeout == 0 || timeout > kMaxTimeoutMs) {
      *error = "TimeoutMs must be 1 to " + std::to_string(kMaxTimeoutMs);
      return false;
    }
    read.timeoutMs = timeout;
  } else if (rc != kErrorFileNotFound) {
    *error = "the value TimeoutMs is not a DWORD";
    return false;
  }
  *settings = std::move(read);
  return true;
}

// ---------------------------------------------------------------- SID forms and filters

bool SidTextToBinary(std::u16string_view text, std::string* binary) {
  // Parses "S-R-A-S1-S2…" into the binary SID layout. The revision must be 1 and the authority
  // must be nonzero and fit in 48 bits. The binary form has the revision byte, the sub-authority
  // count, the 6-byte big-endian authority, then each sub-authority as 4 little-endian bytes.
  // Example: "S-1-5-18" gives 01 01 00 00 00 00 00 05 12 00 00 00.
  size_t at = 0;
  // One "-" and a number; octal after "0", hexadecimal after "0x".
  auto number = [&](uint64_t* value) {
    // A leading 0 already counts as a number, so "-0" is 0 and "-010" is octal 8. Overflow is
    // recorded but digits are still consumed, so the position stays consistent.
    if (at >= text.size() || text[at] != u'-') return false;
    ++at;
    unsigned base = 10;
    bool present = false;
    bool overflow = false;
    uint64_t v = 0;
    if (at < text.size() && text[at] == u'0') {
      ++at;
      base = 8;
      present = true;
      if (at < text.size() && (text[at] == u'x' || text[at] == u'X')) {
        ++at;
        base = 16;
      }
    }
    for (; at < text.size(); ++at) {
      const char16_t c = text[at];
      // 99 marks a non-digit, and hex letters are at least the base in bases 8 and 10, so either
      // ends the number.
      unsigned d = 99;
      if (c >= u'0' && c <= u'9') d = c - u'0';
      if (c >= u'a' && c <= u'f') d = c - u'a' + 10;
      if (c >= u'A' && c <= u'F') d = c - u'A' + 10;
      if (d >= base) break;
      present = true;
      if (v > (UINT64_MAX - d) / base) overflow = true;
      v = v * base + d;
    }
    *value = v;
    return present && !overflow;
  };
  if (text.empty() || (text[0] != u'S' && text[0] != u's')) return false;
  at = 1;
  uint64_t revision = 0;
  uint64_t authority = 0;
  if (!number(&revision) || revision != 1) return false;
  if (!number(&authority) || authority == 0 || authority > 0xFFFFFFFFFFFFull) return false;
  std::string out;
  out.push_back(1);
  out.push_back(0);
  for (int shift = 40; shift >= 0; shift -= 8) out.push_back(static_cast<char>(authority >> shift));
  uint32_t count = 0;
  // The sub-authority count stays at 15 or less, so it fits the count byte filled in below.
  while (count < kMaxSubAuthorities && at < text.size() && text[at] == u'-') {
    uint64_t sub = 0;
    if (!number(&sub) || sub > 0xFFFFFFFFu) return false;
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(sub >> shift));
    ++count;
  }
  // Trailing text, such as a sixteenth sub-authority or a stray character, rejects the whole SID.
  if (at != text.size()) return false;
  out[1] = static_cast<char>(count);
  *binary = std::move(out);
  return true;
}

// Expects at least 8 + 4 × count bytes; in this file it only receives output of SidTextToBinary.
// It produces the canonical text, e.g. "s-1-0x5-18" becomes "S-1-5-18".
std::string SidBinaryToText(std::string_view binary) {
  const auto byte = [&](size_t i) { return static_cast<uint64_t>(static_cast<uint8_t>(binary[i])); };
  uint64_t authority = 0;
  for (size_t i = 2; i < 8; ++i) authority = (authority << 8) | byte(i);
  std::string out = "S-" + std::to_string(byte(0)) + "-";
  // Authorities of 2^32 and above are written as 0x followed by 12 hex digits; smaller ones are
  // written in decimal.
  if (authority >= (1ull << 32)) {
    char hex[24];
    std::snprintf(hex, sizeof(hex), "0x%012llX", static_cast<unsigned long long>(authority));
    out += hex;
  } else {
    out += std::to_string(authority);
  }
  const size_t count = byte(1);
  for (size_t s = 0; s < count; ++s) {
    const size_t i = 8 + 4 * s;
    const uint64_t sub = byte(i) | byte(i + 1) << 8 | byte(i + 2) << 16 | byte(i + 3) << 24;
    out += "-" + std::to_string(sub);
  }
  return out;
}

// Writes NUL, parentheses, asterisk and backslash as a backslash and two lowercase hex digits, or
// every byte when everyByte is set (binary SIDs). Example: "a*b" gives "a\2ab", and the bytes 01
// 05 give "\01\05".
std::string EscapeFilterValue(std::string_view value, bool everyByte) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(value.size() * 3);
  for (char c : value) {
    const auto b = static_cast<uint8_t>(c);
    if (everyByte || b == 0 || c == '(' || c == ')' || c == '*' || c == '\\') {
      out.push_back('\\');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// ---------------------------------------------------------------- the service

struct LdapDirectoryNameService::Impl {
  Impl(RegistryStore& store, std::u16string key, DebugOutput& debug, bool loopbackExempt)
      : store(store), key(std::move(key)), debug(debug), loopbackExempt(loopbackExempt) {}

  // Each message is prefixed with "Directory: " and ends with a newline.
  void Diagnose(const std::string& text) { debug.Write(Utf8ToUtf16("Directory: " + text + "\n")); }

  RegistryStore& store;
  const std::u16string key;
  DebugOutput& debug;
  // A simple bind may go in the clear to a loopback peer.
  const bool loopbackExempt;
  // Serialises every use of the connection (a busy flag under a plain
  // mutex, so waits are bounded by the caller's deadline).
  std::mutex leaseMutex;
  // Signalled when the lease is returned; leased is true while one thread holds the connection and
  // is only changed under leaseMutex.
  std::condition_variable leaseFree;
  bool leased = false;
  // Bind compares the settings it has just read against these to decide whether to reconnect; they
  // are reset when the service is unconfigured.
  DirectorySettings settings;  // those the connection was made with
  // Null when no connection is open; the next Bind or look-up then reconnects.
  LDAP* ld = nullptr;
  // Counts successful binds, as reported by Connections().
  std::atomic<uint64_t> connections{0};
  // TimeoutMs of the settings in force, read before the lock is taken.
  std::atomic<uint32_t> timeoutMs{DirectorySettings{}.timeoutMs};

  // Closes the connection without taking the lease.
  ~Impl() { Drop(); }

  // Takes the connection for the calling thread; false at the deadline.
  bool Lease(Deadline deadline) {
    std::unique_lock<std::mutex> lock(leaseMutex);
    // The predicate guards against spurious wakeups; false means the lease was still held when the
    // deadline came.
    if (!leaseFree.wait_until(lock, deadline, [this] { return !leased; })) return false;
    leased = true;
    return true;
  }
  // Clears the flag under the mutex and notifies after releasing it; waking one waiter is enough
  // since only one thread can hold the lease.
  void Return() {
    {
      std::lock_guard<std::mutex> lock(leaseMutex);
      leased = false;
    }
    leaseFree.notify_one();
  }

  // Unbinding may write to a socket whose peer is gone, hence the guard; ld is nulled so the next
  // use reconnects.
  void Drop() {
    if (ld != nullptr) {
      SigpipeGuard guard;
      ldap_unbind_ext(ld, nullptr, nullptr);
      ld = nullptr;
    }
  }

  // Connects to the first URI that answers over an acceptable channel and
  // binds. Each URI gets an equal share of the time left, so a server that
  // hangs does not keep the next ones from being tried. 0, or the error of
  // the last attempt; refused credentials end the round (the servers of one
  // directory share them).
  uint32_t Connect(Deadline deadline) {
    // Example: with 3 URIs and 9 s left, the first gets 3 s; if it fails after 1 s, the second
    // gets 8 s / 2 = 4 s, and the last always gets all that remains. With no URIs the loop does
    // not run and kDsErrorServerUnavailable is returned.
    Drop();
    uint32_t last = kDsErrorServerUnavailable;
    const size_t count = settings.uris.size();
    for (size_t i = 0; i < count; ++i) {
      const auto now = SteadyClock::now();
      if (now >= deadline) return kDsErrorTimeout;
      const Deadline share = now + (deadline - now) / static_cast<int>(count - i);
      const uint32_t rc = ConnectOne(settings.uris[i], share);
      if (rc == 0 || rc == kDsErrorLogonFailure) return rc;
      last = rc;
    }
    return last;
  }

  // On every failure the new handle is unbound and ld is left untouched; on success ld takes
  // ownership of it.
  uint32_t ConnectOne(const std::string& uri, Deadline deadline) {
    LDAP* handle = nullptr;
    if (ldap_initialize(&handle, uri.c_str()) != LDAP_SUCCESS || handle == nullptr) {
      Diagnose("cannot use " + uri);
      return kDsErrorServerUnavailable;
    }
    auto fail = [&](uint32_t error, const std::string& why) {
      Diagnose(uri + ": " + why);
      ldap_unbind_ext(handle, nullptr, nullptr);
      return error;
    };
    // LDAPv3, no referral chasing, network and operation timeouts bounded by this URI's share, a
    // required server certificate, TLS 1.2 at least, and an optional CA file.
    const int version = LDAP_VERSION3;
    const timeval bound = Remaining(deadline);
    const int demand = LDAP_OPT_X_TLS_DEMAND;
    const int minimum = LDAP_OPT_X_TLS_PROTOCOL_TLS1_2;
    const int client = 0;
    if (ldap_set_option(handle, LDAP_OPT_PROTOCOL_VERSION, &version) != LDAP_OPT_SUCCESS ||
        ldap_set_option(handle, LDAP_OPT_REFERRALS, LDAP_OPT_OFF) != LDAP_OPT_SUCCESS ||
        ldap_set_option(handle, LDAP_OPT_NETWORK_TIMEOUT, &bound) != LDAP_OPT_SUCCESS ||
        ldap_set_option(handle, LDAP_OPT_TIMEOUT, &bound) != LDAP_OPT_SUCCESS ||
        ldap_set_option(handle, LDAP_OPT_X_TLS_REQUIRE_CERT, &demand) != LDAP_OPT_SUCCESS ||
        ldap_set_option(handle, LDAP_OPT_X_TLS_PROTOCOL_MIN, &minimum) != LDAP_OPT_SUCCESS ||
        (!settings.caFile.empty() &&
         ldap_set_option(handle, LDAP_OPT_X_TLS_CACERTFILE, settings.caFile.c_str()) !=
             LDAP_OPT_SUCCESS)) {
      return fail(kDsErrorServerUnavailable, "cannot set the connection options");
    }
    // The TLS context (trust store, CaFile) is built only for a connection
    // that uses TLS, so a plain loopback connection does not depend on it.
    auto newTlsContext = [&] {
      // The new client TLS context is built from the TLS options set above, so it must come after
      // them.
      return ldap_set_option(handle, LDAP_OPT_X_TLS_NEWCTX, &client) == LDAP_OPT_SUCCESS;
    };
    const bool overTls = StartsWithAsciiNoCase(uri, "ldaps://");
    if (overTls && !newTlsContext()) {
      return fail(kDsErrorServerUnavailable, "cannot set up TLS (CaFile: " + settings.caFile + ")");
    }

    // Connecting explicitly makes connection failures show up here instead of at the bind; the
    // deadline tells a timeout apart from a refusal.
    int rc = ldap_connect(handle);
    if (rc != LDAP_SUCCESS) {
      return fail(Expired(deadline) ? kDsErrorTimeout : kDsErrorServerUnavailable,
                  std::string("cannot connect: ") + ldap_err2string(rc));
    }
    const bool simpleBind = !settings.bindDn.empty();
    // StartTLS is needed for a simple bind unless the URI is ldaps or the peer is loopback and the
    // exemption is on; an anonymous bind is never upgraded.
    if (simpleBind && !overTls && !(loopbackExempt && PeerIsLoopback(handle))) {
      // A password never crosses the network in the clear.
      if (!newTlsContext()) {
        return fail(kDsErrorServerUnavailable, "cannot set up TLS (CaFile: " + settings.caFile + ")");
      }
      rc = ldap_start_tls_s(handle, nullptr, nullptr);
      if (rc != LDAP_SUCCESS) {
        return fail(Expired(deadline) ? kDsErrorTimeout : kDsErrorServerUnavailable,
                    std::string("StartTLS failed, no password sent: ") + ldap_err2string(rc));
      }
    }

    std::string password;
    // The password is read only once the channel is protected. An unreadable file counts as
    // refused credentials, so Connect does not try the other URIs.
    if (simpleBind) {
      std::string why;
      if (!ReadPasswordFile(settings.passwordFile, &password, &why)) {
        return fail(kDsErrorLogonFailure, why);
      }
    }
    // For an anonymous bind both the DN and the credentials are empty.
    berval credentials{};
    credentials.bv_len = password.size();
    credentials.bv_val = password.data();
    int msgid = -1;
    rc = ldap_sasl_bind(handle, simpleBind ? settings.bindDn.c_str() : "", LDAP_SASL_SIMPLE,
                        &credentials, nullptr, nullptr, &msgid);
    // The password copy is zeroed as soon as ldap_sasl_bind returns, whatever the result.
    explicit_bzero(password.data(), password.size());
    if (rc != LDAP_SUCCESS) {
      return fail(kDsErrorServerUnavailable, std::string("cannot bind: ") + ldap_err2string(rc));
    }
    timeval wait = Remaining(deadline);
    LDAPMessage* answer = nullptr;
    // 0 means the deadline passed, so the bind is abandoned; a negative value or no message means
    // the connection failed.
    const int got = ldap_result(handle, msgid, LDAP_MSG_ALL, &wait, &answer);
    if (got == 0) {
      ldap_abandon_ext(handle, msgid, nullptr, nullptr);
      return fail(kDsErrorTimeout, "no answer to the bind in time");
    }
    if (got < 0 || answer == nullptr) {
      return fail(kDsErrorServerUnavailable, "the connection broke during the bind");
    }
    int result = LDAP_OTHER;
    // The last argument frees the answer.
    if (ldap_parse_result(handle, answer, &result, nullptr, nullptr, nullptr, nullptr, 1) !=
        LDAP_SUCCESS) {
      result = LDAP_OTHER;
    }
    if (result != LDAP_SUCCESS) {
      // These codes mean the credentials or the channel were refused. They end Connect's round,
      // while any other code lets the next URI be tried.
      const bool refused = result == LDAP_INVALID_CREDENTIALS || result == LDAP_INAPPROPRIATE_AUTH ||
                           result == LDAP_CONFIDENTIALITY_REQUIRED ||
                           result == LDAP_STRONG_AUTH_REQUIRED || result == LDAP_UNWILLING_TO_PERFORM;
      return fail(refused ? kDsErrorLogonFailure : kDsErrorServerUnavailable,
                  std::string("bind refused: ") + ldap_err2string(result));
    }
    // ld is set only after a successful bind, so a half-set-up handle is never kept.
    ld = handle;
    connections.fetch_add(1);
    return 0;
  }

  // Only DNs are requested, and a size limit of 2 is enough to tell one match from several. The
  // server time limit is the time left rounded up to whole seconds, at least 1, e.g. 1500 ms gives
  // 2 s; the client waits still end at the deadline.
  SearchOutcome Search(const std::string& filter, Deadline deadline, std::string* dn) {
    char noAttributes[] = LDAP_NO_ATTRS;
    char* attributes[] = {noAttributes, nullptr};
    // Whole seconds for the server's own limit, at least one.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    timeval serverLimit{};
    serverLimit.tv_sec = static_cast<time_t>(std::max<int64_t>(1, (left.count() + 999) / 1000));
    int msgid = -1;
    int rc = ldap_search_ext(ld, settings.baseDn.c_str(), LDAP_SCOPE_SUBTREE, filter.c_str(),
                             attributes, 1, nullptr, nullptr, &serverLimit, 2, &msgid);
    if (rc != LDAP_SUCCESS) {
      // A request that cannot even be sent means the connection is gone.
      if (rc == LDAP_SERVER_DOWN || rc == LDAP_CONNECT_ERROR) return SearchOutcome::kUnreachable;
      Diagnose(std::string("search failed: ") + ldap_err2string(rc));
      return SearchOutcome::kFailed;
    }
    int entries = 0;
    while (true) {
      timeval wait = Remaining(deadline);
      LDAPMessage* message = nullptr;
      const int got = ldap_result(ld, msgid, LDAP_MSG_ONE, &wait, &message);
      // The search is abandoned so the server stops working on it, and the caller drops the
      // connection.
      if (got == 0) {
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return SearchOutcome::kTimeout;
      }
      if (got < 0 || message == nullptr) {
        // The handle's result code tells a client-side timeout from a lost connection; if it
        // cannot be read, the lost connection is assumed.
        int code = LDAP_SERVER_DOWN;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        if (code == LDAP_TIMEOUT) return SearchOutcome::kTimeout;
        return SearchOutcome::kUnreachable;
      }
      if (got == LDAP_RES_SEARCH_ENTRY) {
        // Only the first entry's DN is kept; later entries are only counted.
        if (entries++ == 0) {
          if (char* name = ldap_get_dn(ld, message)) {
            dn->assign(name);
            ldap_memfree(name);
          }
        }
        ldap_msgfree(message);
        continue;
      }
      if (got != LDAP_RES_SEARCH_RESULT) {  // continuation references: not followed
        ldap_msgfree(message);
        continue;
      }
      int result = LDAP_OTHER;
      if (ldap_parse_result(ld, message, &result, nullptr, nullptr, nullptr, nullptr, 1) !=
          LDAP_SUCCESS) {
        result = LDAP_OTHER;
      }
      // A successful end with two entries counts as not unique.
      if (result == LDAP_SUCCESS) {
        if (entries == 0) return SearchOutcome::kNotFound;
        return entries == 1 ? SearchOutcome::kFound : SearchOutcome::kNotUnique;
      }
      // The server saw more than two matches.
      if (result == LDAP_SIZELIMIT_EXCEEDED) return SearchOutcome::kNotUnique;
      // A missing base DN means the SID simply has no match.
      if (result == LDAP_NO_SUCH_OBJECT) return SearchOutcome::kNotFound;
      if (result == LDAP_TIMELIMIT_EXCEEDED) return SearchOutcome::kTimeout;
      // A busy or unavailable server leads to the same drop and single retry as a broken
      // connection.
      if (result == LDAP_UNAVAILABLE || result == LDAP_BUSY) return SearchOutcome::kUnreachable;
      Diagnose(std::string("search failed: ") + ldap_err2string(result));
      return SearchOutcome::kFailed;
    }
  }
};

LdapDirectoryNameService::LdapDirectoryNameService(RegistryStore& store, std::u16string settingsKey,
                                                   DebugOutput& debug, LoopbackBind loopback)
    : impl_(std::make_unique<Impl>(store, std::move(settingsKey), debug, loopback == LoopbackBind::kAllowPlain)) {}

LdapDirectoryNameService::~LdapDirectoryNameService() = default;

uint64_t LdapDirectoryNameService::Connections() const { return impl_->connections.load(); }

// Settings are reread on every call, so registry changes take effect at the next Bind. Refused
// settings are reported and then handled like an unconfigured service, and the deadline uses the
// TimeoutMs just read, or the default.
uint32_t LdapDirectoryNameService::Bind(DirectoryHandle* handle) {
  if (handle == nullptr) return kInvalidParameter;
  *handle = nullptr;
  DirectorySettings settings;
  std::string error;
  const bool usable = ReadDirectorySettings(impl_->store, impl_->key, &settings, &error);
  if (!usable) impl_->Diagnose("settings refused: " + error);
  const Deadline deadline = SteadyClock::now() + std::chrono::milliseconds(settings.timeoutMs);

  if (!impl_->Lease(deadline)) return kDsErrorTimeout;
  LeaseGuard<Impl> lease(impl_.get());
  SigpipeGuard guard;
  // The connection is dropped and the settings are reset, so a later configured Bind is seen as a
  // change and connects anew.
  if (!usable || settings.uris.empty()) {
    impl_->Drop();
    impl_->settings = DirectorySettings{};
    return kDsErrorNoSuchDomain;
  }
  // timeoutMs is published here because CrackNames needs it to set its deadline before it holds
  // the lease that guards settings.
  if (!(settings == impl_->settings)) {
    impl_->Drop();
    impl_->timeoutMs.store(settings.timeoutMs);
    impl_->settings = std::move(settings);
  }
  // A connection kept from earlier calls with the same settings is reused.
  if (impl_->ld == nullptr) {
    if (const uint32_t rc = impl_->Connect(deadline); rc != 0) return rc;
  }
  *handle = new Binding{impl_.get()};
  return 0;
}

// Flags are ignored.
uint32_t LdapDirectoryNameService::CrackNames(DirectoryHandle handle, uint32_t, uint32_t formatOffered,
                                              uint32_t formatDesired, uint32_t count,
                                              const char16_t* const* names, DsNameResult** result) {
  if (result == nullptr) return kInvalidParameter;
  *result = nullptr;
  // The handle must have been made by this service's own Bind.
  if (handle == nullptr || static_cast<Binding*>(handle)->owner != impl_.get()) return kInvalidParameter;
  if (names == nullptr && count != 0) return kInvalidParameter;

  // All names in one call share this single deadline.
  const Deadline deadline = SteadyClock::now() + std::chrono::milliseconds(impl_->timeoutMs.load());
  if (!impl_->Lease(deadline)) return kDsErrorTimeout;
  LeaseGuard<Impl> lease(impl_.get());
  SigpipeGuard guard;
  // Only SID to FQDN 1779 translation is supported; any other pair leaves every item at not found.
  const bool formatsKnown = formatOffered == kDsSidOrSidHistoryName && formatDesired == kDsFqdn1779Name;
  const bool binary = SidAttributeIsBinary(impl_->settings.sidAttribute);

  // The result is freed on any early error return, so the caller never gets a partial result.
  std::unique_ptr<DsNameResult, void (*)(DsNameResult*)> out(NewNameResult(count), DeleteNameResult);
  for (uint32_t i = 0; i < count; ++i) {
    // Each item starts as not found, and a missing or unparsable SID leaves it that way.
    SetNameResultItem(out.get(), i, kDsNameErrorNotFound, u"", u"");
    std::string sid;
    if (!formatsKnown || names[i] == nullptr || !SidTextToBinary(names[i], &sid)) continue;
    // For objectSid the filter matches the binary SID with every byte escaped; for other
    // attributes it matches the canonical text, e.g. "(sid=S-1-5-18)".
    const std::string filter = "(" + impl_->settings.sidAttribute + "=" +
                               EscapeFilterValue(binary ? sid : SidBinaryToText(sid), binary) + ")";
    std::string dn;
    SearchOutcome outcome = SearchOutcome::kUnreachable;
    // A connection kept from an earlier look-up may have been closed by the
    // server meanwhile: one fresh connection is tried within the same bound.
    bool fresh = impl_->ld == nullptr;
    // The connection is dropped after a timeout or a break. A timeout is never retried, while a
    // break on a kept connection gets one retry unless the deadline has passed.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (impl_->ld == nullptr) {
        const uint32_t rc = impl_->Connect(deadline);
        // Refused credentials and other connect errors are reported as kDsErrorServerUnavailable;
        // a timeout passes through unchanged.
        if (rc != 0) return IsDirectoryUnreachable(rc) ? rc : kDsErrorServerUnavailable;
        fresh = true;
      }
      outcome = impl_->Search(filter, deadline, &dn);
      if (outcome != SearchOutcome::kUnreachable && outcome != SearchOutcome::kTimeout) break;
      impl_->Drop();
      if (outcome == SearchOutcome::kTimeout || fresh || Expired(deadline)) break;
    }
    switch (outcome) {
      case SearchOutcome::kFound:
        SetNameResultItem(out.get(), i, kDsNameNoError, u"", Utf8ToUtf16(dn));
        break;
      case SearchOutcome::kNotFound:
        break;
      case SearchOutcome::kNotUnique:
        SetNameResultItem(out.get(), i, kDsNameErrorNotUnique, u"", u"");
        break;
      // A timeout, a broken connection or a failure ends the whole call and discards the items
      // already found.
      case SearchOutcome::kTimeout:
        impl_->Diagnose("no answer to a search in time; connection dropped");
        return kDsErrorTimeout;
      case SearchOutcome::kUnreachable:
        impl_->Diagnose("the connection broke during a search");
        return kDsErrorServerUnavailable;
      case SearchOutcome::kFailed:
        return kDsErrorGeneric;
    }
  }
  *result = out.release();
  return 0;
}

void LdapDirectoryNameService::FreeNameResult(DsNameResult* result) { DeleteNameResult(result); }

// Only the handle is freed; the connection stays open for the next Bind. Nulling *handle makes a
// second Unbind of the same variable fail with kInvalidParameter.
uint32_t LdapDirectoryNameService::Unbind(DirectoryHandle* handle) {
  if (handle == nullptr || *handle == nullptr) return kInvalidParameter;
  auto* binding = static_cast<Binding*>(*handle);
  if (binding->owner != impl_.get()) return kInvalidParameter;
  delete binding;
  *handle = nullptr;
  return 0;
}

}  // namespace qv::platform
