#pragma once
// The interface of the agent's logging library (librlogger.so).
//
// The library exports `extern "C" RLoggerInterface* GetRLoggerInstance()`,
// which returns one process-wide instance. Callers never delete it. Every
// operation is safe to call from several threads at once.
//
// Levels are 8-bit, larger is more important; a line is written when its
// level is at least the threshold (kRLoggerDefaultLevel until SetLevel).
#include <cstdint>
#include <string>

// Symbol name of the instance function.
inline constexpr char kGetRLoggerInstanceName[] = "GetRLoggerInstance";

inline constexpr uint8_t kRLoggerDefaultLevel = 200;
inline constexpr uint32_t kRLoggerDefaultMaxFileSize = 10u * 1024 * 1024;
inline constexpr uint8_t kRLoggerDefaultMaxFiles = 5;

class RLoggerInterface {
 public:
  // Slot 0. Writes one line for `component` when `level` reaches the
  // threshold. Both texts are zero-terminated; a null text counts as empty.
  virtual void Log(uint8_t level, const char16_t* component, const char16_t* message) = 0;
  // Slot 1. Records whether a caller has overridden the threshold from its
  // own configuration (false before it looks, true once it has set a level).
  virtual void SetLevelOverridden(bool overridden) = 0;
  // Slot 2. Pushes written lines to the file system (fsync). False when no
  // log file is open or the sync failed.
  virtual bool Flush() = 0;
  // Slot 3. Sets the threshold.
  virtual void SetLevel(uint8_t level) = 0;
  // Slot 4. Rotates the log file now. False when nothing could be rotated.
  virtual bool Rotate() = 0;
  // Slot 5. Size in bytes at which the log file is rotated (at least 4096).
  virtual void SetMaxFileSize(uint32_t bytes) = 0;
  // Slot 6. The current threshold.
  virtual uint32_t GetLevel() = 0;
  // Slot 7. Number of files kept, the live one included (at least 1).
  virtual void SetMaxFiles(uint8_t count) = 0;
  // Slot 8. What SetLevelOverridden last recorded.
  virtual bool IsLevelOverridden() = 0;
  // Slot 9. Full path of the live log file (UTF-16), empty when unknown.
  virtual std::u16string GetLogFilePath() = 0;

 protected:
  // Not deleted through this interface: the library owns its instance.
  ~RLoggerInterface() = default;
};

using GetRLoggerInstanceFn = RLoggerInterface* (*)();
