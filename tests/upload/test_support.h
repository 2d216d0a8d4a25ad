#pragma once
// Helpers of the upload tests: a temporary folder, whole-file reads and
// writes, a logging library that records its lines, and a queue that records
// what it is asked to post.
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "interfaces/event_data.h"
#include "interfaces/rlogger.h"
#include "logmgr/log_state.h"
#include "platform/utf.h"

namespace uploadtest {

class TempFolder {
 public:
  TempFolder() {
    std::string templ = (std::filesystem::temp_directory_path() / "qv-upload-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& Path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::u16string W(const std::string& text) { return qv::platform::Utf8ToUtf16(text); }
inline std::string N(const std::u16string& text) { return qv::platform::Utf16ToUtf8(text); }

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The logging library's side of CLogger: keeps every line.
class RecordingLog final : public RLoggerInterface {
 public:
  struct Line {
    uint8_t level;
    std::string message;
  };
  void Log(uint8_t level, const char16_t*, const char16_t* message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back({level, N(message != nullptr ? message : u"")});
  }
  void SetLevelOverridden(bool) override {}
  bool Flush() override { return true; }
  void SetLevel(uint8_t) override {}
  bool Rotate() override { return true; }
  void SetMaxFileSize(uint32_t) override {}
  uint32_t GetLevel() override { return 1; }
  void SetMaxFiles(uint8_t) override {}
  bool IsLevelOverridden() override { return false; }
  std::u16string GetLogFilePath() override { return u""; }

  std::vector<Line> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  // The messages, each prefixed by its level ("200 text").
  std::vector<std::string> Texts() {
    std::vector<std::string> out;
    for (const Line& line : Lines()) out.push_back(std::to_string(line.level) + " " + line.message);
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Line> lines_;
};

// Records every post; `accept` decides the answer.
class RecordingQueue {
 public:
  struct Post {
    EventData event;
    uint32_t timeoutMs;
  };
  QueueEventFunction Function() {
    return [this](EventData& event, uint32_t timeoutMs) {
      posts.push_back({event, timeoutMs});
      return accept;
    };
  }
  std::vector<Post> posts;
  bool accept = true;
};

}  // namespace uploadtest
