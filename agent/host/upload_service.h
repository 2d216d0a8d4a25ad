#pragma once
// UploadService: the agent's upload of log files to the management server,
// with the embedded default server: a folder (the inbox).
//
// Takes every "SystemManagement.Monitor.EPS.SendLog" event, delivers each of
// its attached files to the inbox under its own file name and, once all of
// them are delivered and durable, posts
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
#include <string>

#include "agent/host/queue_service.h"

struct Attachment;

namespace qvagent {

class UploadService final : public QueueService {
 public:
  static constexpr char16_t kSendLogEvent[] = u"SystemManagement.Monitor.EPS.SendLog";
  static constexpr char16_t kReceivedCategory[] = u"SystemManagement.Monitor.EPS";
  static constexpr char16_t kReceivedName[] = u"LogReceived";

  explicit UploadService(std::string inbox);

  std::string Name() const override { return "upload"; }

  // Copies one file into `inbox` as described above. Empty on success, else
  // the reason.
  static std::string Deliver(const std::string& source, const std::string& inbox, const std::string& name);
  // True for the temporary names Deliver uses (".NAME.XXXXXX").
  static bool IsTemporaryName(const std::string& name);
  // Removes the temporaries a delivery cut short by a crash left in `inbox`.
  static void RemoveStaleTemporaries(const std::string& inbox);

 private:
  bool Prepare() override;
  void Handle(const EventData& event) override;

  const std::string inbox_;
};

}  // namespace qvagent
