#pragma once
// LogMgr: the log manager's service object.
//
// The module's Execute entry point creates the one LogMgr, runs its handler
// loop (Execute) on the calling thread and deletes it when the loop returns.
// The loop subscribes to the module's events, asks for its policy, and then
// dispatches every event by category and name; the upload runs once an upload
// period has passed since the last one, however many events arrive between.
//
// No file is processed before a policy is in force: the process-and-filter
// and compress threads start with the first policy applied. Each applied
// document is kept in the persist folder (replaced atomically), and at start
// the kept one is in force until the policy service answers; without one the
// threads wait for the service. The log folder is read from the registry at
// start and again whenever a policy is applied; the upload, the working
// threads and the raw log watcher always use that one folder, and without a
// usable one they do nothing but say why. Terminate, upgrade or a failed
// start-up registration end it, and every thread it started is stopped
// before Execute returns.
//
// Beside the handler thread run the working threads that move log files
// through the log folder (their bodies are the WorkingThread_* functions):
//   raw logs "*.raw"   --rename thread-->           "*_T.rl"
//   "*.rl"             --process-and-filter-->      "*.pfl.tmp"  --rename--> "*.pfl"
//   "*.pfl"            --compress-->                "*.cl.tmp"   --rename--> "*.cl"
// The stages meet through the file system and four automatic-reset wake
// events (rlFilesAvailable, pflTmpFilesAvailable, pflFilesAvailable,
// clTmpFilesAvailable): a stage that produced files sets the event its next
// stage waits on, and every stage also makes a pass when its time-out runs
// out. A fifth event, rawFilesAvailable, is set by a folder watcher when a raw
// log is written or moved into the log folder, so the rename thread need not
// wait for its one-minute pass.
//
// Threads and locks: construction, Execute, every handler, the upload, the
// ledger and the status document run on the handler thread. The process-and-
// filter and compress threads form `workingThreads`, restarted whenever the
// policy changes; the single rename thread (`renameThreads`) runs from start
// to stop. Each working thread has its own copy of the policy and its own
// stop event; the threads share only the wake events and the logger, and
// never take `policyLock`, which serialises policy changes with the start and
// stop of thread groups. Stopping a group asks every thread to stop first and
// then joins each without a time limit, so a thread always finishes the file
// it holds.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "logmgr/log_mgr_policy.h"
#include "logmgr/log_state.h"
#include "logmgr/raw_log_watcher.h"
#include "logmgr/upload.h"
#include "logmgr/upload_entries.h"
#include "module/agent_config.h"
#include "module/eps_module.h"
#include "module/logger.h"
#include "platform/env.h"
#include "xpf/critical_section.h"
#include "xpf/event_handler.h"
#include "xpf/xpf_thread.h"

class EventData;
class RLoggerInterface;

class LogMgr : public EPSModule {
 public:
  using UploadEntry = ::UploadEntry;
  using UploadEntries = ::UploadEntries;
  using ThreadGroup = std::vector<std::shared_ptr<Quarvelon::Xpf::EpsXpfThread>>;

  static constexpr char16_t kModuleName[] = u"LogMgrModule";
  // The events Execute subscribes to, in order.
  static constexpr const char16_t* kHandledEvents[] = {
      u"EPS.Service.UpdatePolicy",
      u"EPS.Service.ApplyLogMgrPolicy",
      u"SystemManagement.Monitor.EPS.LogReceived",
      u"Application.GWGetState",
  };
  // Longest wait of the rename thread between two passes.
  static constexpr uint32_t kRenameTimeoutMs = 60000;
  // Exit code of a thread body given no context or a context without the
  // events it needs.
  static constexpr uint32_t kThreadArgumentError = 0xFFFFFFFF;
  static constexpr char16_t kLogStateFileName[] = u"LogState.xml";
  static constexpr char16_t kUploadEntriesFileName[] = u"UploadEntries.bin";
  // The last applied policy document, in the persist folder.
  static constexpr char16_t kPolicyFileName[] = u"LogMgrPolicy.xml";

  // Binds the event queue (through the base), reads the agent configuration,
  // creates the logger and the wake events, takes the log folder into the
  // policy and points the status document at the persist folder. `env` (its
  // parts must outlive the service) is how the service, its threads, the
  // uploader and the stages reach the operating system.
  explicit LogMgr(const qv::platform::Env& env = qv::platform::Env::Default());
  // Test seam: as above, with a logger bound to `library` (null: logging
  // disabled) instead of loading the logging library.
  struct LoggerForTesting {};
  LogMgr(LoggerForTesting, RLoggerInterface* library, const qv::platform::Env& env = qv::platform::Env::Default());
  // Deletes the logger. Threads are stopped by Execute; any still running
  // (Execute left by an exception) are stopped first.
  ~LogMgr() override;

  // The handler loop; returns once the module must stop and every thread it
  // started has ended.
  void Execute() override;

  // Handlers of the dispatch (handler thread only).
  // Asks the policy service for the policy ("EPS.Service.RequestPolicy").
  void OnUpdatePolicy();
  // Applies the policy document carried by `event`'s payload: when the
  // resulting policy differs from the one in force it is installed, the wait
  // time-out follows its upload period and the working threads restart (the
  // rename thread keeps running). The restart waits for every working thread
  // to finish the file it holds.
  void OnApplyLogMgrPolicy(const EventData& event);
  // Deletes the files of a confirmed upload batch.
  void OnLogsReceived(const EventData& event);
  // Publishes the status document.
  void SendLogState();
  // Hands the finished compressed logs to the event queue.
  void UpLoadLogs();

  // Thread groups (handler thread; each takes policyLock).
  // Starts the process-and-filter threads, then the compress threads, as many
  // as the policy says, into workingThreads.
  void StartWorkingThreads();
  // Starts the rename thread into renameThreads, and the raw log watcher.
  void StartWorkingThreadsNoRestart();
  // Asks every thread of `group` to stop, then joins each without a time
  // limit, and empties the group.
  void StopWorkingThreads(ThreadGroup& group);

  // Thread bodies; `context` is a ThreadContextLog the body deletes. 0 when
  // the thread ran, kThreadArgumentError without a context or its events.
  static uint32_t WorkingThread_ProcessAndFilter(void* context);
  static uint32_t WorkingThread_Compress(void* context);
  static uint32_t WorkingThread_RenameFiles(void* context);

  // The policy in force (handler thread only).
  const LogMgrPolicy& Policy() const { return policy; }
  // Whether a policy (applied, or kept from an earlier run) is in force.
  bool PolicyInForce() const { return policyInForce; }
  const CLogger* Logger() const { return logger.get(); }

 private:
  void Construct();
  void OnInitialize();
  void OnTimeout();
  void OnTerminate();
  // Dispatches one pulled event by category and name.
  void Dispatch(EventData& event);
  // Replaces the ledger with the one stored at `path` (a failure leaves it
  // empty); the result is not used.
  bool LoadUploadEntries(const std::u16string& path);
  // Starts one thread of `proc` into `group`.
  void StartThread(ThreadGroup& group, Quarvelon::Xpf::ThreadProc proc, std::vector<Quarvelon::Xpf::EventHandler*> waits,
                   std::vector<Quarvelon::Xpf::EventHandler*> signals, uint32_t timeoutMs,
                   const std::u16string& endpointId);
  void StopRawLogWatcher();
  // Reads the log folder from the registry into `folder`, logging why when
  // there is no usable one. Returns the folder.
  std::u16string ReadLogFolder(const char16_t* caller);
  // Puts the policy document kept from an earlier run in force, if any.
  void LoadSavedPolicy();
  // Keeps `document` as the last applied policy (atomic replacement).
  void SavePolicy(const std::string& document);
  // Logs, once per policy, every filter of the policy that cannot be built.
  void ReportRefusedFilters();
  // persist folder + "/" + name.
  std::u16string PersistPath(const char16_t* name) const;

  // Handed to every thread, stage and state file the service makes.
  const qv::platform::Env env_;
  RLoggerInterface* testLoggerLibrary_ = nullptr;
  bool loggerForTesting_ = false;

  std::unique_ptr<CLogger> logger;
  AgentConfig configuration;
  Quarvelon::Xpf::CriticalSection policyLock;
  ThreadGroup workingThreads;
  ThreadGroup renameThreads;
  Quarvelon::Xpf::EventHandler rlFilesAvailable;
  Quarvelon::Xpf::EventHandler pflTmpFilesAvailable;
  Quarvelon::Xpf::EventHandler pflFilesAvailable;
  Quarvelon::Xpf::EventHandler clTmpFilesAvailable;
  // Set by rawLogWatcher; waited on by the rename thread only.
  Quarvelon::Xpf::EventHandler rawFilesAvailable;
  LogStateDocument logState;
  UploadEntries uploadEntries;
  LogMgrPolicy policy;
  bool policyInForce = false;
  // The document kept in the persist folder (empty: none).
  std::string savedPolicyDocument;
  // Why the log folder is unusable; empty when policy.logDirectory is usable.
  std::u16string logFolderProblem;
  // Monotonic time (ms) of the next upload run.
  uint64_t nextUploadMs = 0;
  // The upload logic, kept for the life of the service: it remembers the
  // batches of this run and what it has already reported.
  std::unique_ptr<LogUploader> uploader;
  // Runs beside the rename thread; null when the log folder is unknown or
  // inotify is unavailable.
  std::unique_ptr<RawLogWatcher> rawLogWatcher;
};
