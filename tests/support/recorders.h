#pragma once
// Parts of the environment that record what the code under test hands them,
// and a computer name that tests choose.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/debug_output.h"
#include "platform/event_log.h"
#include "platform/system_info.h"

namespace qvtest {

// Keeps every message written, in order. Thread safe.
class RecordingDebugOutput final : public qv::platform::DebugOutput {
 public:
  void Write(std::u16string_view text) override;
  // The messages so far, one entry per Write, and all of them joined.
  std::vector<std::u16string> Messages() const;
  std::u16string Text() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::u16string> messages_;
};

// Keeps one line per call: "register <name>", "report <message>",
// "deregister". Sources are numbered from 1; unknown handles fail. Thread
// safe.
class RecordingEventLog final : public qv::platform::EventLog {
 public:
  qv::platform::EventSourceHandle RegisterSource(std::u16string_view sourceName) override;
  bool ReportError(qv::platform::EventSourceHandle source, uint16_t category, uint32_t eventId,
                   std::u16string_view message) override;
  bool DeregisterSource(qv::platform::EventSourceHandle source) override;

  std::vector<std::u16string> Lines() const;

 private:
  mutable std::mutex mutex_;
  qv::platform::EventSourceHandle next_ = 1;
  std::map<qv::platform::EventSourceHandle, std::u16string> sources_;
  std::vector<std::u16string> lines_;
};

// A computer name set by the test (empty until set). Thread safe.
class FixedComputerName final : public qv::platform::ComputerName {
 public:
  explicit FixedComputerName(std::u16string name = {}) : name_(std::move(name)) {}
  std::u16string DnsFullyQualified() override;
  void Set(std::u16string name);

 private:
  std::mutex mutex_;
  std::u16string name_;
};

}  // namespace qvtest
