#pragma once
// The whole data path in one process, on a file system a test wraps: the
// service (LogMgr) on the in-process event queue with the upload service
// delivering into an inbox folder. Raw logs carry one marker per record, so a
// test can count where every record ended: in a delivered document, still
// waiting in the log folder, or nowhere.
#include <stdlib.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/broker/message_broker.h"
#include "agent/host/upload_service.h"
#include "interfaces/agent_keys.h"
#include "logmgr/log_mgr.h"
#include "interfaces/event_data.h"
#include "module/event_queue.h"
#include "module/event_signal.h"
#include "platform/env.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/logmgr/test_folder.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/memory_registry_store.h"
#include "tests/support/recording_logger.h"

namespace pipeline_test {

using qvtest::RecordingLogger;

// The marker of record `record` of raw log `log`: ASCII, fixed width, so no
// marker is part of another.
inline std::string Marker(int log, int record) {
  char text[32];
  std::snprintf(text, sizeof text, "R%06dx%04dE", log, record);
  return text;
}

// A raw log of `records` records, each with its marker as its message.
inline std::string MarkedRawLog(int log, int records) {
  std::string text =
      "0:id|1:code|2:utc|3:local|5:machine|6:user|11:path|12:processname|17:message|18:filesize|20:auditevent|"
      "33:strongidguid\r\n";
  for (int i = 0; i < records; ++i) {
    text += std::to_string(i + 1) + "|1001|2024-03-01T10:00:00.0000000Z|2024-03-01T11:00:00.0000000|WS-100|S-1-5-18|" +
            "C:\\Data\\file.txt|svchost.exe|" + Marker(log, i) + "|10|FileRead|{00000000-0000-0000-0000-000000000001}\r\n";
  }
  return "\xFF\xFE" + logmgr_test::Utf16Le(text);
}

// Writes a raw log as a careful producer does: under another name, synced,
// renamed to its ".raw" name, folder synced. Bypasses the file system under
// test: the producer is another program, and its log is durable before the
// pipeline sees it.
inline bool DropDurably(const std::string& folder, const std::string& name, const std::string& bytes) {
  const std::string partial = folder + "/" + name + ".partial";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) &&
                       ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(partial.c_str(), (folder + "/" + name + ".raw").c_str()) != 0) return false;
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  const bool synced = ::fsync(dir) == 0;
  ::close(dir);
  return synced;
}

// The markers in `bytes` (UTF-16LE text, or the bytes of a gzip file
// unpacked by the caller), with how often each occurs.
inline void CountMarkers(const std::string& bytes, std::map<std::string, int>& counts) {
  std::string ascii;
  ascii.reserve(bytes.size() / 2);
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) ascii.push_back(bytes[i + 1] == '\0' ? bytes[i] : '?');
  for (size_t at = ascii.find('R'); at != std::string::npos; at = ascii.find('R', at + 1)) {
    if (at + 13 > ascii.size() || ascii[at + 7] != 'x' || ascii[at + 12] != 'E') continue;
    bool digits = true;
    for (size_t k = 1; k < 12; ++k) digits = digits && (k == 7 || (ascii[at + k] >= '0' && ascii[at + k] <= '9'));
    if (digits) ++counts[ascii.substr(at, 13)];
  }
}

// True while the log folder holds a log on its way (raw, renamed,
// processed, compressed, or a temporary of a stage).
inline bool HasPendingLogs(const std::string& logs) {
  for (const std::string& name : logmgr_test::Names(logs)) {
    for (const char* extension : {".raw", ".rl", ".pfl", ".cl", ".tmp"}) {
      if (logmgr_test::EndsWith(name, extension)) return true;
    }
  }
  return false;
}

// A delivered document of the inbox: not a temporary of a delivery under
// way (those start with a dot).
inline bool IsDelivered(const std::string& name) { return !name.empty() && name[0] != '.'; }

// One run of the service and the upload service, from start to stop.
class InProcessPipeline {
 public:
  static constexpr uint32_t kBoundMs = 60000;

  // `root` holds "logs" (the log folder), "inbox" (deliveries) and the
  // agent's persist folder; the file system of `env` is the one under test.
  InProcessPipeline(const std::string& root, const qv::platform::Env& env)
      : root_(root), env_(env.WithRegistry(registry_)) {
    ::setenv("QV_ROOT", root.c_str(), 1);
    qv::platform::RegistryKey key(&registry_);
    key.Create(qv::kAgentKey);
    key.SetString(u"EPSLogPathName", qv::platform::Utf8ToUtf16(logs() + "/agent.log"));
    key.SetString(u"EndpointId", u"endpoint-7");
    broker_.RegisterEvent(u"EPS.Service.RequestPolicy", requestSignalPtr_);
  }
  ~InProcessPipeline() {
    if (running_) Stop();
    broker_.UnregisterEvent(u"EPS.Service.RequestPolicy", requestSignalPtr_);
    ::unsetenv("QV_ROOT");
  }
  InProcessPipeline(const InProcessPipeline&) = delete;
  InProcessPipeline& operator=(const InProcessPipeline&) = delete;

  std::string logs() const { return root_ + "/logs"; }
  std::string inbox() const { return root_ + "/inbox"; }
  RecordingLogger& library() { return library_; }

  // Starts both services and applies a policy that uploads every second.
  // False when the service did not come up.
  bool Start() {
    upload_ = std::make_unique<qvagent::UploadService>(inbox(), env_);
    if (!upload_->Start(broker_)) return false;
    service_ = std::make_unique<LogMgr>(env_, LogMgr::Bindings{&broker_, &library_});
    done_ = std::async(std::launch::async, [this] { service_->Execute(); });
    running_ = true;
    if (!requestSignal_.Wait(kBoundMs)) return false;
    EventData apply(u"EPS.Service", u"ApplyLogMgrPolicy", u"");
    apply.SetPayload("<logmgr uploadperiod=\"1\"></logmgr>");
    return broker_.PostEvent(&apply) && library_.WaitFor("LogMgr::OnApplyLogMgrPolicy: exit");
  }

  // Stops the service (its threads joined, its files closed) and the upload
  // service. False when the service did not stop in time.
  bool Stop() {
    running_ = false;
    EventData stop(u"EPS.Service", u"TerminateThread", u"");
    broker_.PostEvent(&stop);
    const bool stopped = done_.wait_for(std::chrono::milliseconds(kBoundMs)) == std::future_status::ready;
    if (stopped) {
      done_.get();
      service_.reset();
    }
    upload_->Stop();
    upload_.reset();
    return stopped;
  }

 private:
  std::string root_;
  qv::platform::MemoryRegistryStore registry_;
  qv::platform::Env env_;
  MessageBroker broker_{registry_};
  xplat::WinEventSignal requestSignal_{u"policy-request"};
  xplat::EventSignal* requestSignalPtr_ = &requestSignal_;
  RecordingLogger library_;
  std::unique_ptr<qvagent::UploadService> upload_;
  std::unique_ptr<LogMgr> service_;
  std::future<void> done_;
  bool running_ = false;
};

}  // namespace pipeline_test
