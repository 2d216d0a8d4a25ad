#pragma once
// The system event log: a source is registered, events are reported through
// it, and it is deregistered. On this platform events go to syslog with the
// ident "QvAgent", facility LOG_USER; each event is one line carrying the
// source name, category and event identifier before the message.

#include <cstdint>
#include <string_view>

namespace qv::platform {

using EventSourceHandle = uintptr_t;
inline constexpr EventSourceHandle kNoEventSource = 0;

class EventLog {
 public:
  virtual ~EventLog() = default;
  // kNoEventSource on failure (an empty source name).
  virtual EventSourceHandle RegisterSource(std::u16string_view sourceName) = 0;
  // One error-type event with `message` as its only string. False for an
  // unknown handle.
  virtual bool ReportError(EventSourceHandle source, uint16_t category, uint32_t eventId,
                           std::u16string_view message) = 0;
  // False for an unknown handle.
  virtual bool DeregisterSource(EventSourceHandle source) = 0;
};

// The syslog event log (what the default environment holds).
EventLog& SyslogEventLog();
// The operations under their Windows names, on `log`.
EventSourceHandle RegisterEventSource(EventLog& log, std::u16string_view sourceName);
bool ReportErrorEvent(EventLog& log, EventSourceHandle source, uint16_t category, uint32_t eventId,
                      std::u16string_view message);
bool DeregisterEventSource(EventLog& log, EventSourceHandle source);

}  // namespace qv::platform
