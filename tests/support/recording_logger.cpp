/*
 * Log converts each line to UTF-8, appends it under the mutex and wakes any waiters. Every other
 * library call becomes one text entry through Call and is answered from the Answers fixed at
 * construction. The queries copy their results out under the lock. The two Locked counters expect
 * the caller to hold mutex_, which is what lets WaitFor run them inside the condition variable's
 * predicate.
 */
#include "tests/support/recording_logger.h"

#include <algorithm>

#include "platform/utf.h"

namespace qvtest {

void RecordingLogger::Log(uint8_t level, const char16_t* component, const char16_t* message) {
  // A null component or message becomes an empty string, so no stored Line holds a null; text is
  // filled in next.
  Line line{level, component != nullptr ? component : u"", message != nullptr ? message : u"", {}};
  // The conversion runs before the lock is taken, so other threads are not held up while it runs.
  line.text = qv::platform::Utf16ToUtf8(line.message);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Notifies after the lock is released; each waiter re-checks its predicate under the lock, so it
  // sees the new line.
  changed_.notify_all();
}

void RecordingLogger::Call(std::string call) {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.push_back(std::move(call));
}

void RecordingLogger::SetLevelOverridden(bool overridden) { Call(overridden ? "overridden" : "not overridden"); }

bool RecordingLogger::Flush() {
  Call("Flush");
  // answers_ is const and never changes after construction, so it is read without the lock.
  return answers_.flushes;
}

void RecordingLogger::SetLevel(uint8_t level) { Call("SetLevel " + std::to_string(level)); }

bool RecordingLogger::Rotate() {
  Call("Rotate");
  return answers_.rotates;
}

void RecordingLogger::SetMaxFileSize(uint32_t bytes) { Call("SetMaxFileSize " + std::to_string(bytes)); }

uint32_t RecordingLogger::GetLevel() {
  Call("GetLevel");
  return answers_.level;
}

void RecordingLogger::SetMaxFiles(uint8_t count) { Call("SetMaxFiles " + std::to_string(count)); }

bool RecordingLogger::IsLevelOverridden() {
  Call("IsLevelOverridden");
  return answers_.levelOverridden;
}

std::u16string RecordingLogger::GetLogFilePath() {
  Call("GetLogFilePath");
  return answers_.logFilePath;
}

std::vector<RecordingLogger::Line> RecordingLogger::Lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::vector<std::string> RecordingLogger::Texts() const {
  std::vector<std::string> texts;
  // Works on a copy from Lines, so the result is one consistent snapshot even while other threads
  // keep logging.
  for (const Line& line : Lines()) texts.push_back(line.text);
  return texts;
}

std::vector<std::string> RecordingLogger::LeveledTexts() const {
  std::vector<std::string> texts;
  // Level 200 with text "first" gives "200 first"; a null message at 210 gives "210 " with its
  // trailing space.
  for (const Line& line : Lines()) texts.push_back(std::to_string(line.level) + " " + line.text);
  return texts;
}

std::vector<std::string> RecordingLogger::Calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void RecordingLogger::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.clear();
  calls_.clear();
}

// Caller must hold mutex_.
size_t RecordingLogger::CountLocked(const std::string& text) const {
  return static_cast<size_t>(
      std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) { return line.text == text; }));
}

// Caller must hold mutex_; an empty part is found in every line, so it counts them all.
size_t RecordingLogger::CountContainingLocked(const std::string& part) const {
  return static_cast<size_t>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& line) {
    return line.text.find(part) != std::string::npos;
  }));
}

size_t RecordingLogger::Count(const std::string& text) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountLocked(text);
}

size_t RecordingLogger::CountContaining(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return CountContainingLocked(part);
}

long RecordingLogger::IndexOf(const std::string& text, size_t from) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A from at or past the end skips the loop and returns -1.
  for (size_t i = from; i < lines_.size(); ++i) {
    if (lines_[i].text == text) return static_cast<long>(i);
  }
  return -1;
}

bool RecordingLogger::WaitFor(const std::string& text, size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is checked before any wait, so lines already present return true at once; after
  // kBound it returns the predicate's final value.
  return changed_.wait_for(lock, kBound, [&] { return CountLocked(text) >= count; });
}

bool RecordingLogger::WaitForContaining(const std::string& part, size_t count) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, kBound, [&] { return CountContainingLocked(part) >= count; });
}

}  // namespace qvtest
