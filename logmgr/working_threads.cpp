// The working threads of the log manager: starting and stopping the groups,
// and the three thread bodies.
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logmgr/log_mgr.h"
#include "logmgr/memory_budget.h"
#include "logmgr/thread_context_log.h"
#include "logs/file_transformation.h"
#include "logs/filter_factory.h"
#include "logs/log_transformer.h"
#include "logs/package.h"
#include "logs/parser.h"
#include "logs/process_and_filter.h"
#include "logmgr/error_text.h"
#include "platform/file_system.h"
#include "platform/utf.h"
#include "xpf/critical_section.h"
#include "xpf/xpf_file.h"

using Quarvelon::Xpf::CriticalSectionLocker;
using Quarvelon::Xpf::EpsXpfFile;
using Quarvelon::Xpf::EventHandle;
using Quarvelon::Xpf::EventHandler;
using Quarvelon::Xpf::EpsXpfThread;

namespace {

// Logs through a logger that may be absent.
template <typename... Args>
void Log(const CLogger* logger, uint8_t level, const std::u16string& format, const Args&... args) {
  if (logger != nullptr) logger->LogMsg(level, format, args...);
}

// `folder` + "/" + `name`, without doubling a separator the folder ends with.
std::u16string JoinPath(const std::u16string& folder, const std::u16string& name) {
  if (folder.empty() || folder.back() == Quarvelon::Logs::kPathSeparator) return folder + name;
  return folder + Quarvelon::Logs::kPathSeparator + name;
}

// True when something is at `path` (a file that a try left in place).
bool Exists(qv::platform::FileSystem& fs, const std::u16string& path) {
  qv::platform::FileInfo info;
  return fs.Lstat(qv::platform::Utf16ToUtf8(path), &info) == 0;
}

// What distinguishes the two file stages.
struct FileStage {
  const char16_t* name;       // the body's qualified name, the prefix of its lines
  const char16_t* wakeEvent;  // log name of the event it waits on
  const char16_t* pattern;    // its inputs
  const char16_t* outputSuffix;
  bool processAndFilter;
};

constexpr FileStage kProcessAndFilterStage = {u"LogMgr::WorkingThread_ProcessAndFilter", u"rlFilesAvailable",
                                              u"*.rl", u".pfl.tmp", true};
constexpr FileStage kCompressStage = {u"LogMgr::WorkingThread_Compress", u"pflFilesAvailable", u"*.pfl",
                                      u".cl.tmp", false};
constexpr char16_t kRenameName[] = u"LogMgr::WorkingThread_RenameFiles";

std::unique_ptr<Quarvelon::Logs::FileTransformation> MakeTransformation(const FileStage& stage,
                                                                       const std::u16string& prefix,
                                                                       const LogMgrPolicy& policy,
                                                                       const std::u16string& endpointId,
                                                                       const CLogger* logger,
                                                                       const qv::platform::Env& env) {
  using Quarvelon::Logs::kDoneMarker;
  if (!stage.processAndFilter) {
    return std::make_unique<Quarvelon::Logs::Package>(kDoneMarker, policy.errorExtension.c_str(), env);
  }
  Log(logger, kLogNormal, prefix + u"creating the processors and filters");
  auto transformation =
      std::make_unique<Quarvelon::Logs::ProcessAndFilter>(kDoneMarker, policy.errorExtension.c_str(), nullptr, env);
  // Only the identifier: the computer's name and the time stamp keep the
  // writer's defaults.
  transformation->GetWriter().SetHeader(endpointId.c_str(), nullptr, nullptr);
  Log(logger, kLogNormal, prefix + u"registering the filters");
  Quarvelon::Logs::AddPolicyFilters(*transformation, policy.filters);
  return transformation;
}

// Runs of machine faults (result 8) of one stage's inputs, shared by the
// threads of the stage. An input that fails that way on kSetAsideAfter
// passes in a row, while other inputs of the stage are transformed in the
// meantime, is at fault after all (it hits a limit no other input hits) and
// is set aside. A fault that hits every input (a full disk: nothing is
// transformed) counts for no input, so it never sets anything aside.
class StageFaults {
 public:
  static constexpr uint32_t kSetAsideAfter = 3;

  uint64_t Successes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return successes_;
  }

  // Ends a pass that began when Successes() was `successesAtStart`:
  // `succeeded` inputs were transformed, `faulted` got result 8, `settled`
  // got a result that ends any run of faults. Runs of files that are no
  // longer there are dropped. Answers the inputs due to be set aside.
  std::vector<std::u16string> EndPass(qv::platform::FileSystem& fs, uint64_t successesAtStart, uint64_t succeeded,
                                      const std::vector<std::u16string>& faulted,
                                      const std::vector<std::u16string>& settled) {
    std::lock_guard<std::mutex> lock(mutex_);
    successes_ += succeeded;
    for (const std::u16string& input : settled) runs_.erase(input);
    std::vector<std::u16string> due;
    for (const std::u16string& input : faulted) {
      Run& run = runs_.try_emplace(input, Run{0, successesAtStart, false}).first->second;
      // A strike only when some input of the stage was transformed since this
      // input's last fault (by either thread).
      if (successes_ > run.successesSeen) ++run.strikes;
      run.successesSeen = successes_;
      if (run.strikes >= kSetAsideAfter) due.push_back(input);
    }
    for (auto it = runs_.begin(); it != runs_.end();) {
      it = !Exists(fs, it->first) ? runs_.erase(it) : std::next(it);
    }
    return due;
  }

  void Forget(const std::u16string& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    runs_.erase(input);
  }

  // True the first time it is asked for `input` during its run: a set-aside
  // that keeps failing is logged once.
  bool FirstSetAsideFailure(const std::u16string& input) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = runs_.find(input);
    if (it == runs_.end() || it->second.setAsideFailureLogged) return false;
    it->second.setAsideFailureLogged = true;
    return true;
  }

 private:
  struct Run {
    uint32_t strikes;
    uint64_t successesSeen;
    bool setAsideFailureLogged;
  };
  mutable std::mutex mutex_;
  uint64_t successes_ = 0;
  std::map<std::u16string, Run> runs_;
};

// The tracker of the threads that run `stage` on `folder`: every thread of
// that stage gets the same one, for as long as one of them runs.
template <typename Tracker>
std::shared_ptr<Tracker> SharedStageTracker(const FileStage& stage, const std::u16string& folder) {
  static std::mutex mutex;
  static std::map<std::u16string, std::weak_ptr<Tracker>> trackers;
  std::lock_guard<std::mutex> lock(mutex);
  for (auto it = trackers.begin(); it != trackers.end();) {
    it = it->second.expired() ? trackers.erase(it) : std::next(it);
  }
  std::weak_ptr<Tracker>& slot = trackers[std::u16string(stage.name) + u"\n" + folder];
  std::shared_ptr<Tracker> tracker = slot.lock();
  if (tracker == nullptr) {
    tracker = std::make_shared<Tracker>();
    slot = tracker;
  }
  return tracker;
}

// What the threads of one stage know of each other to share a backlog.
//
// The wake event is auto-reset: one Set wakes one thread of the stage. A
// thread whose listing holds more than one input it may take passes the wake
// on (sets the event again) so that a sibling joins; the siblings work down
// the same list, and the exclusive open gives each input to one of them.
// Inputs that a thread of the stage tried and left where they were (held by
// a sibling, refused by the machine, ...) do not count until one of them is
// transformed: without that, idle threads would wake each other for inputs
// none of them can take, and spin. A thread alone in its stage never passes
// the wake on: it would only wake itself.
class StagePassOn {
 public:
  // Counts a running thread of the stage for as long as it lives.
  class Member {
   public:
    explicit Member(std::shared_ptr<StagePassOn> shared) : shared_(std::move(shared)) {
      std::lock_guard<std::mutex> lock(shared_->mutex_);
      ++shared_->threads_;
    }
    ~Member() {
      std::lock_guard<std::mutex> lock(shared_->mutex_);
      --shared_->threads_;
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;
    StagePassOn& operator*() const { return *shared_; }

   private:
    std::shared_ptr<StagePassOn> shared_;
  };

  // True when the wake is to be passed on for a listing of `inputs`; the
  // number of inputs that count goes to `takeable`. Forgets the inputs that
  // are no longer listed.
  bool ShouldPassOn(const std::set<std::u16string>& inputs, std::size_t& takeable) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = untaken_.begin(); it != untaken_.end();) {
      it = inputs.count(*it) == 0 ? untaken_.erase(it) : std::next(it);
    }
    takeable = inputs.size() - untaken_.size();
    return threads_ > 1 && takeable > 1;
  }

  // The outcome of one try at `input`: `left` when it is still there.
  void Tried(const std::u16string& input, bool left) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (left) {
      untaken_.insert(input);
    } else {
      untaken_.erase(input);
    }
  }

 private:
  std::mutex mutex_;
  uint32_t threads_ = 0;
  std::set<std::u16string> untaken_;
};

// One pass over the stage's inputs. Answers whether at least one file was
// transformed. Passes the wake on as StagePassOn says.
bool RunPass(const FileStage& stage, const std::u16string& prefix, const std::u16string& folder,
             const std::u16string& pattern, EventHandler& stopEvent, EventHandler& wakeEvent,
             StagePassOn& passOn, Quarvelon::Logs::FileTransformation& transformation, StageFaults& faults,
             const CLogger* logger) {
  using namespace Quarvelon::Logs;
  qv::platform::FileSystem& fs = transformation.Env().fileSystem();
  Log(logger, kLogNormal, prefix + u"creating the list of files to be transformed");
  std::vector<Quarvelon::Xpf::FindData> files;
  if (EpsXpfFile::FindFiles(fs, files, pattern, Quarvelon::Xpf::kFindMaskAll) != 0) return false;
  std::set<std::u16string> listed;
  for (const Quarvelon::Xpf::FindData& file : files) listed.insert(JoinPath(folder, file.name));
  if (std::size_t takeable = 0; passOn.ShouldPassOn(listed, takeable)) {
    Log(logger, kLogNormal, prefix + u"%d files wait, event %s passed on", static_cast<int32_t>(takeable),
        stage.wakeEvent);
    wakeEvent.Set();
  }
  const uint64_t successesAtStart = faults.Successes();
  uint64_t succeeded = 0;
  uint64_t failed = 0;  // inputs that left an error copy or were set aside
  std::vector<std::u16string> faulted;
  std::vector<std::u16string> settled;
  for (const Quarvelon::Xpf::FindData& file : files) {
    Log(logger, kLogNormal, prefix + u"Check if stop is requested when processing the list of files");
    if (stopEvent.Wait(0) == 0) {
      Log(logger, kLogNormal, prefix + u"stop is requested");
      break;
    }
    const std::u16string source = JoinPath(folder, file.name);
    // An empty input holds nothing to lose (the rename step never hands on an
    // empty raw log; one may be left from before). Removed once it is
    // certain that nobody holds it and it is still empty.
    if (file.size == 0 && FileTransformation::RemoveIfEmpty(fs, source)) {
      Log(logger, kLogNormal, prefix + u"the file %s was empty, it is removed", source);
      continue;
    }
    const std::u16string target = source.substr(0, source.rfind(u'.')) + stage.outputSuffix;
    Log(logger, kLogNormal, prefix + u"transforming the file %s to %s", source, target);
    // Processing holds up to twice its input at its peak: that much of the
    // budget is held until the transformation ends, waiting while other
    // threads hold it. Compression streams its input, and an input too large
    // to be read is set aside unread: neither needs any.
    const uint64_t needed = stage.processAndFilter && file.size < Parser::kMaxFileSize
                                ? file.size * MemoryBudget::kReservePerInputByte
                                : 0;
    const MemoryBudget::Reservation reservation = MemoryBudget::Process().Reserve(
        needed, [&stopEvent] { return stopEvent.Wait(0) == 0; }, transformation.Env().clock());
    if (!reservation.Held()) {
      Log(logger, kLogNormal, prefix + u"stop is requested");
      break;
    }
    const TransformResult result = transformation.TransformFile(source.c_str(), target.c_str());
    if (const auto* filtering = dynamic_cast<const ProcessAndFilter*>(&transformation);
        filtering != nullptr && filtering->AbandonedMatches() != 0) {
      Log(logger, kLogError,
          prefix + u"the file %s: the regular expression engine gave up on %d rule tests, those rules counted as not "
                   u"matching",
          source, static_cast<int32_t>(filtering->AbandonedMatches()));
    }
    passOn.Tried(source, result != kTransformSucceeded && Exists(fs, source));
    if (result == kTransformSucceeded) {
      Log(logger, kLogNormal, prefix + u"the file %s was successfully transformed", source);
      ++succeeded;
      settled.push_back(source);
    } else if (result == kTransformCannotOpenInput && transformation.InputChangedWhileRead()) {
      Log(logger, kLogError,
          prefix + u"the file %s changed while it was read, left for the next pass: the producer must hold its lock "
                   u"while writing",
          source);
    } else if (result == kTransformCannotOpenInput) {
      Log(logger, kLogNormal, prefix + u"the file %s could not be opened", source);
    } else if (result == kTransformOutputFault) {
      // The machine refused this output (full disk, file size limit, I/O
      // error): the input is kept as it was and the pass goes on, so that a
      // file that always hits a limit does not hold up the files after it.
      Log(logger, kLogRetry, prefix + u"the file %s could not be written (%s), it stays for a later pass", source,
          ErrorText(transformation.LastOutputError()));
      faulted.push_back(source);
    } else if (result == kTransformFailed && transformation.InputTooLarge()) {
      ++failed;
      if (transformation.SetAsidePath().empty()) {
        Log(logger, kLogError, prefix + u"the file %s is too large to be read and could not be set aside", source);
      } else {
        Log(logger, kLogError, prefix + u"the file %s is too large to be read, it is set aside as %s", source,
            transformation.SetAsidePath());
        settled.push_back(source);
      }
    } else {
      ++failed;
      Log(logger, kLogError, prefix + u"the file %s could not be transformed", source);
      // The input is consumed or saved (3, 5, 7); a refused output name (6)
      // says nothing about the input's run of faults.
      if (result != kTransformCannotCreateOutput) settled.push_back(source);
    }
  }

  for (const std::u16string& input : faults.EndPass(fs, successesAtStart, succeeded, faulted, settled)) {
    std::u16string heldPath;
    const int err = transformation.SetAside(input, heldPath);
    if (err == 0) {
      ++failed;
      faults.Forget(input);
      Log(logger, kLogError,
          prefix + u"the file %s could not be written on %d passes in a row while other files were, it is set aside "
                   u"as %s",
          input, static_cast<int32_t>(StageFaults::kSetAsideAfter), heldPath);
    } else if (faults.FirstSetAsideFailure(input)) {
      Log(logger, kLogError, prefix + u"the file %s could not be set aside as %s (%s), it is tried again", input,
          heldPath, ErrorText(err));
    }
  }
  if (failed != 0) {
    // Nothing else ever removes them: past the cap the oldest go.
    for (const std::u16string& removed : FileTransformation::PruneErrorCopies(
             fs, folder, {transformation.ErrorExtension(), kHeldExtension}, FileTransformation::kErrorCopyCapBytes)) {
      Log(logger, kLogError,
          prefix + u"the error copies of the log folder take more than %d MiB, the oldest, %s, is removed",
          static_cast<int32_t>(FileTransformation::kErrorCopyCapBytes >> 20), removed);
    }
  }
  return succeeded != 0;
}

// The body of the process-and-filter and compress threads.
uint32_t RunFileStage(const FileStage& stage, void* parameter) {
  if (parameter == nullptr) return LogMgr::kThreadArgumentError;
  const std::u16string prefix = std::u16string(stage.name) + u": ";
  auto* context = static_cast<ThreadContextLog*>(parameter);
  const CLogger* logger = context->logger;
  Log(logger, kLogDiagnostic, prefix + u"enter");

  EventHandler* wakeEvent = context->WaitEvent(0);
  EventHandler* signalEvent = context->SignalEvent(0);
  EventHandler* stopEvent = context->GetStopEvent();
  const uint32_t timeoutMs = context->GetTimeout();
  const LogMgrPolicy policy = context->policy;
  const std::u16string endpointId = context->endpointId;
  const qv::platform::Env env = context->env;
  delete context;

  if (stage.processAndFilter) Log(logger, kLogNormal, prefix + u"creating the rl file pattern");
  const std::u16string& folder = policy.logDirectory;
  const std::u16string pattern = JoinPath(folder, stage.pattern);

  if (wakeEvent == nullptr || stopEvent == nullptr) {
    Log(logger, kLogError, prefix + u"wrong arguments");
    Log(logger, kLogDiagnostic, prefix + u"exit");
    return LogMgr::kThreadArgumentError;
  }
  if (folder.empty()) {
    // Without a log folder the pattern would name the current folder of the
    // process, which holds nothing of ours.
    Log(logger, kLogError, prefix + u"no log folder is configured, the thread stays idle");
  }

  try {
    std::unique_ptr<Quarvelon::Logs::FileTransformation> transformation =
        MakeTransformation(stage, prefix, policy, endpointId, logger, env);
    const std::shared_ptr<StageFaults> faults = SharedStageTracker<StageFaults>(stage, folder);
    const EventHandle handles[] = {stopEvent->GetHandle(), wakeEvent->GetHandle()};
    // The first pass runs at once: inputs left by an earlier run (a stop, a
    // crash, a policy change) must not wait a whole time-out for their stage.
    bool firstPass = true;
    const StagePassOn::Member passOn(SharedStageTracker<StagePassOn>(stage, folder));
    for (;;) {
      Log(logger, kLogNormal, prefix + u"Thread Loop, waiting on event");
      const int32_t woken = EventHandler::WaitFor(handles, 2, firstPass ? 0 : timeoutMs, env.clock());
      if (woken == 1) {
        Log(logger, kLogNormal, prefix + u"event %s received", stage.wakeEvent);
      } else if (woken == EventHandler::kWaitTimeout) {
        Log(logger, kLogNormal, prefix + (firstPass ? u"first pass at start" : u"time out"));
      } else {
        Log(logger, kLogNormal, prefix + u"stop is requested");
        break;
      }
      firstPass = false;
      if (folder.empty()) continue;
      if (RunPass(stage, prefix, folder, pattern, *stopEvent, *wakeEvent, *passOn, *transformation, *faults,
                  logger) &&
          signalEvent != nullptr) {
        signalEvent->Set();
      }
    }
  } catch (...) {
    Log(logger, kLogError, prefix + u"unhandled exception");
  }
  Log(logger, kLogDiagnostic, prefix + u"exit");
  return 0;
}

}  // namespace

uint32_t LogMgr::WorkingThread_ProcessAndFilter(void* context) {
  return RunFileStage(kProcessAndFilterStage, context);
}

uint32_t LogMgr::WorkingThread_Compress(void* context) { return RunFileStage(kCompressStage, context); }

uint32_t LogMgr::WorkingThread_RenameFiles(void* parameter) {
  if (parameter == nullptr) return kThreadArgumentError;
  const std::u16string prefix = std::u16string(kRenameName) + u": ";
  auto* context = static_cast<ThreadContextLog*>(parameter);
  const CLogger* logger = context->logger;
  Log(logger, kLogDiagnostic, prefix + u"enter");

  EventHandler* pflTmpFiles = context->WaitEvent(0);
  EventHandler* clTmpFiles = context->WaitEvent(1);
  EventHandler* rawFiles = context->WaitEvent(2);  // optional: set by the folder watcher
  EventHandler* rlFiles = context->SignalEvent(0);
  EventHandler* pflFiles = context->SignalEvent(1);
  EventHandler* stopEvent = context->GetStopEvent();
  const uint32_t timeoutMs = context->GetTimeout();
  const std::u16string folder = context->policy.logDirectory;
  const std::u16string errorExtension = context->policy.errorExtension;
  const qv::platform::Env env = context->env;
  delete context;

  if (pflTmpFiles == nullptr || clTmpFiles == nullptr || rlFiles == nullptr || pflFiles == nullptr) {
    Log(logger, kLogError, prefix + u"wrong arguments");
    Log(logger, kLogDiagnostic, prefix + u"exit");
    return kThreadArgumentError;
  }
  if (folder.empty()) Log(logger, kLogError, prefix + u"no log folder is configured, the thread stays idle");

  try {
    // A missing stop event makes every wait fail, which ends the thread.
    const EventHandle handles[] = {stopEvent != nullptr ? stopEvent->GetHandle() : nullptr,
                                   pflTmpFiles->GetHandle(), clTmpFiles->GetHandle(),
                                   rawFiles != nullptr ? rawFiles->GetHandle() : nullptr};
    const uint32_t handleCount = rawFiles != nullptr ? 4 : 3;
    std::set<std::u16string> emptyRawNoted;  // empty raw logs already named in the log
    for (;;) {
      Log(logger, kLogNormal, prefix + u"Thread Loop, waiting on event");
      const int32_t woken = EventHandler::WaitFor(handles, handleCount, timeoutMs, env.clock());
      if (woken == 1) {
        Log(logger, kLogNormal, prefix + u"event pflFilesAvailable received");
      } else if (woken == 2) {
        Log(logger, kLogNormal, prefix + u"event clTmpFilesAvailable received");
      } else if (woken == 3) {
        Log(logger, kLogNormal, prefix + u"event rawFilesAvailable received");
      } else if (woken == EventHandler::kWaitTimeout) {
        Log(logger, kLogNormal, prefix + u"time out");
      } else {
        Log(logger, kLogNormal, prefix + u"stop is requested");
        break;
      }
      if (folder.empty()) continue;
      // What the rename step reports is said once per file: an empty raw log
      // waits pass after pass, and its name is forgotten once no file has it.
      auto notices = [&](const Quarvelon::Logs::RenameNotice& notice) {
        using Kind = Quarvelon::Logs::RenameNotice::Kind;
        if (notice.kind == Kind::kNameNotUtf8) {
          if (notice.newPath.empty()) {
            Log(logger, kLogError, prefix + u"the name of %s is not UTF-8 and it could not be renamed", notice.path);
          } else {
            Log(logger, kLogError, prefix + u"the name of %s is not UTF-8, the file is renamed to %s", notice.path,
                notice.newPath);
          }
          return;
        }
        if (notice.kind == Kind::kNameShortened) {
          Log(logger, kLogNormal, prefix + u"the name of %s is too long for the suffixes of the pipeline, it becomes %s",
              notice.path, notice.newPath);
          return;
        }
        if (emptyRawNoted.insert(notice.path).second) {
          Log(logger, kLogNormal, prefix + u"the file %s is empty, it is left for its producer until it has bytes",
              notice.path);
        }
      };
      Quarvelon::Logs::LogTransformer transformer({folder}, errorExtension, notices, env);
      Log(logger, kLogNormal, prefix + u"call Quarvelon::Logs::LogTransformer::RenameCompressed");
      transformer.RenameCompressed();
      Log(logger, kLogNormal, prefix + u"call Quarvelon::Logs::LogTransformer::RenameRawFiles");
      if (transformer.RenameRawFiles()) rlFiles->Set();
      for (auto it = emptyRawNoted.begin(); it != emptyRawNoted.end();) {
        it = !Exists(env.fileSystem(), *it) ? emptyRawNoted.erase(it) : std::next(it);
      }
      Log(logger, kLogNormal, prefix + u"call Quarvelon::Logs::LogTransformer::RenameProcessFiltered");
      if (transformer.RenameProcessFiltered()) pflFiles->Set();
    }
  } catch (...) {
    Log(logger, kLogError, prefix + u"unhandled exception");
  }
  Log(logger, kLogDiagnostic, prefix + u"exit");
  return 0;
}

void LogMgr::StartThread(ThreadGroup& group, Quarvelon::Xpf::ThreadProc proc, std::vector<EventHandler*> waits,
                         std::vector<EventHandler*> signals, uint32_t timeoutMs, const std::u16string& endpointId) {
  auto thread = std::make_shared<EpsXpfThread>();
  group.push_back(thread);
  auto* context = new ThreadContextLog(std::move(waits), std::move(signals), thread->GetStopEventAddress(),
                                       timeoutMs, policy, endpointId, logger.get(), env_);
  if (!thread->Start(proc, context)) {
    // The body never ran, so the context is still ours.
    delete context;
    logger->LogMsg(kLogError, u"LogMgr::StartThread: a working thread could not be started");
  }
}

void LogMgr::ReportRefusedFilters() {
  // Each thread builds its own filters from the same list; the list is
  // checked once here so that a refusal is logged once per policy.
  int index = 0;
  for (const FilterSpec& spec : policy.filters) {
    ++index;
    std::string reason;
    if (Quarvelon::Logs::MakeFilter(spec, &reason) != nullptr) continue;
    if (spec.kind == Quarvelon::Logs::kFilterProgrammatic) {
      logger->LogMsg(kLogError,
                     u"LogMgr::StartWorkingThreads: filter %d (library %s) is refused, records pass it unfiltered: %s",
                     index, spec.value, qv::platform::Utf8ToUtf16(reason));
    } else {
      logger->LogMsg(kLogError,
                     u"LogMgr::StartWorkingThreads: filter %d (rule document) is refused, records pass it unfiltered: %s",
                     index, qv::platform::Utf8ToUtf16(reason));
    }
  }
}

void LogMgr::StartWorkingThreads() {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::StartWorkingThreads: enter");
  CriticalSectionLocker lock(policyLock);
  workingThreads.clear();
  ReportRefusedFilters();
  const std::u16string endpointId = GetEndpointId();
  for (int32_t i = 0; i < policy.processAndFilterThreads; ++i) {
    StartThread(workingThreads, &WorkingThread_ProcessAndFilter, {&rlFilesAvailable}, {&pflTmpFilesAvailable},
                policy.processAndFilterTimeout, endpointId);
  }
  for (int32_t i = 0; i < policy.compressThreads; ++i) {
    StartThread(workingThreads, &WorkingThread_Compress, {&pflFilesAvailable}, {&clTmpFilesAvailable},
                policy.compressTimeout, endpointId);
  }
  logger->LogMsg(kLogDiagnostic, u"LogMgr::StartWorkingThreads: exit");
}

void LogMgr::StartWorkingThreadsNoRestart() {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::StartWorkingThreadsNoRestart: enter");
  CriticalSectionLocker lock(policyLock);
  renameThreads.clear();
  StartThread(renameThreads, &WorkingThread_RenameFiles, {&pflTmpFilesAvailable, &clTmpFilesAvailable, &rawFilesAvailable},
              {&rlFilesAvailable, &pflFilesAvailable}, kRenameTimeoutMs, GetEndpointId());
  if (!policy.logDirectory.empty() && rawLogWatcher == nullptr) {
    RawLogWatcher::Options options;
    options.clock = &env_.clock();
    auto watcher = std::make_unique<RawLogWatcher>(policy.logDirectory, rawFilesAvailable, logger.get(), options);
    if (watcher->Start()) rawLogWatcher = std::move(watcher);
  }
  logger->LogMsg(kLogDiagnostic, u"LogMgr::StartWorkingThreadsNoRestart: exit");
}

void LogMgr::StopWorkingThreads(ThreadGroup& group) {
  logger->LogMsg(kLogDiagnostic, u"LogMgr::StopWorkingThreads: enter");
  CriticalSectionLocker lock(policyLock);
  // Every thread is asked first, so they wind down in parallel.
  for (const std::shared_ptr<EpsXpfThread>& thread : group) thread->RequestStop();
  for (const std::shared_ptr<EpsXpfThread>& thread : group) thread->Join(EpsXpfThread::kInfinite);
  group.clear();
  logger->LogMsg(kLogDiagnostic, u"LogMgr::StopWorkingThreads: exit");
}

void LogMgr::StopRawLogWatcher() {
  if (rawLogWatcher == nullptr) return;
  rawLogWatcher->Stop();
  rawLogWatcher.reset();
}
