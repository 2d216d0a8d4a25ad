#pragma once
// LogStateDocument: the module's status document, `LogState.xml` in the
// agent's persist folder. A few named text fields ("lastlogupload" and the
// fields other components keep there) are read once at start, kept in
// memory, rewritten to the file whenever the module changes one, and
// published as the event "Application"/"GWLogStateUpdate".
//
// Document body (file and event alike), without any whitespace:
//   <status messageStamp="YYYY-MM-DDTHH:MM:SS.mmmZ"><name>value</name>...</status>
// with the fields in ascending UTF-16 order of their names. The file is the
// declaration <?xml version="1.0" encoding="utf-8"?> followed by the body in
// UTF-8, no byte-order mark, no line end. Values are escaped when written, so
// a value read from the file never produces a malformed document.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.h"
#include "xpf/critical_section.h"

class EventData;
class EPSModuleInterface;

namespace qv::platform {
class Clock;
struct SystemTime;
}

// Posts `event` to the agent's event queue, retrying for `timeoutMs`
// milliseconds (0: one attempt); true when queued. The module's QueueEvent.
using QueueEventFunction = std::function<bool(EventData& event, uint32_t timeoutMs)>;

// UTC time as "%d-%02d-%02dT%02d:%02d:%02d.%03dZ" (2024-03-05T07:08:09.012Z),
// the form of the document's stamp and of "lastlogupload".
std::u16string FormatStatusTime(const qv::platform::SystemTime& utc);

// `value` with "&", "<", ">", '"' and "'" written as entity references.
std::string EscapeXmlText(std::string_view value);

class LogStateDocument {
 public:
  static constexpr char16_t kFileName[] = u"LogState.xml";
  static constexpr char16_t kEventCategory[] = u"Application";
  static constexpr char16_t kDefaultUpdateEventName[] = u"GWLogStateUpdate";
  // The fields read from the file; others are dropped.
  static constexpr const char16_t* kKnownFields[] = {u"gwservice", u"autoharden", u"gwpolicies",
                                                     u"lastlogupload", u"lastpolicyrefresh"};
  // The known fields that other components write and the module only keeps.
  static constexpr const char16_t* kForeignFields[] = {u"gwservice", u"autoharden", u"gwpolicies",
                                                       u"lastpolicyrefresh"};
  // HRESULT-style results of LoadLogStateFile.
  static constexpr uint32_t kOk = 0;
  static constexpr uint32_t kFail = 0x80004005u;
  // Largest file read; a bigger one is treated as unreadable.
  static constexpr std::size_t kMaxFileBytes = 1u << 20;

  // `clock` (not owned, must outlive the document) stamps the documents;
  // null takes the platform's default clock at each use.
  explicit LogStateDocument(qv::platform::Clock* clock = nullptr);
  // The same, with the file read and written through `env`'s file system
  // (its parts must outlive the document).
  explicit LogStateDocument(const qv::platform::Env& env, qv::platform::Clock* clock = nullptr);
  virtual ~LogStateDocument();
  LogStateDocument(const LogStateDocument&) = delete;
  LogStateDocument& operator=(const LogStateDocument&) = delete;

  // Stores the file path and loads the file's fields (a missing, empty or
  // malformed file leaves the fields empty).
  void SetPath(const std::u16string& path);
  const std::u16string& Path() const { return path_; }

  void SetUpdateEventName(const std::u16string& name) { updateEventName_ = name; }
  const std::u16string& UpdateEventName() const { return updateEventName_; }

  // Reads and parses the file and stores its known fields.
  // kOk; kFail when the path is empty or the file is empty, unreadable or
  // malformed; 0x80070000 | error number when it cannot be opened (0x80070002
  // when missing). A file whose top element is not "status" gives no fields.
  uint32_t LoadLogStateFile();

  // Sets one field, rewrites the file and publishes the document; results of
  // the write and of the post are not looked at.
  // REQUIRES: `name` is an XML element name (it is written as it stands).
  void SetStatusField(const std::u16string& name, const std::u16string& value,
                      const QueueEventFunction& queue);
  void SetStatusField(const std::u16string& name, const std::u16string& value,
                      EPSModuleInterface* service);

  // Posts "Application"/<update event name> with a fresh status body as its
  // dataText, one attempt. Nothing happens without a queue / service.
  void SendLogState(const QueueEventFunction& queue);
  void SendLogState(EPSModuleInterface* service);

  // The body, stamped with the current time.
  std::u16string BuildStatusXml();
  // Replaces the file atomically with the declaration and the body. False
  // when the path is empty or the file could not be written.
  bool WriteLogStateFile();

  // Copies of the fields, under the lock.
  std::optional<std::u16string> GetStatusField(const std::u16string& name);
  std::map<std::u16string, std::u16string> Fields();

 private:
  std::u16string BuildStatusXmlLocked();
  // Reads the known fields of the file into `out`; the result as LoadLogStateFile.
  uint32_t ReadFileLocked(std::map<std::u16string, std::u16string>* out);
  // Takes the foreign fields from the file as it is now (when readable).
  void RefreshForeignFieldsLocked();

  qv::platform::Clock* clock_;
  qv::platform::Env env_;
  std::u16string path_;
  std::u16string updateEventName_ = kDefaultUpdateEventName;
  Quarvelon::Xpf::CriticalSection lock_;
  std::map<std::u16string, std::u16string> fields_;
  std::unique_ptr<char[]> fileBuffer_;  // last file read, zero-terminated, parsed in place
};
