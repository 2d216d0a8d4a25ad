// Upload, upload confirmation, ledger loading and status publishing of the
// log manager: the service object's side of logmgr/upload.h, which holds the
// logic, and of the status document.
#include "logmgr/log_mgr.h"
#include "logmgr/upload.h"
#include "module/event_data.h"
#include "platform/clock.h"

void LogMgr::UpLoadLogs() {
  // The folder the working threads use: read at start and at each policy.
  if (policy.logDirectory.empty()) {
    logger->LogMsg(kLogError, u"LogMgr::UpLoadLogs: nothing is uploaded: %s",
                   logFolderProblem.empty() ? std::u16string(u"no log folder is configured") : logFolderProblem);
    return;
  }
  uploader->UpLoadLogs(policy.logDirectory);
}

void LogMgr::OnLogsReceived(const EventData& event) { uploader->OnLogsReceived(event); }

void LogMgr::SendLogState() {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::SendLogState: enter");
  logState.SendLogState(this);
  logger->LogMsg(kLogDiagnostic, u"LogMgr::SendLogState: exit");
}

bool LogMgr::LoadUploadEntries(const std::u16string& path) {
  return ::LoadUploadEntries(env_.fileSystem(), uploadEntries, path, qv::platform::DefaultClock());
}
