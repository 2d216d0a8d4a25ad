#pragma once
// A logging library that keeps every line in memory, for tests that check
// what the service logs. Safe for many threads; tests wait for a line to
// appear (bounded) instead of sleeping.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/rlogger.h"
#include "platform/utf.h"

class RecordingLogger final : public RLoggerInterface {
 public:
  struct Line {
    uint8_t level;
    std::string text;  // UTF-8
  };

  // Long enough for a loaded machine under a sanitizer; a hung service fails
  // the test instead of blocking the suite.
  static constexpr std::chrono::seconds kBound{60};

  void Log(uint8_t level, const char16_t* /*component*/, const char16_t* message) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back({level, qv::platform::Utf16ToUtf8(message != nullptr ? message : u"")});
    }
    changed_.notify_all();
  }
  void SetLevelOverridden(bool) override {}
  bool Flush() override { return true; }
  void SetLevel(uint8_t) override {}
  bool Rotate() override { return false; }
  void SetMaxFileSize(uint32_t) override {}
  uint32_t GetLevel() override { return 1; }
  void SetMaxFiles(uint8_t) override {}
  bool IsLevelOverridden() override { return false; }
  std::u16string GetLogFilePath() override { return u""; }

  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

  std::vector<Line> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    for (const Line& line : Lines()) texts.push_back(line.text);
    return texts;
  }
  // Lines equal to `text`.
  size_t Count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(text);
  }
  // Lines that contain `part`.
  size_t CountContaining(const std::string& part) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
      return line.text.find(part) != std::string::npos;
    }));
  }
  // Waits until at least `count` lines equal `text`; false after kBound.
  bool WaitFor(const std::string& text, size_t count = 1) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kBound, [&] { return CountLocked(text) >= count; });
  }
  // Index of the first line equal to `text` at or after `from`; -1 if none.
  long IndexOf(const std::string& text, size_t from = 0) const {
    const std::vector<Line> lines = Lines();
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].text == text) return static_cast<long>(i);
    }
    return -1;
  }

 private:
  size_t CountLocked(const std::string& text) const {
    return static_cast<size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) { return line.text == text; }));
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
};
