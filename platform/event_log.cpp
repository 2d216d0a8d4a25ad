/*
 * Maps Windows-style event sources onto syslog. Registering a source opens the syslog connection
 * once and hands out a numbered handle tied to the source's UTF-8 name. Each reported error
 * becomes one LOG_ERR line prefixed by that name. One mutex guards the open flag, the handle
 * counter and the name map, so calls may come from any thread.
 */
#include "platform/event_log.h"

#include <syslog.h>

#include <mutex>
#include <map>
#include <string>

#include "platform/utf.h"

namespace qv::platform {

namespace {

// openlog keeps the pointer, so the ident must live for the whole process.
constexpr char kSyslogIdent[] = "QvAgent";

class Syslog final : public EventLog {
 public:
  EventSourceHandle RegisterSource(std::u16string_view sourceName) override {
    // An empty name gets no handle and does not open syslog.
    if (sourceName.empty()) return kNoEventSource;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!opened_) {
      openlog(kSyslogIdent, LOG_PID | LOG_NDELAY, LOG_USER);
      opened_ = true;
    }
    const EventSourceHandle handle = nextHandle_++;
    sources_.emplace(handle, Utf16ToUtf8(sourceName));
    return handle;
  }

  bool ReportError(EventSourceHandle source, uint16_t category, uint32_t eventId,
                   std::u16string_view message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return false;
    // The message is data, never a format.
    syslog(LOG_ERR, "%s: category %u, event %u: %s", it->second.c_str(), static_cast<unsigned>(category),
           static_cast<unsigned>(eventId), Utf16ToUtf8(message).c_str());
    return true;
  }

  bool DeregisterSource(EventSourceHandle source) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // After erasing, ReportError with this handle returns false, and a second deregistration of it
    // also returns false.
    return sources_.erase(source) == 1;
  }

 private:
  std::mutex mutex_;
  bool opened_ = false;
  EventSourceHandle nextHandle_ = 1;
  std::map<EventSourceHandle, std::string> sources_;
};

}  // namespace

EventLog& SyslogEventLog() {
  static Syslog log;
  return log;
}

EventSourceHandle RegisterEventSource(EventLog& log, std::u16string_view sourceName) {
  return log.RegisterSource(sourceName);
}

bool ReportErrorEvent(EventLog& log, EventSourceHandle source, uint16_t category, uint32_t eventId,
                      std::u16string_view message) {
  return log.ReportError(source, category, eventId, message);
}

bool DeregisterEventSource(EventLog& log, EventSourceHandle source) { return log.DeregisterSource(source); }

}  // namespace qv::platform
