/*
 * Runs the log manager's service object. Construction binds the logger, the five wake events, the
 * log folder, the memory budget, the status document and the uploader. Execute registers the
 * handled events, asks for a policy, then waits for events with a time-out that ends at the next
 * upload, dispatches each event by category and name, and uploads when the period is up. Policy
 * documents, whether kept from an earlier run or delivered by an event, go through
 * PolicyDocument::Read. A changed policy is saved atomically and restarts the working threads, all
 * under policyLock.
 */
#include "logmgr/log_mgr.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "logmgr/memory_budget.h"
#include "module/event_data.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "platform/utf.h"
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

// env_ is declared before logState, so it is already initialised when logState is built from it.
LogMgr::LogMgr(const qv::platform::Env& env) : EPSModule(kModuleName), env_(env), logState(env_) { Construct(); }

LogMgr::LogMgr(LoggerForTesting, RLoggerInterface* library, const qv::platform::Env& env)
    : EPSModule(kModuleName), env_(env), testLoggerLibrary_(library), loggerForTesting_(true), logState(env_) {
  Construct();
}

// Shared by both constructors; loggerForTesting_ and testLoggerLibrary_ are set in the initialiser
// list before this runs, so the logger binding can depend on them.
void LogMgr::Construct() {
  logger = loggerForTesting_ ? std::make_unique<CLogger>(CLogger::BindForTesting{}, testLoggerLibrary_)
                             : std::make_unique<CLogger>();
  logger->LogMsg(kLogTrace, u"LogMgr::LogMgr: enter");
  // All five wake events exist before any thread is started, since OnInitialize hands them to the
  // threads.
  for (Quarvelon::Xpf::EventHandler* event :
       {&rlFilesAvailable, &pflTmpFilesAvailable, &pflFilesAvailable, &clTmpFilesAvailable, &rawFilesAvailable}) {
    event->Create(false);
  }
  // The registry folder goes into the default policy before any document is read; ReadLogFolder
  // also records logFolderProblem.
  policy.logDirectory = ReadLogFolder(u"LogMgr::LogMgr");
  const uint32_t budgetMiB = AgentConfig::ReadMemoryBudgetMiB();
  // The budget is widened to 64 bits before the shift to bytes, so 64 MiB gives 67108864 and large
  // values cannot overflow 32 bits.
  MemoryBudget::Process().SetCapacity(static_cast<uint64_t>(budgetMiB) << 20);
  logger->LogMsg(kLogNormal, u"LogMgr::LogMgr: the file stages share a memory budget of %d MiB",
                 static_cast<int32_t>(budgetMiB));
  logger->LogMsg(kLogTrace, u"LogMgr::LogMgr: exit");
  // The path and update event name are set before the uploader is built, because the uploader
  // keeps this same logState.
  logState.SetPath(PersistPath(kLogStateFileName));
  logState.SetUpdateEventName(u"GWLogStateUpdate");
  uploader = std::make_unique<LogUploader>(
      uploadEntries, logState, logger.get(),
      [this](EventData& event, uint32_t timeoutMs) { return QueueEvent(event, timeoutMs); },
      configuration.PersistFolder(), nullptr, env_);
}

std::u16string LogMgr::ReadLogFolder(const char16_t* caller) {
  const AgentConfig::LogFolderSetting setting = configuration.ReadLogFolder();
  logFolderProblem = setting.problem;
  if (!setting.problem.empty()) logger->LogMsg(kLogError, u"%s: %s", caller, setting.problem);
  return setting.folder;
}

// The logger is reset only after every thread is stopped, because the threads log through it.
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
  // The call comes before the && so every event is registered even after one fails; reversing the
  // operands would skip the rest.
  for (const char16_t* name : kHandledEvents) registered = RegisterEvent(name) && registered;
  EventData announcement(kServiceCategory, u"RegisterEDSEvent", u"SystemManagement.Monitor.EPS.SendLog");
  registered = QueueEvent(announcement, 0) && registered;

  if (registered) {
    EventData request(kServiceCategory, kRequestPolicy, kPolicyDelivery);
    // A failed request is only logged: a kept policy, or a later ApplyLogMgrPolicy event, can
    // still put one in force.
    if (!QueueEvent(request, kRequestPolicyTimeoutMs)) {
      logger->LogMsg(kLogCritical, u"ERROR: Unable to request policy on startup");
    }
  } else {
    logger->LogMsg(kLogCritical, u"Execute: One or more events failed to register");
    // The loop is skipped, but unregistration and OnTerminate below still run.
    stop_ = true;
  }
  SendLogState();

  // The upload period runs from the last upload: events in between shorten
  // the wait, they never restart it.
  qv::platform::Clock& clock = qv::platform::DefaultClock();
  nextUploadMs = clock.MonotonicMs() + policy.uploadPeriod;
  while (!stop_) {
    const uint64_t now = clock.MonotonicMs();
    // Example: nextUploadMs 10000 and now 7500 wait 2500 ms; once now has passed nextUploadMs the
    // wait is 0.
    SetWaitTimeout(static_cast<uint32_t>(nextUploadMs > now ? nextUploadMs - now : 0));
    if (WaitForEvent()) {
      EventData* event = PullEvent();
      if (event == nullptr) {
        logger->LogMsg(kLogError, u"Execute: PullEvent returned no event data");
        // This also skips the upload check for this pass; the next pass recomputes the wait and
        // checks again.
        continue;  // no console line for an empty pull
      }
      Dispatch(*event);
      ReleaseEvent(event);
    }
    // No upload runs after a stop event; the next time is taken after OnTimeout, so the upload's
    // own duration is not part of the period.
    if (!stop_ && clock.MonotonicMs() >= nextUploadMs) {
      OnTimeout();
      nextUploadMs = clock.MonotonicMs() + policy.uploadPeriod;
    }
    PrintLine("**** Running LogMgr Handler Thread ****\n");
  }

  for (const char16_t* name : kHandledEvents) UnregisterEvent(name);
  OnTerminate();
  logger->LogMsg(kLogNormal, u"Shutdown LogMgr Handler Thread");
  logger->LogMsg(kLogTrace, u"Execute: exit");
}

void LogMgr::Dispatch(EventData& event) {
  // Any event in the upgrade category stops the loop whatever its name; names not matched below
  // are ignored.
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
  // This is the default policy's period; LoadSavedPolicy and each apply reset it to the period in
  // force.
  SetWaitTimeout(policy.uploadPeriod);
  // Temporaries of state files whose writer was killed before its rename.
  const int removed = qv::platform::RemoveStaleTemporaries(env_.fileSystem(), qv::platform::Utf16ToUtf8(configuration.PersistFolder()));
  if (removed > 0) {
    logger->LogMsg(kLogNormal, u"LogMgr::OnInitialize: removed %d temporary files left by an interrupted write",
                   removed);
  }
  // The ledger must be loaded before the uploader can release its earlier entries.
  LoadUploadEntries(PersistPath(kUploadEntriesFileName));
  // The upload service that held their batches died with the earlier run: no
  // confirmation can come, so they are offered again at the next upload.
  uploader->ReleaseEntriesOfEarlierRuns();
  LoadSavedPolicy();
  // The rename thread and raw log watcher start whether or not a policy is in force; only the
  // working threads wait for one.
  StartWorkingThreadsNoRestart();
  if (policyInForce) {
    StartWorkingThreads();
  } else {
    logger->LogMsg(kLogNormal, u"LogMgr::OnInitialize: no policy yet, the working threads wait for one");
  }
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
  // Queued without waiting; the result is not checked.
  QueueEvent(request, 0);
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnUpdatePolicy: exit");
}

void LogMgr::OnApplyLogMgrPolicy(const EventData& event) {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnApplyLogMgrPolicy: enter");
  // The lock is held for the whole apply, including the thread restarts, which wait for each
  // thread to finish its file.
  Quarvelon::Xpf::CriticalSectionLocker lock(policyLock);
  // The log folder moves with the policy: read again at every apply.
  LogMgrPolicy current = policy;
  current.logDirectory = ReadLogFolder(u"LogMgr::OnApplyLogMgrPolicy");
  std::vector<PolicyDocument::Message> messages;
  bool refused = false;
  const std::string document(event.PayloadText());
  // Read starts its candidate from defaults plus current.logDirectory, so settings missing from
  // the document take defaults rather than the values in force.
  const LogMgrPolicy candidate = PolicyDocument::Read(document, current, messages, &refused);
  for (const PolicyDocument::Message& message : messages) logger->LogMsg(message.level, u"%s", message.text);
  // Only an oversized, non-UTF-8 or too deeply nested document is refused; a missing or misnamed
  // root yields the default policy, which is saved and applied.
  if (!refused) {
    SavePolicy(document);
    // The first apply always installs the candidate and restarts the threads, even when it equals
    // the defaults.
    if (!policyInForce || !(candidate == policy)) {
      logger->LogMsg(kLogNormal, u"LogMgr::OnApplyLogMgrPolicy: restarting working threads");
      const bool folderMoved = candidate.logDirectory != policy.logDirectory;
      if (candidate.uploadPeriod != policy.uploadPeriod) {
        // The new period counts from the last upload as well.
        nextUploadMs = nextUploadMs - policy.uploadPeriod + candidate.uploadPeriod;
      }
      policy = candidate;
      policyInForce = true;
      SetWaitTimeout(policy.uploadPeriod);
      // Only a folder change restarts the rename thread and the watcher, so that they follow the
      // new folder.
      if (folderMoved) {
        logger->LogMsg(kLogNormal, u"LogMgr::OnApplyLogMgrPolicy: the log folder is now %s", policy.logDirectory);
        StopRawLogWatcher();
        StopWorkingThreads(renameThreads);
        StartWorkingThreadsNoRestart();
      }
      StopWorkingThreads(workingThreads);
      StartWorkingThreads();
    }
  }
  logger->LogMsg(kLogDiagnostic, u"LogMgr::OnApplyLogMgrPolicy: exit");
}

void LogMgr::LoadSavedPolicy() {
  std::string document;
  const std::string path = qv::platform::Utf16ToUtf8(PersistPath(kPolicyFileName));
  const int rc = qv::platform::ReadWholeFile(env_.fileSystem(), path, &document, PolicyDocument::kMaxDocumentBytes);
  // ENOENT means no policy was kept, so there is nothing to log.
  if (rc == ENOENT) return;
  if (rc != 0) {
    logger->LogMsg(kLogError, u"LogMgr::LoadSavedPolicy: the policy kept in %s cannot be read: %s",
                   PersistPath(kPolicyFileName), qv::platform::Utf8ToUtf16(std::strerror(rc)));
    return;
  }
  std::vector<PolicyDocument::Message> messages;
  bool refused = false;
  // Parsed against the constructor's policy, so the log folder comes from the registry, not from
  // the kept document.
  const LogMgrPolicy candidate = PolicyDocument::Read(document, policy, messages, &refused);
  for (const PolicyDocument::Message& message : messages) logger->LogMsg(message.level, u"%s", message.text);
  if (refused) return;
  policy = candidate;
  policyInForce = true;
  // Remembered so that SavePolicy does not rewrite an identical document delivered later.
  savedPolicyDocument = std::move(document);
  SetWaitTimeout(policy.uploadPeriod);
  logger->LogMsg(kLogNormal, u"LogMgr::LoadSavedPolicy: the policy applied last is in force until the policy service answers");
}

void LogMgr::SavePolicy(const std::string& document) {
  // Identical text is not rewritten. savedPolicyDocument changes only after a successful write, so
  // a failed save is tried again at the next apply.
  if (document == savedPolicyDocument) return;
  const std::string path = qv::platform::Utf16ToUtf8(PersistPath(kPolicyFileName));
  if (const int rc = qv::platform::ReplaceFileAtomically(env_.fileSystem(), path, 0600, document); rc != 0) {
    logger->LogMsg(kLogError, u"LogMgr::OnApplyLogMgrPolicy: the policy cannot be kept in %s: %s",
                   PersistPath(kPolicyFileName), qv::platform::Utf8ToUtf16(std::strerror(rc)));
    return;
  }
  savedPolicyDocument = document;
}
