// Upload, upload confirmation, ledger loading and status publishing of the
// log manager: the service object's side of logmgr/upload.h, which holds the
// logic, and of the status document.
#include "logmgr/log_mgr.h"
#include "logmgr/upload.h"
#include "module/event_data.h"

namespace {

LogUploader MakeUploader(UploadEntries& entries, LogStateDocument& logState, const CLogger* logger,
                         EPSModule& module, const std::u16string& persistFolder) {
  return LogUploader(entries, logState, logger,
                     [&module](EventData& event, uint32_t timeoutMs) { return module.QueueEvent(event, timeoutMs); },
                     persistFolder);
}

}  // namespace

void LogMgr::UpLoadLogs() {
  // The log folder is read from the agent's registry key at every run.
  MakeUploader(uploadEntries, logState, logger.get(), *this, configuration.PersistFolder())
      .UpLoadLogs(configuration.LogFolder());
}

void LogMgr::OnLogsReceived(const EventData& event) {
  MakeUploader(uploadEntries, logState, logger.get(), *this, configuration.PersistFolder()).OnLogsReceived(event);
}

void LogMgr::SendLogState() {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::SendLogState: enter");
  logState.SendLogState(this);
  logger->LogMsg(kLogDiagnostic, u"LogMgr::SendLogState: exit");
}

bool LogMgr::LoadUploadEntries(const std::u16string& path) {
  return ::LoadUploadEntries(uploadEntries, path);
}
