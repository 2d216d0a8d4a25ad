/*
 * Keeps the status fields in a map under lock_, loads them from the file when the path is set, and
 * on each SetStatusField takes the other components' fields from the file, applies the change,
 * rewrites the whole file atomically and posts the same body as an event. Reading goes through a
 * size limit, a depth check and an in-place rapidxml parse of a zero-terminated copy. Writing goes
 * through EscapeXmlText, so any stored value yields a well-formed body.
 */
#include "logmgr/log_state.h"

#include <cstdio>
#include <cstring>

#include <rapidxml/rapidxml.hpp>

#include "module/eps_module.h"
#include "module/event_data.h"
#include "platform/atomic_file.h"
#include "platform/file_system.h"
#include "platform/clock.h"
#include "platform/sys_error.h"
#include "platform/utf.h"
#include "platform/xml_depth.h"

namespace {

constexpr char kDeclaration[] = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";

// The platform maps the errno to a Windows error code; its low 16 bits go under the 0x80070000
// prefix.
uint32_t HresultFromErrno(int errnum) {
  return 0x80070000u | (qv::platform::WindowsErrorFromErrno(errnum) & 0xFFFFu);
}

}  // namespace

std::u16string FormatStatusTime(const qv::platform::SystemTime& utc) {
  char text[80];
  std::snprintf(text, sizeof text, "%d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.year, utc.month, utc.day,
                utc.hour, utc.minute, utc.second, utc.milliseconds);
  return qv::platform::Utf8ToUtf16(text);
}

std::string EscapeXmlText(std::string_view value) {
  std::string out;
  // The input size is only a lower bound: each escaped character grows the output, '&' to five
  // bytes for example.
  out.reserve(value.size());
  for (const char c : value) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // A reader turns a literal CR into a line break; the reference comes
      // back as itself. TAB and LF stand as they are in element text.
      case '\r':
        out += "&#xD;";
        break;
      case '\t':
      case '\n':
        out += c;
        break;
      default:
        // Other control characters (U+0000 included) cannot be carried by
        // XML 1.0 at all: a field of another component holding one would
        // make the whole document unreadable.
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\xEF\xBF\xBD";
        } else {
          out += c;
        }
    }
  }
  return out;
}

LogStateDocument::LogStateDocument(qv::platform::Clock* clock)
    : LogStateDocument(qv::platform::Env::Default(), clock) {}

LogStateDocument::LogStateDocument(const qv::platform::Env& env, qv::platform::Clock* clock)
    : clock_(clock), env_(env) {}

LogStateDocument::~LogStateDocument() = default;

void LogStateDocument::SetPath(const std::u16string& path) {
  {
    Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
    path_ = path;
  }
  // The lock is released before loading; LoadLogStateFile takes it itself.
  LoadLogStateFile();
}

uint32_t LogStateDocument::LoadLogStateFile() {
  if (path_.empty()) return kFail;
  Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
  std::map<std::u16string, std::u16string> read;
  // The file is read into a separate map, so loading only adds or replaces: a failed read changes
  // nothing, and a field the file lacks, such as an already set 'lastlogupload', keeps its value.
  const uint32_t rc = ReadFileLocked(&read);
  for (auto& [name, value] : read) fields_[name] = std::move(value);
  return rc;
}

uint32_t LogStateDocument::ReadFileLocked(std::map<std::u16string, std::u16string>* out) {
  if (path_.empty()) return kFail;
  std::string bytes;
  const int rc = qv::platform::ReadWholeFile(env_.fileSystem(), qv::platform::Utf16ToUtf8(path_), &bytes, kMaxFileBytes);
  // An oversized file gives the plain kFail, not an errno-based code.
  if (rc == EFBIG) return kFail;
  if (rc != 0) return HresultFromErrno(rc);
  // rapidxml parses in place and needs a writable, zero-terminated buffer; an empty file still
  // gets a one-byte buffer before it is refused.
  fileBuffer_ = std::make_unique<char[]>(bytes.size() + 1);
  std::memcpy(fileBuffer_.get(), bytes.data(), bytes.size());
  fileBuffer_[bytes.size()] = '\0';
  if (bytes.empty()) return kFail;
  // The parser descends once per element: a deeper document is refused
  // before it can exhaust the stack.
  if (!qv::platform::XmlDepthAllowed(bytes)) return kFail;

  rapidxml::xml_document<char> xml;
  try {
    xml.parse<rapidxml::parse_default>(fileBuffer_.get());
  } catch (const rapidxml::parse_error&) {
    return kFail;
  }
  const rapidxml::xml_node<char>* status = xml.first_node("status");
  // A readable document with another top element counts as success with no fields.
  if (status == nullptr) return kOk;
  for (const char16_t* field : kKnownFields) {
    const std::string name = qv::platform::Utf16ToUtf8(field);
    // Only the first child with each known name is taken, matched exactly by name and length.
    const rapidxml::xml_node<char>* element = status->first_node(name.c_str(), name.size());
    if (element == nullptr) continue;
    (*out)[field] = qv::platform::Utf8ToUtf16(std::string_view(element->value(), element->value_size()));
  }
  return kOk;
}

void LogStateDocument::RefreshForeignFieldsLocked() {
  std::map<std::u16string, std::u16string> current;
  // An unreadable file tells nothing new: the values held stay.
  if (ReadFileLocked(&current) != kOk) return;
  // 'lastlogupload' is not foreign, so the module's own value never comes back from the file here.
  // A foreign field that the readable file no longer has is erased, so its removal by another
  // component carries over.
  for (const char16_t* field : kForeignFields) {
    const auto found = current.find(field);
    if (found != current.end()) {
      fields_[field] = found->second;
    } else {
      fields_.erase(field);
    }
  }
}

void LogStateDocument::SetStatusField(const std::u16string& name, const std::u16string& value,
                                      const QueueEventFunction& queue) {
  Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
  // Other components write their fields while the module runs: theirs come
  // from the file as it is now, not as it was at start.
  RefreshForeignFieldsLocked();
  // Refreshing first keeps the latest foreign values, and this field then overrides whatever the
  // file held for it. WriteLogStateFile and SendLogState take lock_ again while it is held here,
  // on the same thread.
  fields_[name] = value;
  WriteLogStateFile();
  SendLogState(queue);
}

void LogStateDocument::SetStatusField(const std::u16string& name, const std::u16string& value,
                                      EPSModuleInterface* service) {
  QueueEventFunction queue;
  // A null service leaves the function empty: the file is still written, but nothing is posted.
  if (service != nullptr) {
    queue = [service](EventData& event, uint32_t timeoutMs) { return service->QueueEvent(event, timeoutMs); };
  }
  SetStatusField(name, value, queue);
}

void LogStateDocument::SendLogState(const QueueEventFunction& queue) {
  if (!queue) return;
  {
    // Only the refresh is under the lock. BuildStatusXml takes it again, and the post runs outside
    // it unless the caller holds it, as SetStatusField does.
    Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
    RefreshForeignFieldsLocked();
  }
  EventData event(kEventCategory, updateEventName_, BuildStatusXml());
  queue(event, 0);
}

void LogStateDocument::SendLogState(EPSModuleInterface* service) {
  if (service == nullptr) return;
  {
    Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
    RefreshForeignFieldsLocked();
  }
  EventData event(kEventCategory, updateEventName_, BuildStatusXml());
  service->QueueEvent(event, 0);
}

std::u16string LogStateDocument::BuildStatusXml() {
  Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
  return BuildStatusXmlLocked();
}

std::u16string LogStateDocument::BuildStatusXmlLocked() {
  qv::platform::Clock& clock = clock_ != nullptr ? *clock_ : qv::platform::DefaultClock();
  std::u16string xml = u"<status messageStamp=\"";
  xml += FormatStatusTime(clock.NowUtc());
  xml += u"\">";
  // std::map iterates in ascending key order, which fixes the field order of the body; names are
  // written unescaped.
  for (const auto& [name, value] : fields_) {
    xml += u'<';
    xml += name;
    xml += u'>';
    // EscapeXmlText works on UTF-8 bytes, so each value makes a round trip through UTF-8.
    xml += qv::platform::Utf8ToUtf16(EscapeXmlText(qv::platform::Utf16ToUtf8(value)));
    xml += u"</";
    xml += name;
    xml += u'>';
  }
  xml += u"</status>";
  return xml;
}

bool LogStateDocument::WriteLogStateFile() {
  Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
  if (path_.empty()) return false;
  // Only the file carries the declaration; the event body does not.
  std::string bytes = kDeclaration;
  bytes += qv::platform::Utf16ToUtf8(BuildStatusXmlLocked());
  return qv::platform::ReplaceFileAtomically(env_.fileSystem(), qv::platform::Utf16ToUtf8(path_), 0644, bytes) == 0;
}

std::optional<std::u16string> LogStateDocument::GetStatusField(const std::u16string& name) {
  Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
  const auto it = fields_.find(name);
  if (it == fields_.end()) return std::nullopt;
  return it->second;
}

std::map<std::u16string, std::u16string> LogStateDocument::Fields() {
  Quarvelon::Xpf::CriticalSectionLocker locker(lock_);
  return fields_;
}
