#pragma once
// CLogger: the module's diagnostic log, a thin facade over the agent's logging
// library (librlogger.so), which does the writing.
//
// It adds the component name stamped on every line, printf-style formatting
// of wide formats into a bounded text (platform/u16_format.h: "%s" takes a wide
// string), a component filter and a level override read from the agent's
// registry key, and the text of system errors.
//
// One CLogger is shared by the handler thread and every working thread. It
// takes no lock: after construction its members are only read, and the
// library's Log is safe for concurrent calls. No log call ever throws or fails
// the caller: a format that does not match its arguments logs a fallback text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "interfaces/rlogger.h"
#include "platform/env.h"
#include "platform/sys_error.h"
#include "platform/u16_format.h"

// Named levels, larger is more important. The names are the accepted values
// of the "LogLevelOverride" registry value.
enum LogLevel : uint8_t {
  kLogAlways = 255,
  kLogMaximum = 254,
  kLogCritical = 250,    // failures that stop the service
  kLogError = 210,       // errors
  kLogRetry = 205,       // failures that will be retried (no override name)
  kLogNormal = 200,      // progress
  kLogDiagnostic = 190,  // enter/exit of handlers and thread steps
  kLogTrace = 180,       // enter/exit of construction, termination, Execute
  kLogAll = 1,
};

class CLogger {
 public:
  // Component name of this module's lines.
  static constexpr char16_t kComponentName[] = u"LogMgrModule";
  // Bare name of the logging library (librlogger.so on this platform).
  static constexpr char kLibraryName[] = "rlogger";
  // Longest formatted message, in UTF-16 code units; longer text is cut.
  static constexpr std::size_t kMaxMessage = 2048;

  // Loads the logging library by bare name (see platform/dynlib.h for the
  // search; the agent's "Path" folder comes from `env`'s registry store),
  // binds its instance and applies the registry override and filter. A
  // missing library or instance function disables logging; construction
  // itself never fails. `env` is used during construction only.
  explicit CLogger(const qv::platform::Env& env) : CLogger(env, std::string(kLibraryName)) {}
  // As above with another library name or path.
  CLogger(const qv::platform::Env& env, const std::string& libraryName);

  // Binds `library` as if the instance function had returned it (null: as
  // if the library were missing, logging disabled), then reads the registry
  // like the loading constructor. Nothing is loaded or unloaded: for a host
  // that holds the logging library itself, and for tests.
  CLogger(const qv::platform::Env& env, RLoggerInterface* library);

  CLogger(const CLogger&) = delete;
  CLogger& operator=(const CLogger&) = delete;

  // Unloads the library if this logger loaded it.
  virtual ~CLogger();

  // True when a line must be dropped: logging disabled, or the registry filter
  // excludes this component. A filter holding '!' is an exclusion list (drop
  // when it contains the component name), any other non-empty filter an
  // inclusion list (drop unless it contains it); the search is a
  // case-sensitive substring search. Level and format are not looked at.
  virtual bool IsFiltered(uint8_t level, std::u16string_view format) const;

  // LogMsg with one narrow (UTF-8) argument; a null text prints "(null)".
  virtual void LogMsgA(uint8_t level, std::u16string_view format, const char* text) const;

  // Formats and sends one line; fallback text "Exception in LogMsg".
  template <typename... Args>
  void LogMsg(uint8_t level, std::u16string_view format, const Args&... args) const {
    const qv::platform::FormatArg packed[] = {qv::platform::FormatArg(args)..., 0};
    LogFormatted(level, format, Span(packed, sizeof...(Args)), u"Exception in LogMsg");
  }

  // As LogMsg, fallback text "Exception in LogEvent".
  template <typename... Args>
  void LogEvent(uint8_t level, std::u16string_view format, const Args&... args) const {
    const qv::platform::FormatArg packed[] = {qv::platform::FormatArg(args)..., 0};
    LogFormatted(level, format, Span(packed, sizeof...(Args)), u"Exception in LogEvent");
  }

  // Sends `text` (UTF-8) unformatted. The second argument is not used.
  virtual void LogTextA(uint8_t level, const void* unused, const char* text) const;

  // Sends the caller's message, then "GetLastError returned: <text>" for the
  // calling thread's last error (platform/sys_error.h) as it was when the
  // call began.
  template <typename... Args>
  void LogLastError(uint8_t level, std::u16string_view format, const Args&... args) const {
    const uint32_t error = qv::platform::GetLastError();
    const qv::platform::FormatArg packed[] = {qv::platform::FormatArg(args)..., 0};
    LogLastErrorV(level, error, format, Span(packed, sizeof...(Args)));
  }

  // Sends the caller's message followed by " (System Error (<code>): <text>)"
  // for a Windows error number.
  template <typename... Args>
  void LogSystemError(uint8_t level, uint32_t code, std::u16string_view format,
                      const Args&... args) const {
    const qv::platform::FormatArg packed[] = {qv::platform::FormatArg(args)..., 0};
    LogSystemErrorV(level, code, format, Span(packed, sizeof...(Args)));
  }

  // Forwarders to the library's other operations; without a library they do
  // nothing and return false, 0 or an empty text.
  void SetMaxFileSize(uint32_t bytes) const;
  void SetLevel(uint8_t level) const;
  void SetLevelOverridden(bool overridden) const;
  void SetMaxFiles(uint8_t count) const;
  bool Flush() const;
  bool Rotate() const;
  uint32_t GetLevel() const;
  bool IsLevelOverridden() const;
  std::u16string GetLogFilePath() const;

  bool IsDisabled() const { return disabled_; }
  const std::u16string& ComponentFilter() const { return filter_; }

 protected:
  using Args = std::span<const qv::platform::FormatArg>;
  static Args Span(const qv::platform::FormatArg* args, std::size_t count) { return Args(args, count); }

  // The cores of the variadic operations.
  virtual void LogFormatted(uint8_t level, std::u16string_view format, Args args,
                            const char16_t* fallback) const;
  virtual void LogLastErrorV(uint8_t level, uint32_t error, std::u16string_view format, Args args) const;
  virtual void LogSystemErrorV(uint8_t level, uint32_t code, std::u16string_view format,
                               Args args) const;

 private:
  void Bind(const qv::platform::Env& env, const std::string& libraryName);
  // Reports that the logging library lacks its instance function: to the
  // debugger output and as one error event of the source "QvAgent" in the
  // system event log.
  static void ReportWrongVersion(const qv::platform::Env& env);
  void ReadRegistrySettings(qv::platform::RegistryStore& registry);
  // Formats into at most kMaxMessage units; `fallback` when the format does
  // not match its arguments.
  static std::u16string Format(std::u16string_view format, Args args, const char16_t* fallback);
  void Send(uint8_t level, const std::u16string& text) const;

  std::u16string component_ = kComponentName;
  std::u16string filter_;
  void* library_ = nullptr;            // handle of the loaded library, null when not loaded
  RLoggerInterface* interface_ = nullptr;  // not owned, never released
  bool disabled_ = false;
};
