/*
 * Runs the upload of compressed logs and the handling of the server's confirmation, sharing the
 * ledger `entries_` between them. An upload run purges stale ledger entries, lists the *.cl files
 * of the log folder, keeps regular single-link files, and holds back files queued within the
 * re-send window unless their batch is in `earlierRunBatches_`. The rest go out in sorted batches
 * of at most `kBatchLimit`, each recorded in the ledger under its new identifier before posting. A
 * confirmation deletes the batch's files, syncs their folders, then drops their entries and saves.
 */
#include "logmgr/upload.h"

#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "interfaces/event_data.h"
#include "module/logger.h"
#include "platform/case_fold.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/guid.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace {

using Quarvelon::Xpf::EpsXpfFile;

// The default batch-identifier source: nullopt when the platform cannot make a GUID, which makes
// `QueueSendLogEvent` send nothing.
std::optional<std::u16string> NewBatchId() {
  const std::optional<qv::platform::Guid> guid = qv::platform::NewGuid();
  if (!guid) return std::nullopt;
  return qv::platform::GuidToString(*guid);
}

}  // namespace

// An empty `guids` function falls back to `NewBatchId`.
LogUploader::LogUploader(UploadEntries& entries, LogStateDocument& logState, const CLogger* logger,
                         QueueEventFunction queue, std::u16string persistFolder, const qv::platform::Env& env,
                         GuidSource guids)
    : entries_(entries),
      logState_(logState),
      logger_(logger),
      queue_(std::move(queue)),
      persistFolder_(std::move(persistFolder)),
      env_(env),
      guidSource_(guids ? std::move(guids) : GuidSource(NewBatchId)) {}

qv::platform::Clock& LogUploader::Now() const {
  return env_.clock();
}

// The entries stay in the ledger; only their batches stop holding files back in `UpLoadLogs`.
void LogUploader::ReleaseEntriesOfEarlierRuns() {
  for (const UploadEntry& entry : entries_) earlierRunBatches_.insert(entry.batchId);
}

bool LogUploader::PurgeEntries(uint64_t now) {
  // Clamped at 0 so a clock earlier than one day of file time does not wrap; with now = 500 the
  // limit is 0 and only the missing-file test can drop an entry.
  const uint64_t limit = now > kUploadEntryMaxAge ? now - kUploadEntryMaxAge : 0;
  const std::size_t purged = entries_.RemoveIf([this, limit](const UploadEntry& entry) {
    if (entry.queuedTime < limit) return true;
    qv::platform::FileInfo info;
    // Only ENOENT drops the entry; any other Lstat failure keeps it.
    return env_.fileSystem().Lstat(qv::platform::Utf16ToUtf8(entry.filePath), &info) == ENOENT;
  });
  if (purged != 0 && logger_) {
    logger_->LogMsg(kLogNormal, u"LogMgr::UpLoadLogs: %d ledger entries of files gone or older than a day dropped",
                    static_cast<int>(purged));
  }
  return purged != 0;
}

bool LogUploader::IsUploadable(const std::u16string& path) {
  qv::platform::FileInfo info;
  // Any Lstat failure refuses the path without a report.
  if (env_.fileSystem().Lstat(qv::platform::Utf16ToUtf8(path), &info) != 0) return false;  // gone since the listing
  if (info.type == qv::platform::FileType::kRegular && info.links == 1) {
    // Forgetting the report lets the path be reported again if it later stops being a plain file.
    refusalsReported_.erase(path);
    return true;
  }
  // `insert(...).second` is true only on the first refusal of this path.
  if (refusalsReported_.insert(path).second && logger_) {
    logger_->LogMsg(kLogError,
                    u"LogMgr::UpLoadLogs: %s is not a file the pipeline made (a folder, a link or a file with "
                    u"several names), it is left alone",
                    path);
  }
  return false;
}

void LogUploader::UpLoadLogs(const std::u16string& logFolder) {
  if (logger_) logger_->LogMsg(kLogDiagnostic, u"LogMgr::UpLoadLogs: enter");
  if (logFolder.empty()) {
    // An empty folder would make the listing's pattern name the root.
    if (logger_) logger_->LogMsg(kLogError, u"LogMgr::UpLoadLogs: exit, no log folder");
    return;
  }
  const uint64_t startTime = Now().NowFileTime();
  bool ledgerChanged = PurgeEntries(startTime);

  // Ordered by UTF-16 code units: the order files are sent in, each once.
  std::set<std::u16string> candidates;
  const std::u16string prefix = logFolder + kPathSeparator;
  std::vector<Quarvelon::Xpf::FindData> listing;
  // The mask also lists folders; `IsUploadable` filters them out.
  EpsXpfFile::FindFiles(env_.fileSystem(), listing, prefix + u"*.cl", kListingMask);
  for (const Quarvelon::Xpf::FindData& found : listing) {
    if (IsUploadable(prefix + found.name)) candidates.insert(prefix + found.name);
  }

  int heldBack = 0;
  for (UploadEntry& entry : entries_) {
    if (entry.queuedTime > startTime) {
      // Queued "in the future": the clock was ahead or the file is damaged.
      // Held back it would wait forever; offered now, it counts from now.
      entry.queuedTime = startTime;
      ledgerChanged = true;
      continue;
    }
    // A batch of an earlier run can never be confirmed, so its file stays a candidate.
    if (earlierRunBatches_.count(entry.batchId) != 0) continue;
    // Queued at T and run at T + 30 min, the file is held back; at exactly T + 1 h the window has
    // passed and it is offered. `erase` counts a path once even when several entries name it.
    if (entry.queuedTime + kResendWindow > startTime && candidates.erase(entry.filePath) != 0) ++heldBack;
  }
  if (heldBack != 0 && logger_) {
    logger_->LogMsg(kLogNormal, u"LogMgr::UpLoadLogs: %d files sent within the last hour are held back", heldBack);
  }

  if (candidates.empty()) {
    // With no candidates the ledger is written only if the purge or a clock correction changed it.
    if (ledgerChanged) SaveUploadEntries(env_.fileSystem(), entries_, persistFolder_);
    if (logger_) logger_->LogMsg(kLogNormal, u"LogMgr::UpLoadLogs: exit, no file to upload");
    return;
  }
  if (logger_) {
    logger_->LogMsg(kLogNormal, u"LogMgr::UpLoadLogs: Sending a total of %d files",
                    static_cast<int>(candidates.size()));
  }

  std::vector<std::u16string> batch;
  batch.reserve(kBatchLimit);
  // The set's order makes the batches; 45 candidates give batches of 20, 20 and 5.
  for (const std::u16string& path : candidates) {
    batch.push_back(path);
    if (batch.size() == kBatchLimit) {
      QueueSendLogEvent(batch, startTime);
      batch.clear();
    }
  }
  if (!batch.empty()) QueueSendLogEvent(batch, startTime);

  SaveUploadEntries(env_.fileSystem(), entries_, persistFolder_);
  if (logger_) logger_->LogMsg(kLogDiagnostic, u"LogMgr::UpLoadLogs: exit");
}

bool LogUploader::QueueSendLogEvent(const std::vector<std::u16string>& batch, uint64_t startTime) {
  EventData event(kSendLogCategory, kSendLogName, u"");
  // An empty source counts as a failure to make an identifier.
  const std::optional<std::u16string> batchId = guidSource_ ? guidSource_() : std::nullopt;
  if (!batchId) {
    // Without an identifier no confirmation could ever find the batch: send
    // nothing and record nothing, so the files are offered at the next run.
    if (logger_) {
      logger_->LogMsg(kLogRetry, u"LogMgr::UpLoadLogs: failed to queue SendLog event, will retry later");
    }
    return false;
  }
  event.dataText = *batchId;
  for (const std::u16string& path : batch) {
    if (logger_) logger_->LogMsg(kLogNormal, u"LogMgr::UpLoadLogs: attaching the file %s", path);
    event.attachments.push_back(Attachment::FromPath(path, Attachment::kFile));
    // Entries are appended before posting, so after a failed post they remain and the files wait
    // out the re-send window.
    entries_.Append(UploadEntry(path, *batchId, startTime));
  }
  if (queue_ && queue_(event, kQueueTimeoutMs)) return true;
  if (logger_) {
    logger_->LogMsg(kLogRetry, u"LogMgr::UpLoadLogs: failed to queue SendLog event, will retry later");
  }
  return false;
}

void LogUploader::OnLogsReceived(const EventData& event) {
  if (logger_) logger_->LogMsg(kLogDiagnostic, u"LogMgr::OnLogsReceived: enter");

  std::set<std::u16string> toDelete;
  for (const UploadEntry& entry : entries_) {
    // The set merges duplicate entries of one file into a single delete.
    if (qv::platform::EqualsAsciiNoCase(entry.batchId, event.dataText)) toDelete.insert(entry.filePath);
  }

  std::set<std::u16string> deleted;
  for (const std::u16string& path : toDelete) {
    if (logger_) logger_->LogMsg(kLogNormal, u"LogMgr::OnLogsReceived: deleting the file %s", path);
    // A file that cannot be removed stays out of `deleted`, so its entries stay in the ledger.
    if (EpsXpfFile::Remove(env_.fileSystem(), path) != 0) {
      if (logger_) logger_->LogMsg(kLogError, u"LogMgr::OnLogsReceived: failed to delete the file %s", path);
      continue;
    }
    deleted.insert(path);
  }
  // The deletes are made durable before the ledger forgets the files: a
  // delete lost to a power cut would bring a confirmed file back, and it
  // would be sent a second time.
  std::set<std::string> folders;
  // Each folder is synced once, however many deleted files it held.
  for (const std::u16string& path : deleted) folders.insert(qv::platform::FolderOfPath(qv::platform::Utf16ToUtf8(path)));
  for (const std::string& folder : folders) {
    if (env_.fileSystem().SyncFolder(folder) != 0 && logger_) {
      logger_->LogMsg(kLogError, u"LogMgr::OnLogsReceived: failed to sync the folder %s",
                      qv::platform::Utf8ToUtf16(folder));
    }
  }
  // Drops every entry of a deleted file, including those of other batches that carried it.
  entries_.RemoveIf([&deleted](const UploadEntry& entry) { return deleted.count(entry.filePath) != 0; });

  // The stamp is set even when no entry matched the confirmed batch.
  logState_.SetStatusField(kLastLogUploadField, FormatStatusTime(Now().NowUtc()), queue_);
  SaveUploadEntries(env_.fileSystem(), entries_, persistFolder_);
  if (logger_) logger_->LogMsg(kLogDiagnostic, u"LogMgr::OnLogsReceived: exit");
}
