#pragma once
// The upload of compressed logs and the handling of its confirmation, for the
// service object's handler thread.
//
// UpLoadLogs hands every finished compressed log (*.cl) of the log folder that
// was not sent within the last hour to the event queue, as
// "SystemManagement.Monitor.EPS"/"SendLog" events of at most 20 attachments,
// each under a fresh batch GUID, and records every attached file in the
// ledger. Only regular files with one link are taken: a folder, a link or a
// second name of a file elsewhere is left alone and reported once. Each run
// first purges the ledger of entries whose file is gone and of entries past
// the age limit. A batch of an earlier run of the agent (its upload service
// died with it, so no confirmation can come) and an entry queued in the
// future (the clock stepped back) hold nothing back. OnLogsReceived takes the server's confirmation of a batch, deletes
// the batch's files, drops the ledger entries of the deleted files, stamps
// "lastlogupload" in the status document and saves the ledger.
//
// Everything the logic needs is passed in (ledger, status document, logger,
// queue, clock, persist folder), so it runs without threads or a service
// object. Not thread safe: one handler thread calls it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "logmgr/log_state.h"
#include "logmgr/upload_entries.h"
#include "platform/env.h"

class CLogger;
class EventData;

namespace qv::platform {
class Clock;
}

class LogUploader {
 public:
  static constexpr char16_t kSendLogCategory[] = u"SystemManagement.Monitor.EPS";
  static constexpr char16_t kSendLogName[] = u"SendLog";
  static constexpr char16_t kLogReceivedName[] = u"LogReceived";
  static constexpr char16_t kLastLogUploadField[] = u"lastlogupload";
  static constexpr char16_t kPathSeparator = u'/';
  // A file queued less than this long ago (file-time units: one hour) is not
  // offered again.
  static constexpr uint64_t kResendWindow = 36000000000ULL;
  static constexpr std::size_t kBatchLimit = 20;
  // Retry time-out of each "SendLog" post (three attempts, a second apart).
  static constexpr uint32_t kQueueTimeoutMs = 3000;
  // Attribute mask of the listing: files and folders, hidden and system ones
  // included.
  static constexpr uint32_t kListingMask = 0x37;

  // A new batch identifier in GUID registry form; nullopt when none can be made.
  using GuidSource = std::function<std::optional<std::u16string>()>;

  // All references must outlive the uploader, and so must the parts of
  // `env`, through which it reaches the files. `logger` may be null (no log
  // lines); `clock` null means the platform's default clock at each use.
  LogUploader(UploadEntries& entries, LogStateDocument& logState, const CLogger* logger,
              QueueEventFunction queue, std::u16string persistFolder, qv::platform::Clock* clock = nullptr,
              const qv::platform::Env& env = qv::platform::Env::Default());

  // One upload run over `logFolder` (no trailing separator). The ledger is
  // saved when there was at least one candidate file.
  void UpLoadLogs(const std::u16string& logFolder);

  // Builds one "SendLog" event for `batch` (full paths, in order), records
  // every file in the ledger under the new batch identifier with `startTime`,
  // and posts it. False when the event could not be queued; the ledger
  // entries stay then, so the files wait out the re-send window.
  bool QueueSendLogEvent(const std::vector<std::u16string>& batch, uint64_t startTime);

  // Handles "SystemManagement.Monitor.EPS"/"LogReceived"; its dataText is the
  // batch identifier (compared without regard to letter case).
  void OnLogsReceived(const EventData& event);

  // Marks the batches of every entry now in the ledger as belonging to an
  // earlier run of the agent: their files are offered again at the next
  // upload instead of an hour later. Called once the ledger is loaded at
  // start.
  void ReleaseEntriesOfEarlierRuns();

  // Replaces the GUID source (tests; default platform NewGuid).
  void SetGuidSourceForTesting(GuidSource source) { guidSource_ = std::move(source); }

 private:
  qv::platform::Clock& Now() const;
  // Drops entries whose file is gone and entries older than the age limit;
  // true when any was dropped.
  bool PurgeEntries(uint64_t now);
  // Whether `path` may be uploaded: a regular file with one link. Logs a
  // refusal once per path.
  bool IsUploadable(const std::u16string& path);

  UploadEntries& entries_;
  LogStateDocument& logState_;
  const CLogger* logger_;
  QueueEventFunction queue_;
  std::u16string persistFolder_;
  qv::platform::Clock* clock_;
  qv::platform::Env env_;
  GuidSource guidSource_;
  // Batch identifiers of earlier runs (see ReleaseEntriesOfEarlierRuns).
  std::set<std::u16string> earlierRunBatches_;
  // Paths already reported as not uploadable.
  std::set<std::u16string> refusalsReported_;
};

// True when `a` and `b` are equal once ASCII letters are folded to one case.
bool EqualsIgnoringCase(std::u16string_view a, std::u16string_view b);
