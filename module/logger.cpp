/*
 * Binds the agent's logging library and wraps its instance with a component filter, a registry
 * level override and formatting that never throws. The constructors run Bind (or take an
 * instance), then ReadRegistrySettings, which may run only once interface_ is non-null. Together
 * they fill filter_ and set the library's level once, and later calls only read them. Every log
 * call goes the same way: IsFiltered first, then Format into a bounded wide text with a fallback
 * on any exception, then Send to the library's Log with the component name. The forwarders at the
 * end pass straight to the library and do nothing when none is bound.
 */
#include "module/logger.h"

#include <cstdio>
#include <optional>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/case_fold.h"
#include "platform/debug_output.h"
#include "platform/dynlib.h"
#include "platform/event_log.h"
#include "platform/registry.h"
#include "platform/utf.h"

namespace {

// Value names under the agent's key: the first holds a level word matched against kNamedLevels,
// the second the component filter tested by IsFiltered.
constexpr char16_t kOverrideValue[] = u"LogLevelOverride";
constexpr char16_t kFilterValue[] = u"LogLevelFilter";
constexpr char16_t kEventSource[] = u"QvAgent";
constexpr char16_t kWrongVersion[] = u"Wrong version of rlogger.dll is being used.";
// Registry texts are read into a buffer of 1024 wide characters, at most 1023
// of them, so that the text stays terminated; longer data counts as absent.
constexpr std::size_t kMaxValueBytes = 1023 * sizeof(char16_t);
// Upper bound, in UTF-16 units, for the "GetLastError returned:" line of LogLastErrorV, kept apart
// from kMaxMessage.
constexpr std::size_t kMaxErrorLine = 4096;

// One row of the override table: the word accepted in the registry and the level it selects.
struct NamedLevel {
  std::u16string_view name;
  uint8_t level;
};
// Compared in this order; the first match wins.
constexpr NamedLevel kNamedLevels[] = {
    {u"always", kLogAlways}, {u"maximum", kLogMaximum},       {u"critical", kLogCritical},
    {u"error", kLogError},   {u"normal", kLogNormal},         {u"diagnostic", kLogDiagnostic},
    {u"trace", kLogTrace},   {u"all", kLogAll},
};

// Flushes at once so that each message appears even if the process stops right after.
void Print(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// A value's data read as wide text whatever its type, up to its first zero.
std::optional<std::u16string> ReadText(const qv::platform::RegistryKey& key, std::u16string_view name) {
  std::vector<uint8_t> data;
  // A failed query and data over 1023 wide characters both answer nullopt, so the caller treats
  // them as an absent value.
  if (key.QueryValue(name, nullptr, &data) != 0 || data.size() > kMaxValueBytes) return std::nullopt;
  std::u16string text = qv::platform::Utf16FromLeBytes(data.data(), data.size());
  // Cuts at the first zero unit, so "trace" stored with its terminator reads back as "trace".
  if (const std::size_t zero = text.find(u'\0'); zero != std::u16string::npos) text.resize(zero);
  return text;
}

// A system error text without its trailing line break.
std::u16string ErrorText(uint32_t code) {
  std::u16string text = qv::platform::SystemErrorText(code);
  // Shorter texts are returned whole, so an empty or one-unit text never underflows the resize.
  if (text.size() >= 2) text.resize(text.size() - 2);
  return text;
}

}  // namespace

// Registry settings are read only when Bind left logging enabled, because ReadRegistrySettings
// calls through interface_ and needs it non-null.
CLogger::CLogger(const qv::platform::Env& env, const std::string& libraryName) {
  Bind(env, libraryName);
  if (!disabled_) ReadRegistrySettings(env.registry());
}

CLogger::CLogger(const qv::platform::Env& env, RLoggerInterface* library) : interface_(library) {
  // A null instance takes the same path as a missing library: disabled, no registry read.
  if (interface_ == nullptr) {
    disabled_ = true;
    return;
  }
  ReadRegistrySettings(env.registry());
}

CLogger::~CLogger() {
  // Only a handle loaded by Bind is freed; the instance taken from the library is never released,
  // and the injecting constructor leaves library_ null.
  if (library_ != nullptr) qv::platform::FreeLibrary(library_);
}

void CLogger::Bind(const qv::platform::Env& env, const std::string& libraryName) {
  library_ = qv::platform::LoadLibraryByName(
      libraryName, qv::platform::LibraryFolderFromRegistry(env.registry(), qv::kAgentKey,
                                                          qv::kLibraryFolderValue));
  if (library_ == nullptr) {
    Print("rlogger.dll not found.  Logging is disabled.\n");
    disabled_ = true;
    return;
  }
  auto getInstance = reinterpret_cast<GetRLoggerInstanceFn>(
      qv::platform::GetSymbol(library_, kGetRLoggerInstanceName));
  // A library that loads but lacks the instance function is reported as the wrong version before
  // logging is disabled; the handle stays loaded until the destructor.
  if (getInstance == nullptr) {
    ReportWrongVersion(env);
    Print("rlogger.dll!GetRLoggerInstance() not found.  Logging is disabled.\n");
    disabled_ = true;
    return;
  }
  interface_ = getInstance();
  // A library that hands out no instance cannot log either.
  if (interface_ == nullptr) disabled_ = true;
}

void CLogger::ReportWrongVersion(const qv::platform::Env& env) {
  qv::platform::OutputDebugString(env.debugOutput(), kWrongVersion);
  qv::platform::OutputDebugString(env.debugOutput(), u"\n");
  qv::platform::EventLog& events = env.eventLog();
  const auto source = qv::platform::RegisterEventSource(events, kEventSource);
  // Without an event source only the debugger output carries the report.
  if (source == qv::platform::kNoEventSource) {
    Print("Could not register the event source.");
    return;
  }
  if (!qv::platform::ReportErrorEvent(events, source, 0, 1, kWrongVersion)) {
    Print("Could not report the event.");
  }
  // The source is deregistered whether or not the event was written.
  qv::platform::DeregisterEventSource(events, source);
}

void CLogger::ReadRegistrySettings(qv::platform::RegistryStore& registry) {
  // Cleared first, so when the key or the override value is missing the library's level stays
  // un-overridden.
  interface_->SetLevelOverridden(false);
  qv::platform::RegistryKey key(registry);
  // An unopenable key leaves filter_ empty, which lets every line through.
  if (key.Open(qv::kAgentKey, qv::platform::RegAccess::kFull) != 0) return;
  if (auto word = ReadText(key, kOverrideValue); word && !word->empty()) {
    // An unknown word still overrides, at kLogNormal: "verbose" gives 200, as does a word that
    // matches nothing in the table.
    uint8_t level = kLogNormal;
    for (const NamedLevel& named : kNamedLevels) {
      if (qv::platform::EqualsAsciiNoCase(*word, named.name)) {
        level = named.level;
        break;
      }
    }
    interface_->SetLevel(level);
    interface_->SetLevelOverridden(true);
  }
  // A present value replaces filter_ even when empty; an absent one leaves it unchanged.
  if (auto filter = ReadText(key, kFilterValue)) filter_ = std::move(*filter);
}

bool CLogger::IsFiltered(uint8_t /*level*/, std::u16string_view /*format*/) const {
  if (disabled_) return true;
  if (filter_.empty()) return false;
  // Example: filter "!LogMgrModule" contains '!' and names the component, so every line is
  // dropped; filter "OtherModule" has no '!' and does not name it, so every line is dropped too;
  // filter "LogMgrModule,OtherModule" lets lines through.
  const bool named = filter_.find(component_) != std::u16string::npos;
  if (filter_.find(u'!') != std::u16string::npos) return named;
  return !named;
}

std::u16string CLogger::Format(std::u16string_view format, Args args, const char16_t* fallback) {
  try {
    // The result is cut to kMaxMessage units, so callers need no length check.
    return qv::platform::VFormatU16(format, args, kMaxMessage);
  } catch (...) {
    // A format that does not match its arguments, or no memory: a log call
    // never fails its caller.
    return fallback;
  }
}

void CLogger::Send(uint8_t level, const std::u16string& text) const {
  // The name and text are passed as terminated wide strings that live only for this call.
  if (interface_ != nullptr) interface_->Log(level, component_.c_str(), text.c_str());
}

void CLogger::LogFormatted(uint8_t level, std::u16string_view format, Args args,
                           const char16_t* fallback) const {
  if (IsFiltered(level, format)) return;
  Send(level, Format(format, args, fallback));
}

void CLogger::LogMsgA(uint8_t level, std::u16string_view format, const char* text) const {
  const qv::platform::FormatArg arg(text);
  LogFormatted(level, format, Args(&arg, 1), u"Exception in LogMsg");
}

void CLogger::LogTextA(uint8_t level, const void* /*unused*/, const char* text) const {
  // Filtered first, then a null text is dropped silently rather than printed.
  if (IsFiltered(level, {}) || text == nullptr) return;
  Send(level, qv::platform::Utf8ToUtf16(text));
}

void CLogger::LogLastErrorV(uint8_t level, uint32_t error, std::u16string_view format,
                            Args args) const {
  if (IsFiltered(level, format)) return;
  std::u16string errorLine;
  // The error line is built before the caller's message is formatted and sent, and it is sent
  // second, as its own line.
  try {
    errorLine = qv::platform::FormatU16Limited(kMaxErrorLine, u"GetLastError returned: %ws",
                                               ErrorText(error));
  } catch (...) {
    // On failure the line still goes out, with the prefix only.
    errorLine = u"GetLastError returned: ";
  }
  Send(level, Format(format, args, u"Exception in LogLastError"));
  Send(level, errorLine);
}

void CLogger::LogSystemErrorV(uint8_t level, uint32_t code, std::u16string_view format,
                              Args args) const {
  if (IsFiltered(level, format)) return;
  std::u16string text;
  try {
    // The suffix is appended as text: a '%' in the system's message must not
    // be read as a conversion of the caller's arguments.
    const std::u16string suffix =
        qv::platform::FormatU16(u" (System Error (%d): %ws)", code, ErrorText(code));
    std::u16string whole(format);
    whole += qv::platform::EscapeFormatText(suffix);
    // Example: format "open %s failed" with code 5 becomes "open %s failed (System Error (5):
    // <text>)", and only the caller's %s consumes an argument.
    text = qv::platform::VFormatU16(whole, args, kMaxMessage);
  } catch (...) {
    text = u"Exception in LogSystemError";
  }
  Send(level, text);
}

// These forwarders check interface_ only, not disabled_, so they still reach an instance that was
// bound.
void CLogger::SetMaxFileSize(uint32_t bytes) const {
  if (interface_ != nullptr) interface_->SetMaxFileSize(bytes);
}
void CLogger::SetLevel(uint8_t level) const {
  if (interface_ != nullptr) interface_->SetLevel(level);
}
void CLogger::SetLevelOverridden(bool overridden) const {
  if (interface_ != nullptr) interface_->SetLevelOverridden(overridden);
}
void CLogger::SetMaxFiles(uint8_t count) const {
  if (interface_ != nullptr) interface_->SetMaxFiles(count);
}
bool CLogger::Flush() const { return interface_ != nullptr && interface_->Flush(); }
bool CLogger::Rotate() const { return interface_ != nullptr && interface_->Rotate(); }
uint32_t CLogger::GetLevel() const { return interface_ != nullptr ? interface_->GetLevel() : 0; }
bool CLogger::IsLevelOverridden() const {
  return interface_ != nullptr && interface_->IsLevelOverridden();
}
std::u16string CLogger::GetLogFilePath() const {
  return interface_ != nullptr ? interface_->GetLogFilePath() : std::u16string();
}
