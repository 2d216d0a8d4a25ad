/*
 * Implements the upload service's two delivery modes, chosen by whether inbox_ is empty: copying
 * into an inbox folder, or posting to a collector over HTTPS. Prepare either readies the inbox and
 * clears crash leftovers, or builds the HTTPS uploader from the options or the agent configuration
 * plus a token file. Handle then delivers a batch's attachments in order, stops at the first
 * failure, and posts the LogReceived confirmation only after every file has gone. The static
 * helpers take a FileSystem so they can run apart from a service instance.
 */
#include "agent/host/upload_service.h"


#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>

#include "agent/host/https_uploader.h"
#include "interfaces/event_data.h"
#include "module/agent_config.h"
#include "platform/atomic_file.h"
#include "platform/env.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/utf.h"
#include "xpf/machine_env.h"

namespace qvagent {
namespace {

std::string ErrnoText(const std::string& what, int errnum) { return what + ": " + std::strerror(errnum); }

// Rejects empty, ".", "..", any '/' and any embedded NUL, so "../x" and "a/b" fail while "..x"
// passes.
bool IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// Largest file sent over HTTPS (it is held in memory while it is sent); the
// module's compressed logs are far smaller.
constexpr std::size_t kMaxUploadBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxTokenBytes = 4096;

// Opens a source without following a link; it must be a regular file with
// one link (a second name of a file outside the log folder is never shipped).
// The open never blocks, so a FIFO planted under the name cannot hang the
// service.
std::string OpenSource(qv::platform::FileSystem& fs, const std::string& source,
                       std::unique_ptr<qv::platform::File>& file, qv::platform::FileInfo& info) {
  // Open's EINVAL is reported as "not a regular file"; any other code is reported with its errno
  // text.
  if (const int rc = fs.Open(source, qv::platform::OpenMode::kRead, 0, &file); rc != 0) {
    return rc == EINVAL ? source + " is not a regular file" : ErrnoText("cannot open " + source, rc);
  }
  if (const int rc = file->Stat(&info); rc != 0) return ErrnoText("cannot stat " + source, rc);
  if (info.type != qv::platform::FileType::kRegular) return source + " is not a regular file";
  if (info.links != 1) return source + " has " + std::to_string(info.links) + " links, not one";
  return {};
}

// Reads what is left of `file`, at most `limit` bytes (more is an error).
std::string ReadAll(qv::platform::File& file, const std::string& what, std::size_t limit, std::string* bytes) {
  // Appends to whatever *bytes already holds, and the limit counts those bytes too.
  char buffer[1 << 16];
  for (;;) {
    std::size_t n = 0;
    if (const int rc = file.Read(buffer, sizeof buffer, &n); rc != 0) return ErrnoText("cannot read " + what, rc);
    if (n == 0) return {};
    // The check runs before the append, so a file of exactly `limit` bytes passes; one byte more
    // fails on the read that crosses the limit.
    if (bytes->size() + n > limit) return what + " is too large";
    bytes->append(buffer, n);
  }
}

// An empty string is not all digits, so an empty port is rejected here.
bool AllDigits(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "https://HOST:PORT" of the agent configuration's server, or empty with
// `error` set.
std::string ServerUrl(const AgentConfig::ServerSettings& server, const std::string& file, std::string& error) {
  // Refused before any other check, because the bearer token would travel in plain text.
  if (!server.usesSsl) {
    error = "the agent configuration " + file +
            " turns SSL off (usesssl=\"false\"); refusing to send the upload token in the clear";
    return {};
  }
  std::string host = qv::platform::Utf16ToUtf8(server.address);
  // An empty secure port falls back to 443.
  const std::string port = server.securePort.empty() ? "443" : qv::platform::Utf16ToUtf8(server.securePort);
  const bool name = !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-';
  });
  // An IPv6 literal needs a colon and only hex digits, colons and dots, so "fe80::1" passes but a
  // bracketed "[::1]" fails both tests.
  const bool ipv6 = host.find(':') != std::string::npos && std::all_of(host.begin(), host.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
  if (!name && !ipv6) {
    error = "the server address of the agent configuration " + file + " is not a host name or address: " + host;
    return {};
  }
  // AllDigits and the length check run first, so stoi never sees a non-number or a value that
  // overflows; "0", "65536" and "000443" (six characters) all fail.
  if (!AllDigits(port) || port.size() > 5 || std::stoi(port) < 1 || std::stoi(port) > 65535) {
    error = "the secure port of the agent configuration " + file + " is not a port number: " + port;
    return {};
  }
  if (ipv6) host = "[" + host + "]";
  return "https://" + host + ":" + port;
}

}  // namespace

// Leaves https_ defaulted and jitter_ unseeded; neither is used while inbox_ is non-empty.
UploadService::UploadService(std::string inbox, const qv::platform::Env& env)
    : QueueService({kSendLogEvent}, kNoIdle, env.clock()), fs_(env.fileSystem()), inbox_(std::move(inbox)) {}

// Leaves inbox_ empty, which routes both Prepare and Handle to the HTTPS path.
UploadService::UploadService(HttpsUploadOptions https, const qv::platform::Env& env)
    : QueueService({kSendLogEvent}, kNoIdle, env.clock()),
      fs_(env.fileSystem()),
      https_(std::move(https)),
      jitter_(std::random_device{}()) {}

UploadService::~UploadService() = default;

std::string UploadService::ReadToken(qv::platform::FileSystem& fs, const std::string& file, std::string* token) {
  std::unique_ptr<qv::platform::File> in;
  qv::platform::FileInfo info;
  if (std::string error = OpenSource(fs, file, in, info); !error.empty()) return "upload token: " + error;
  // Any group or other permission bit refuses the token; mode 0640 gives 040 here, reported as
  // "mode 0640".
  if ((info.mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.mode & 07777));
    return "upload token: " + file + " is open to group or others (mode " + mode +
           "); allow its owner alone (chmod 600)";
  }
  std::string bytes;
  if (std::string error = ReadAll(*in, file, kMaxTokenBytes, &bytes); !error.empty()) {
    return "upload token: " + error;
  }
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  // A file holding only newlines ends up empty here and is refused.
  if (bytes.empty()) return "upload token: " + file + " is empty";
  *token = std::move(bytes);
  return {};
}

bool UploadService::Prepare() {
  if (inbox_.empty()) return PrepareHttps();
  std::error_code ec;
  std::filesystem::create_directories(inbox_, ec);
  // The is_directory check also catches an existing path that is not a folder, for which
  // create_directories reports no error.
  if (ec || !std::filesystem::is_directory(inbox_)) {
    Complain("cannot use the inbox folder " + inbox_ + (ec ? ": " + ec.message() : ""));
    return false;
  }
  // Runs before the first delivery, so no live writer's temporary can be removed.
  RemoveStaleTemporaries(fs_, inbox_);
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

void UploadService::RemoveStaleTemporaries(qv::platform::FileSystem& fs, const std::string& inbox) {
  qv::platform::RemoveStaleTemporaries(fs, inbox);
  std::vector<qv::platform::FolderEntry> entries;
  // An unreadable inbox is skipped silently; the cleanup is best effort.
  if (fs.List(inbox, &entries) != 0) return;
  for (const qv::platform::FolderEntry& entry : entries) {
    if (!IsTemporaryName(entry.name)) continue;
    const std::string path = inbox + "/" + entry.name;
    qv::platform::FileInfo info;
    // Lstat does not follow links, so only regular files are unlinked, never links or folders that
    // happen to match the name.
    if (fs.Lstat(path, &info) == 0 && info.type == qv::platform::FileType::kRegular) fs.Unlink(path);
  }
}

std::string UploadService::Deliver(qv::platform::FileSystem& fs, const std::string& source, const std::string& inbox,
                                   const std::string& name) {
  // Checked before the source is opened, so a bad name never touches the file system.
  if (!IsPlainName(name)) return "not a plain file name: " + name;
  std::unique_ptr<qv::platform::File> in;
  qv::platform::FileInfo info;
  if (std::string error = OpenSource(fs, source, in, info); !error.empty()) return error;

  // A failed read is told apart from a failed write of the copy.
  int readError = 0;
  const std::string target = inbox + "/" + name;
  const int rc = qv::platform::ReplaceFileAtomically(fs, target, 0644, [&](qv::platform::File& out) {
    char buffer[1 << 16];
    for (;;) {
      std::size_t n = 0;
      if (const int err = in->Read(buffer, sizeof buffer, &n); err != 0) {
        readError = err;
        return err;
      }
      if (n == 0) return 0;
      if (const int err = out.Write(buffer, n); err != 0) return err;
    }
  });
  // Checked before rc because a read failure also makes the callback return nonzero; without this
  // order it would be reported as a failed write.
  if (readError != 0) return ErrnoText("cannot read " + source, readError);
  if (rc != 0) return ErrnoText("cannot deliver " + target, rc);
  return {};
}

bool UploadService::PrepareHttps() {
  HttpsUploadSettings settings;
  settings.url = https_.url;
  settings.caFile = https_.caFile;
  settings.connectTimeout = https_.connectTimeout;
  settings.stallTimeout = https_.stallTimeout;
  std::string from;
  // Proxy settings come from the agent configuration only; an explicit URL is used without a
  // proxy.
  if (settings.url.empty()) {
    const std::u16string file = AgentConfig::ConfigurationFilePath(qv::MachineEnv().registry());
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
  // Read after the URL is settled, so configuration errors are reported first.
  if (std::string error = ReadToken(fs_, https_.tokenFile, &settings.token); !error.empty()) {
    Complain(error);
    return false;
  }
  std::string error;
  // Taken before settings is moved into Create, and used only in the log line below; Create then
  // overwrites `error`.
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
  // A negative retryAfter means the collector sent none; zero counts as given and waits nothing.
  // Both values are seconds, and the minimum is returned as milliseconds.
  if (retryAfter.count() >= 0) return std::min(retryAfter, https_.maxRetryAfter);
  auto full = https_.firstBackoff;
  // With 2000 ms and a 60000 ms cap: one failed send gives 2000, two give 4000, six double up to
  // 64000, which the clamp below cuts to 60000.
  for (unsigned i = 1; i < failedSends && full < https_.maxBackoff; ++i) full *= 2;
  full = std::min(full, https_.maxBackoff);
  // The draw spans half to all of the wait, e.g. 2000 to 4000 ms after two failed sends, so agents
  // do not retry in step.
  std::uniform_int_distribution<int64_t> draw(full.count() / 2, full.count());
  return std::chrono::milliseconds(draw(jitter_));
}

bool UploadService::SendFile(const std::string& batch, const std::string& endpointId, const std::string& name,
                             const std::string& body) {
  // With tries = 4 a file gets at most four posts and three back-offs.
  for (unsigned sends = 1;; ++sends) {
    const HttpsUploader::Answer answer = uploader_->Post(endpointId, name, body, [this] { return Stopping(); });
    if (answer.outcome == HttpsUploader::Outcome::kDelivered) return true;
    // Checked before any logging, so a transfer cut short by a stop is not reported as a failure.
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
    // A stop during the wait ends the batch unconfirmed.
    if (!SleepUnlessStopping(wait)) return false;
  }
}

void UploadService::HandleHttps(const EventData& event, const std::string& batch) {
  std::string endpointId = qv::platform::Utf16ToUtf8(EndpointId());
  if (!endpointId.empty() && !HttpsUploader::IsEndpointId(endpointId)) {
    // The collector knows the endpoint by its token; the header only
    // cross-checks it, and a value that is no endpoint id is not sent.
    if (!toldBadEndpointId_) Complain("the agent's EndpointId is not a valid endpoint id; sending without it");
    // Set on every bad value but only the first one complains, so the log is not flooded each
    // batch.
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
    std::unique_ptr<qv::platform::File> in;
    qv::platform::FileInfo info;
    std::string body;
    std::string error = OpenSource(fs_, source, in, info);
    // Each file is read whole, up to 1 GiB, only after the previous one was sent, so one body at a
    // time is held in memory.
    if (error.empty()) error = ReadAll(*in, source, kMaxUploadBytes, &body);
    if (!error.empty()) {
      Complain("batch " + batch + " not delivered: " + error);
      return;
    }
    // A failed file ends the batch; files sent before it stay delivered but unconfirmed.
    if (!SendFile(batch, endpointId, name, body)) return;
    names += " " + name;
  }
  // Echoes the SendLog dataText so the sender can match the batch.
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
    const std::string error = Deliver(fs_, qv::platform::Utf16ToUtf8(attachment.Path()), inbox_, name);
    if (!error.empty()) {
      Complain("batch " + batch + " not delivered: " + error);
      return;
    }
    names += " " + name;
  }
  // Syncing the folder once after all renames makes them durable before the confirmation is
  // posted.
  if (const int rc = fs_.SyncFolder(inbox_); rc != 0) {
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
