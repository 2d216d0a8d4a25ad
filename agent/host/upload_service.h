#pragma once
// UploadService: the agent's upload of log files to the management server:
// over HTTPS to a collector, or to the embedded default server, a folder (the
// inbox).
//
// Takes every "SystemManagement.Monitor.EPS.SendLog" event, delivers each of
// its attached files under its own file name and, once all of them are
// delivered (durable in the inbox, or answered 2xx by the collector), posts
// "SystemManagement.Monitor.EPS.LogReceived" whose dataText is the SendLog
// event's dataText (the batch identifier). A batch with any failed delivery
// gets no confirmation; its sender offers the files again later.
//
// Delivery of one file: the source (directory + file name of the attachment)
// is opened without following a link and must be a regular file; it is
// copied to a temporary name in the inbox, synced, and renamed to its own
// name (replacing an earlier delivery of the same name); the inbox folder is
// synced before the confirmation. A file name that is not a plain name (a
// '/', ".", "..", empty) fails the batch, so no delivery lands outside the
// inbox. Temporaries that a crash left behind are removed when the service
// starts.
//
// Delivery over HTTPS (HttpsUploader): the source is opened the same way and
// sent whole, one request per file, on one kept-alive connection. A file
// without an answer, or answered 408, 429 or 5xx, is sent again within the
// batch after an exponential back-off with jitter (or the collector's
// Retry-After, up to a cap), a few times at most; then the batch stays
// unconfirmed. Any other answer is a refusal: logged once at error level with
// the collector's reason, not retried, the batch unconfirmed. Files are never
// deleted here (that is the confirmation's receiver's business). A stop cuts
// a back-off or a transfer short; the batch then stays unconfirmed.
#include <chrono>
#include <memory>
#include <random>
#include <string>

#include "agent/host/queue_service.h"
#include "platform/env.h"
#include "platform/file_system.h"
#include "xpf/machine_env.h"

struct Attachment;

namespace qvagent {

class HttpsUploader;

// How the upload service reaches a collector over HTTPS.
struct HttpsUploadOptions {
  // "https://HOST:PORT"; empty takes the server of the agent configuration
  // file (address, secure port, proxy), which must not turn SSL off.
  std::string url;
  // CA certificate (PEM) for the collector; empty uses the system's store.
  std::string caFile;
  // The bearer token: the file's bytes without the trailing newline. The
  // file must be a regular file, not a link, with no access for group or
  // others.
  std::string tokenFile;
  std::chrono::seconds connectTimeout{15};
  std::chrono::seconds stallTimeout{60};
  // Sends of one file per batch, the first included.
  unsigned tries = 4;
  // Back-off before the second send; it doubles for each later one, up to
  // maxBackoff, and is drawn between half of it and all of it.
  std::chrono::milliseconds firstBackoff{2000};
  std::chrono::milliseconds maxBackoff{60000};
  // The collector's Retry-After is followed up to this.
  std::chrono::seconds maxRetryAfter{120};
};

class UploadService final : public QueueService {
 public:
  static constexpr char16_t kSendLogEvent[] = u"SystemManagement.Monitor.EPS.SendLog";
  static constexpr char16_t kReceivedCategory[] = u"SystemManagement.Monitor.EPS";
  static constexpr char16_t kReceivedName[] = u"LogReceived";

  // Every file is reached through `env`'s file system, and back-offs wait
  // on its clock (its parts must outlive the service).
  explicit UploadService(std::string inbox, const qv::platform::Env& env = qv::MachineEnv());
  explicit UploadService(HttpsUploadOptions https, const qv::platform::Env& env = qv::MachineEnv());
  ~UploadService() override;

  std::string Name() const override { return "upload"; }

  // Copies one file into `inbox` as described above, through `fs`, with
  // platform::ReplaceFileAtomically. Empty on success, else the reason.
  static std::string Deliver(qv::platform::FileSystem& fs, const std::string& source, const std::string& inbox,
                             const std::string& name);
  static std::string Deliver(const std::string& source, const std::string& inbox, const std::string& name) {
    return Deliver(qv::platform::PosixFileSystem(), source, inbox, name);
  }
  // True for the temporary names deliveries of earlier versions used
  // (".NAME.XXXXXX").
  static bool IsTemporaryName(const std::string& name);
  // Removes the temporaries a delivery cut short by a crash left in `inbox`:
  // those of ReplaceFileAtomically whose writer is gone, and any of the
  // earlier form.
  static void RemoveStaleTemporaries(qv::platform::FileSystem& fs, const std::string& inbox);
  static void RemoveStaleTemporaries(const std::string& inbox) {
    RemoveStaleTemporaries(qv::platform::PosixFileSystem(), inbox);
  }
  // Reads the token of `file` (see HttpsUploadOptions::tokenFile). Empty on
  // success, else the reason.
  static std::string ReadToken(qv::platform::FileSystem& fs, const std::string& file, std::string* token);
  static std::string ReadToken(const std::string& file, std::string* token) {
    return ReadToken(qv::platform::PosixFileSystem(), file, token);
  }

 private:
  bool Prepare() override;
  void Handle(const EventData& event) override;
  bool PrepareHttps();
  void HandleHttps(const EventData& event, const std::string& batch);
  // Sends one file, again after a back-off while the failure is transient.
  bool SendFile(const std::string& batch, const std::string& endpointId, const std::string& name,
                const std::string& body);
  std::chrono::milliseconds Backoff(unsigned failedSends, std::chrono::seconds retryAfter);

  qv::platform::FileSystem& fs_;
  const std::string inbox_;  // empty when delivering over HTTPS
  const HttpsUploadOptions https_;
  std::unique_ptr<HttpsUploader> uploader_;
  std::mt19937 jitter_;
  bool toldBadEndpointId_ = false;
};

}  // namespace qvagent
