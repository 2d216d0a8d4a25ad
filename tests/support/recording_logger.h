#pragma once
// A logging library (the function table the module binds) that keeps every
// line in memory and every other call as a line of text, for tests that check
// what the code under test logs or asks of the library. Thread safe; tests
// wait for a line to appear (bounded) instead of sleeping.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "interfaces/rlogger.h"

namespace qvtest {

class RecordingLogger final : public RLoggerInterface {
 public:
  struct Line {
    uint8_t level;
    std::u16string component;
    std::u16string message;  // as handed over (a null text is empty)
    std::string text;        // `message` in UTF-8
  };
  // What the library answers to the calls that ask something.
  struct Answers {
    bool flushes = true;
    bool rotates = false;
    uint32_t level = 1;
    bool levelOverridden = false;
    std::u16string logFilePath;
  };

  // Long enough for a loaded machine under a sanitizer; a hung producer
  // fails the test instead of blocking the suite.
  static constexpr std::chrono::seconds kBound{60};

  RecordingLogger() = default;
  explicit RecordingLogger(Answers answers) : answers_(std::move(answers)) {}

  void Log(uint8_t level, const char16_t* component, const char16_t* message) override;
  // Each of these keeps one entry in Calls(): "overridden" / "not overridden",
  // "Flush", "SetLevel 180", "Rotate", "SetMaxFileSize 4096", "GetLevel",
  // "SetMaxFiles 3", "IsLevelOverridden", "GetLogFilePath".
  void SetLevelOverridden(bool overridden) override;
  bool Flush() override;
  void SetLevel(uint8_t level) override;
  bool Rotate() override;
  void SetMaxFileSize(uint32_t bytes) override;
  uint32_t GetLevel() override;
  void SetMaxFiles(uint8_t count) override;
  bool IsLevelOverridden() override;
  std::u16string GetLogFilePath() override;

  // The lines so far, in order.
  std::vector<Line> Lines() const;
  // Their texts (UTF-8), and the same prefixed by the level ("200 text").
  std::vector<std::string> Texts() const;
  std::vector<std::string> LeveledTexts() const;
  // The calls other than Log, in order.
  std::vector<std::string> Calls() const;
  // Forgets the lines and the calls.
  void Clear();

  // Lines equal to `text`, and lines that contain `part`.
  size_t Count(const std::string& text) const;
  size_t CountContaining(const std::string& part) const;
  bool Contains(const std::string& part) const { return CountContaining(part) > 0; }
  // Index of the first line equal to `text` at or after `from`; -1 if none.
  long IndexOf(const std::string& text, size_t from = 0) const;
  // Waits until at least `count` lines equal `text` (or contain `part`);
  // false after kBound.
  bool WaitFor(const std::string& text, size_t count = 1) const;
  bool WaitForContaining(const std::string& part, size_t count = 1) const;

 private:
  void Call(std::string call);
  size_t CountLocked(const std::string& text) const;
  size_t CountContainingLocked(const std::string& part) const;

  const Answers answers_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
  std::vector<std::string> calls_;
};

}  // namespace qvtest
