/*
 * Test doubles for debug output, the event log and the computer name, each guarding its own state
 * with its own mutex. The event log appends its line before it decides the outcome, so Lines also
 * shows calls that failed.
 */
#include "tests/support/recorders.h"

namespace qvtest {

void RecordingDebugOutput::Write(std::u16string_view text) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.emplace_back(text);
}

std::vector<std::u16string> RecordingDebugOutput::Messages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return messages_;
}

std::u16string RecordingDebugOutput::Text() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::u16string text;
  // The texts are joined with no separator; "a" then "b" reads as "ab".
  for (const std::u16string& message : messages_) text += message;
  return text;
}

qv::platform::EventSourceHandle RecordingEventLog::RegisterSource(std::u16string_view sourceName) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(u"register " + std::u16string(sourceName));
  // An empty name is still recorded, but it gets kNoEventSource and does not use up a number.
  if (sourceName.empty()) return qv::platform::kNoEventSource;
  // Handles only count up and are never reused, so a deregistered handle stays unknown.
  const qv::platform::EventSourceHandle handle = next_++;
  sources_.emplace(handle, sourceName);
  return handle;
}

bool RecordingEventLog::ReportError(qv::platform::EventSourceHandle source, uint16_t, uint32_t,
                                    std::u16string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(u"report " + std::u16string(message));
  // The report line is kept even for an unknown source, which then returns false; category and
  // event id are ignored.
  return sources_.contains(source);
}

bool RecordingEventLog::DeregisterSource(qv::platform::EventSourceHandle source) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(u"deregister");
  // Only a registered handle erases one entry; a second deregistration of the same handle returns
  // false.
  return sources_.erase(source) == 1;
}

std::vector<std::u16string> RecordingEventLog::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::u16string FixedComputerName::DnsFullyQualified() {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

void FixedComputerName::Set(std::u16string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

}  // namespace qvtest
