#include "agent/host/upload_service.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "agent/host/https_uploader.h"
#include "module/agent_config.h"
#include "module/event_data.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "platform/utf.h"

namespace qvagent {
namespace {

std::string ErrnoText(const std::string& what, int errnum) { return what + ": " + std::strerror(errnum); }

// Closes a descriptor at scope exit.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void Reset(int fd) {
    if (fd_ >= 0) close(fd_);
    fd_ = fd;
  }
  // Closes now; the errno of a failed close, else 0.
  int Close() {
    const int rc = close(fd_) == 0 ? 0 : errno;
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Largest file sent over HTTPS (it is held in memory while it is sent); the
// module's compressed logs are far smaller.
constexpr off_t kMaxUploadBytes = off_t{1} << 30;
constexpr std::size_t kMaxTokenBytes = 4096;

// Opens a source without following a link; it must be a regular file with
// one link (a second name of a file outside the log folder is never shipped).
// Non-blocking, so a FIFO planted under the name cannot hang the service.
std::string OpenSource(const std::string& source, Fd& fd, struct stat& st) {
  fd.Reset(open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return ErrnoText("cannot open " + source, errno);
  if (fstat(fd.get(), &st) != 0) return ErrnoText("cannot stat " + source, errno);
  if (!S_ISREG(st.st_mode)) return source + " is not a regular file";
  if (st.st_nlink != 1) return source + " has " + std::to_string(st.st_nlink) + " links, not one";
  return {};
}

// Reads what is left of `fd`, at most `limit` bytes (more is an error).
std::string ReadAll(int fd, const std::string& what, std::size_t limit, std::string* bytes) {
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n == 0) return {};
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoText("cannot read " + what, errno);
    }
    if (bytes->size() + static_cast<std::size_t>(n) > limit) return what + " is too large";
    bytes->append(buffer, static_cast<std::size_t>(n));
  }
}

bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "https://HOST:PORT" of the agent configuration's server, or empty with
// `error` set.
std::string ServerUrl(const AgentConfig::ServerSettings& server, const std::string& file, std::string& error) {
  if (!server.usesSsl) {
    error = "the agent configuration " + file +
            " turns SSL off (usesssl=\"false\"); refusing to send the upload token in the clear";
    return {};
  }
  std::string host = qv::platform::Utf16ToUtf8(server.address);
  const std::string port = server.securePort.empty() ? "443" : qv::platform::Utf16ToUtf8(server.securePort);
  const bool name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  const bool ipv6 = host.find(':') != std::string::npos && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
  if (!name && !ipv6) {
    error = "the server address of the agent configuration " + file + " is not a host name or address: " + host;
    return {};
  }
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    error = "the secure port of the agent configuration " + file + " is not a port number: " + port;
    return {};
  }
  if (ipv6) host = "[" + host + "]";
  return "https://" + host + ":" + port;
}

}  // namespace

UploadService::UploadService(std::string inbox) : QueueService({kSendLogEvent}, kNoIdle), inbox_(std::move(inbox)) {}

UploadService::UploadService(HttpsUploadOptions https)
    : QueueService({kSendLogEvent}, kNoIdle), https_(std::move(https)), jitter_(std::random_device{}()) {}

UploadService::~UploadService() = default;

std::string UploadService::ReadToken(const std::string& file, std::string* token) {
  Fd fd(-1);
  struct stat st;
  if (std::string error = OpenSource(file, fd, st); !error.empty()) return "upload token: " + error;
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return "upload token: " + file + " is open to group or others (mode " + mode +
           "); allow its owner alone (chmod 600)";
  }
  std::string bytes;
  if (std::string error = ReadAll(fd.get(), file, kMaxTokenBytes, &bytes); !error.empty()) {
    return "upload token: " + error;
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  if (bytes.empty()) return "upload token: " + file + " is empty";
  *token = std::move(bytes);
  return {};
}

bool UploadService::Prepare() {
  if (inbox_.empty()) return PrepareHttps();
  std::error_code ec;
  std::filesystem::create_directories(inbox_, ec);
  if (ec || !std::filesystem::is_directory(inbox_)) {
    Complain("cannot use the inbox folder " + inbox_ + (ec ? ": " + ec.message() : ""));
    return false;
  }
  RemoveStaleTemporaries(inbox_);
  Say("delivering uploads to " + inbox_);
  return true;
}

bool UploadService::IsTemporaryName(const std::string& name) {
  // "." + file name + "." + six characters of mkostemp.
  if (name.size() < 9 || name[0] != '.' || name[name.size() - 7] != '.') return false;
  for (std::size_t i = name.size() - 6; i < name.size(); ++i) {
    if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

void UploadService::RemoveStaleTemporaries(const std::string& inbox) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(inbox, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsTemporaryName(name) && entry.is_regular_file(ec)) std::filesystem::remove(entry.path(), ec);
  }
}

std::string UploadService::Deliver(const std::string& source, const std::string& inbox, const std::string& name) {
  if (!IsPlainName(name)) return "not a plain file name: " + name;
  Fd in(-1);
  struct stat st;
  if (std::string error = OpenSource(source, in, st); !error.empty()) return error;

  std::string temp = inbox + "/." + name + ".XXXXXX";
  Fd out(mkostemp(temp.data(), O_CLOEXEC));
  if (out.get() < 0) return ErrnoText("cannot create a file in " + inbox, errno);
  auto fail = [&temp](const std::string& reason) {
    unlink(temp.c_str());
    return reason;
  };
  fchmod(out.get(), 0644);
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(in.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ErrnoText("cannot read " + source, errno));
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(ErrnoText("cannot write " + temp, errno));
      }
      done += w;
    }
  }
  if (fsync(out.get()) != 0) return fail(ErrnoText("cannot sync " + temp, errno));
  if (const int rc = out.Close(); rc != 0) return fail(ErrnoText("cannot close " + temp, rc));
  const std::string target = inbox + "/" + name;
  if (rename(temp.c_str(), target.c_str()) != 0) return fail(ErrnoText("cannot rename to " + target, errno));
  return {};
}

bool UploadService::PrepareHttps() {
  HttpsUploadSettings settings;
  settings.url = https_.url;
  settings.caFile = https_.caFile;
  settings.connectTimeout = https_.connectTimeout;
  settings.stallTimeout = https_.stallTimeout;
  std::string from;
  if (settings.url.empty()) {
    const std::u16string file = AgentConfig::ConfigurationFilePath();
    from = qv::platform::Utf16ToUtf8(file);
    AgentConfig::ServerSettings server;
    if (AgentConfig::ReadServerSettings(file, &server) != 0) {
      Complain("cannot take the server from the agent configuration " + from +
               ": the file is missing or holds no configuration/server element");
      return false;
    }
    std::string error;
    settings.url = ServerUrl(server, from, error);
    if (settings.url.empty()) {
      Complain(error);
      return false;
    }
    settings.proxyAddress = qv::platform::Utf16ToUtf8(server.proxyAddress);
    settings.proxyPort = qv::platform::Utf16ToUtf8(server.proxyPort);
    settings.proxyUserName = qv::platform::Utf16ToUtf8(server.proxyUserName);
    settings.proxyPassword = qv::platform::Utf16ToUtf8(server.proxyPassword);
  }
  if (std::string error = ReadToken(https_.tokenFile, &settings.token); !error.empty()) {
    Complain(error);
    return false;
  }
  std::string error;
  const std::string url = HttpsUploader::NormalizeUrl(settings.url, error);
  const std::string proxy = settings.proxyAddress.empty() ? "" : ", proxy " + settings.proxyAddress;
  uploader_ = HttpsUploader::Create(std::move(settings), error);
  if (!uploader_) {
    Complain("cannot deliver over HTTPS: " + error);
    return false;
  }
  Say("delivering uploads to " + url + proxy + (from.empty() ? "" : " (server of " + from + ")"));
  return true;
}

std::chrono::milliseconds UploadService::Backoff(unsigned failedSends, std::chrono::seconds retryAfter) {
  if (retryAfter.count() >= 0) return std::min(retryAfter, https_.maxRetryAfter);
  auto full = https_.firstBackoff;
  for (unsigned i = 1; i < failedSends && full < https_.maxBackoff; ++i) full *= 2;
  full = std::min(full, https_.maxBackoff);
  std::uniform_int_distribution<int64_t> draw(full.count() / 2, full.count());
  return std::chrono::milliseconds(draw(jitter_));
}

bool UploadService::SendFile(const std::string& batch, const std::string& endpointId, const std::string& name,
                             const std::string& body) {
  for (unsigned sends = 1;; ++sends) {
    const HttpsUploader::Answer answer = uploader_->Post(endpointId, name, body, [this] { return Stopping(); });
    if (answer.outcome == HttpsUploader::Outcome::kDelivered) return true;
    if (Stopping()) return false;
    const std::string what =
        answer.status != 0 ? "HTTP " + std::to_string(answer.status) + ": " + answer.reason : answer.reason;
    if (answer.outcome == HttpsUploader::Outcome::kRefused) {
      Complain("batch " + batch + " not delivered: " + name + " refused (" + what + ")");
      return false;
    }
    if (sends >= https_.tries) {
      Complain("batch " + batch + " not delivered: " + name + " failed " + std::to_string(sends) +
               " times, last (" + what + ")");
      return false;
    }
    const std::chrono::milliseconds wait = Backoff(sends, answer.retryAfter);
    Say(name + " not delivered (" + what + "), sending again in " + std::to_string(wait.count()) + " ms");
    if (!SleepUnlessStopping(wait)) return false;
  }
}

void UploadService::HandleHttps(const EventData& event, const std::string& batch) {
  std::string endpointId = qv::platform::Utf16ToUtf8(EndpointId());
  if (!endpointId.empty() && !HttpsUploader::IsEndpointId(endpointId)) {
    // The collector knows the endpoint by its token; the header only
    // cross-checks it, and a value that is no endpoint id is not sent.
    if (!toldBadEndpointId_) Complain("the agent's EndpointId is not a valid endpoint id; sending without it");
    toldBadEndpointId_ = true;
    endpointId.clear();
  }
  std::string names;
  for (const Attachment& attachment : event.attachments) {
    const std::string name = qv::platform::Utf16ToUtf8(attachment.fileName);
    const std::string source = qv::platform::Utf16ToUtf8(attachment.Path());
    if (!HttpsUploader::IsPlainFileName(name)) {
      Complain("batch " + batch + " not delivered: not a plain file name: " + name);
      return;
    }
    Fd in(-1);
    struct stat st;
    std::string body;
    std::string error = OpenSource(source, in, st);
    if (error.empty()) error = ReadAll(in.get(), source, kMaxUploadBytes, &body);
    if (!error.empty()) {
      Complain("batch " + batch + " not delivered: " + error);
      return;
    }
    if (!SendFile(batch, endpointId, name, body)) return;
    names += " " + name;
  }
  EventData received(kReceivedCategory, kReceivedName, event.dataText);
  if (!Post(received)) {
    Complain("batch " + batch + " delivered but the queue refused its confirmation");
    return;
  }
  Say("batch " + batch + " delivered " + std::to_string(event.attachments.size()) + " files:" + names);
}

void UploadService::Handle(const EventData& event) {
  const std::string batch = qv::platform::Utf16ToUtf8(event.dataText);
  if (inbox_.empty()) {
    HandleHttps(event, batch);
    return;
  }
  std::string names;
  for (const Attachment& attachment : event.attachments) {
    const std::string name = qv::platform::Utf16ToUtf8(attachment.fileName);
    const std::string error = Deliver(qv::platform::Utf16ToUtf8(attachment.Path()), inbox_, name);
    if (!error.empty()) {
      Complain("batch " + batch + " not delivered: " + error);
      return;
    }
    names += " " + name;
  }
  if (const int rc = qv::platform::Env::Default().fileSystem().SyncFolder(inbox_); rc != 0) {
    Complain("batch " + batch + " not delivered: " + ErrnoText("cannot sync " + inbox_, rc));
    return;
  }
  EventData received(kReceivedCategory, kReceivedName, event.dataText);
  if (!Post(received)) {
    Complain("batch " + batch + " delivered but the queue refused its confirmation");
    return;
  }
  Say("batch " + batch + " delivered " + std::to_string(event.attachments.size()) + " files:" + names);
}

}  // namespace qvagent
