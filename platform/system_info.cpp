/*
 * Gives process-wide facts: the machine name, environment variables, and the temporary, executable
 * and root folders. The machine name is looked up once by ResolvedComputerName and cached under
 * its mutex. Every later call from any thread returns that cached string. The path helpers read
 * the environment on each call and pass results through WithoutTrailingSlashes, so folders end
 * without a '/' unless they are exactly "/".
 */
#include "platform/system_info.h"

#include <limits.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "platform/utf.h"

namespace qv::platform {

namespace {

std::u16string ResolveComputerName() {
  char host[HOST_NAME_MAX + 1] = {};
  // Passing one less than the zeroed buffer's size keeps a final NUL even if the name is cut.
  if (gethostname(host, sizeof host - 1) != 0) return std::u16string();
  std::string name = host;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Only the first entry's ai_canonname is read. A lookup failure, or an empty canonical name,
  // keeps the plain host name.
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_CANONNAME;
  addrinfo* result = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &result) == 0) {
    if (result != nullptr && result->ai_canonname != nullptr && result->ai_canonname[0] != '\0') {
      name = result->ai_canonname;
    }
    freeaddrinfo(result);
  }
  return Utf8ToUtf16(name);
}

class ResolvedComputerName final : public ComputerName {
 public:
  std::u16string DnsFullyQualified() override {
    // Held across the look-up: callers arriving meanwhile wait for its
    // result rather than starting look-ups of their own.
    std::lock_guard<std::mutex> lock(mutex_);
    // Whatever the first lookup gives is cached, including an empty name, and is returned from
    // then on without another lookup.
    if (!name_) name_ = ResolveComputerName();
    return *name_;
  }

 private:
  std::mutex mutex_;
  std::optional<std::u16string> name_;
};

// Example: "/tmp//" becomes "/tmp". "///" becomes "/", because one character is always kept.
std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

}  // namespace

ComputerName& SystemComputerName() {
  static ResolvedComputerName name;
  return name;
}

std::u16string ComputerNameDnsFullyQualified() { return SystemComputerName().DnsFullyQualified(); }

std::optional<std::string> GetEnvironmentVariable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::u16string> GetEnvironmentVariable(std::u16string_view name) {
  std::optional<std::string> value = GetEnvironmentVariable(std::string_view(Utf16ToUtf8(name)));
  if (!value) return std::nullopt;
  return Utf8ToUtf16(*value);
}

std::string TempFolder() {
  const char* value = std::getenv("TMPDIR");
  if (value == nullptr || value[0] == '\0') return "/tmp";
  return WithoutTrailingSlashes(value);
}

std::u16string TempFolderW() { return Utf8ToUtf16(TempFolder()); }

std::string ExecutablePath() {
  char buffer[PATH_MAX + 1] = {};
  // readlink does not add a NUL, so the string is built from the returned length `n`.
  const ssize_t n = readlink("/proc/self/exe", buffer, PATH_MAX);
  if (n <= 0) return std::string();
  return std::string(buffer, static_cast<size_t>(n));
}

std::u16string ExecutablePathW() { return Utf8ToUtf16(ExecutablePath()); }

std::string ExecutableFolder() {
  const std::string path = ExecutablePath();
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  // Example: "/usr/bin/x" gives "/usr/bin", and "/x" gives "/".
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string QvRoot() {
  const char* value = std::getenv("QV_ROOT");
  if (value == nullptr || value[0] == '\0') return "/";
  return WithoutTrailingSlashes(value);
}

std::u16string QvRootW() { return Utf8ToUtf16(QvRoot()); }

std::string PathUnderRoot(std::string_view relative) {
  while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
  std::string root = QvRoot();
  // QvRoot never returns an empty string, so back() is valid here. Example: root "/opt/q" with
  // "var/lib" gives "/opt/q/var/lib".
  if (root.back() != '/') root += '/';
  return WithoutTrailingSlashes(root + std::string(relative));
}

std::string CommonAppDataFolder() { return PathUnderRoot("var/lib"); }

std::u16string CommonAppDataFolderW() { return Utf8ToUtf16(CommonAppDataFolder()); }

}  // namespace qv::platform
