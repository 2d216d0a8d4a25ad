#include "logmgr/log_mgr.h"

#include <vector>

#include "module/event_data.h"
#include "xpf/critical_section.h"

namespace {

constexpr char16_t kServiceCategory[] = u"EPS.Service";
constexpr char16_t kUpgradeCategory[] = u"EPS.Upgrade";
constexpr char16_t kMonitorCategory[] = u"SystemManagement.Monitor.EPS";
constexpr char16_t kApplicationCategory[] = u"Application";
constexpr char16_t kRequestPolicy[] = u"RequestPolicy";
constexpr char16_t kPolicyDelivery[] = u"EPS.Service.ApplyLogMgrPolicy";
constexpr uint32_t kRequestPolicyTimeoutMs = 30000;

}  // namespace

LogMgr::LogMgr() : EPSModule(kModuleName) { Construct(); }

LogMgr::LogMgr(LoggerForTesting, RLoggerInterface* library)
    : EPSModule(kModuleName), testLoggerLibrary_(library), loggerForTesting_(true) {
  Construct();
}

void LogMgr::Construct() {
  logger = loggerForTesting_ ? std::make_unique<CLogger>(CLogger::BindForTesting{}, testLoggerLibrary_)
                             : std::make_unique<CLogger>();
  logger->LogMsg(kLogTrace, u"LogMgr::LogMgr: enter");
  for (Quarvelon::Xpf::EventHandler* event :
       {&rlFilesAvailable, &pflTmpFilesAvailable, &pflFilesAvailable, &clTmpFilesAvailable, &rawFilesAvailable}) {
    event->Create(false);
  }
  const std::u16string logFolder = configuration.LogFolder();
  if (!logFolder.empty()) policy.logDirectory = logFolder;
  logger->LogMsg(kLogTrace, u"LogMgr::LogMgr: exit");
  logState.SetPath(PersistPath(kLogStateFileName));
  logState.SetUpdateEventName(u"GWLogStateUpdate");
}

LogMgr::~LogMgr() {
  logger->LogMsg(kLogTrace, u"LogMgr::~LogMgr: enter");
  // Execute stops everything it started; this only matters when Execute was
  // left by an exception, so that no thread outlives the events and the
  // logger it uses.
  StopRawLogWatcher();
  if (!renameThreads.empty()) StopWorkingThreads(renameThreads);
  if (!workingThreads.empty()) StopWorkingThreads(workingThreads);
  logger->LogMsg(kLogTrace, u"LogMgr::~LogMgr: exit");
  logger.reset();
}

std::u16string LogMgr::PersistPath(const char16_t* name) const {
  return configuration.PersistFolder() + u"/" + name;
}

void LogMgr::Execute() {
  logger->LogMsg(kLogTrace, u"Execute: enter");
  OnInitialize();

  bool registered = true;
  for (const char16_t* name : kHandledEvents) registered = RegisterEvent(name) && registered;
  EventData announcement(kServiceCategory, u"RegisterEDSEvent", u"SystemManagement.Monitor.EPS.SendLog");
  registered = QueueEvent(announcement, 0) && registered;

  if (registered) {
    EventData request(kServiceCategory, kRequestPolicy, kPolicyDelivery);
    if (!QueueEvent(request, kRequestPolicyTimeoutMs)) {
      logger->LogMsg(kLogCritical, u"ERROR: Unable to request policy on startup");
    }
  } else {
    logger->LogMsg(kLogCritical, u"Execute: One or more events failed to register");
    stop_ = true;
  }
  SendLogState();

  while (!stop_) {
    if (WaitForEvent()) {
      EventData* event = PullEvent();
      if (event == nullptr) {
        logger->LogMsg(kLogError, u"Execute: PullEvent returned no event data");
        continue;  // no console line for an empty pull
      }
      Dispatch(*event);
      ReleaseEvent(event);
    } else {
      OnTimeout();
    }
    PrintLine("**** Running LogMgr Handler Thread ****\n");
  }

  for (const char16_t* name : kHandledEvents) UnregisterEvent(name);
  OnTerminate();
  logger->LogMsg(kLogNormal, u"Shutdown LogMgr Handler Thread");
  logger->LogMsg(kLogTrace, u"Execute: exit");
}

void LogMgr::Dispatch(EventData& event) {
  if (event.category == kUpgradeCategory) {
    stop_ = true;
    logger->LogMsg(kLogNormal, u"Execute: Received UPGRADE event");
  } else if (event.category == kServiceCategory) {
    if (event.name == u"TerminateThread") {
      stop_ = true;
      logger->LogMsg(kLogNormal, u"Execute: Received TERMINATE_THREAD event");
    } else if (event.name == u"ApplyLogMgrPolicy") {
      logger->LogMsg(kLogNormal, u"Execute: Received ApplyGatewardenPolicy notification.");
      OnApplyLogMgrPolicy(event);
    } else if (event.name == u"UpdatePolicy") {
      logger->LogMsg(kLogNormal, u"Execute: Received UpdatePolicy notification.");
      OnUpdatePolicy();
    }
  } else if (event.category == kMonitorCategory) {
    if (event.name == u"LogReceived") OnLogsReceived(event);
  } else if (event.category == kApplicationCategory) {
    if (event.name == u"GWGetState") SendLogState();
  }
}

void LogMgr::OnInitialize() {
  logger->LogMsg(kLogTrace, u"LogMgr::OnInitialize: enter");
  SetWaitTimeout(policy.uploadPeriod);
  LoadUploadEntries(PersistPath(kUploadEntriesFileName));
  StartWorkingThreadsNoRestart();
  StartWorkingThreads();
  logger->LogMsg(kLogTrace, u"LogMgr::OnInitialize: exit");
}

void LogMgr::OnTimeout() {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnTimeout: enter");
  UpLoadLogs();
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnTimeout: exit");
}

void LogMgr::OnTerminate() {
  logger->LogMsg(kLogTrace, u"LogMgr::OnTerminate: enter");
  StopRawLogWatcher();
  StopWorkingThreads(renameThreads);
  StopWorkingThreads(workingThreads);
  logger->LogMsg(kLogTrace, u"LogMgr::OnTerminate: exit");
}

void LogMgr::OnUpdatePolicy() {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnUpdatePolicy: enter");
  EventData request(kServiceCategory, kRequestPolicy, kPolicyDelivery);
  request.code = 0;
  logger->LogMsg(kLogNormal, u"LogMgr::OnUpdatePolicy: queuing EPS.Service.ApplyLogMgrPolicy event");
  QueueEvent(request, 0);
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnUpdatePolicy: exit");
}

void LogMgr::OnApplyLogMgrPolicy(const EventData& event) {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnApplyLogMgrPolicy: enter");
  Quarvelon::Xpf::CriticalSectionLocker lock(policyLock);
  std::vector<PolicyDocument::Message> messages;
  bool refused = false;
  const LogMgrPolicy candidate = PolicyDocument::Read(event.PayloadText(), policy, messages, &refused);
  for (const PolicyDocument::Message& message : messages) logger->LogMsg(message.level, u"%s", message.text);
  if (!refused && !(candidate == policy)) {
    logger->LogMsg(kLogNormal, u"LogMgr::OnApplyLogMgrPolicy: restarting working threads");
    policy = candidate;
    SetWaitTimeout(policy.uploadPeriod);
    StopWorkingThreads(workingThreads);
    StartWorkingThreads();
  }
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnApplyLogMgrPolicy: exit");
}
