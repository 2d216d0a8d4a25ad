#include "logmgr/log_mgr_policy.h"

#include <tinyxml.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "module/logger.h"
#include "platform/case_fold.h"
#include "platform/u16_format.h"
#include "platform/utf.h"
#include "platform/xml_depth.h"

LogMgrPolicy::LogMgrPolicy(const char16_t* logDirectory) {
  if (logDirectory != nullptr) this->logDirectory = logDirectory;
}

bool operator==(const LogMgrPolicy& a, const LogMgrPolicy& b) {
  return a.logDirectory == b.logDirectory && a.errorExtension == b.errorExtension &&
         a.uploadPeriod == b.uploadPeriod && a.maxFileSize == b.maxFileSize &&
         a.processAndFilterThreads == b.processAndFilterThreads &&
         a.processAndFilterTimeout == b.processAndFilterTimeout && a.compressThreads == b.compressThreads &&
         a.compressTimeout == b.compressTimeout && a.filters == b.filters;
}

namespace PolicyDocument {
namespace {

constexpr char16_t kPrefix[] = u"LogMgr::OnApplyLogMgrPolicy: ";

// Reads like atoi (leading white space, optional sign, decimal digits up to
// the first other character; no digits reads 0), but saturates at the 64-bit
// limits instead of overflowing, so that the bounds below see a huge value as
// huge.
int64_t ReadInteger(const char* text) {
  const long long value = std::strtoll(text, nullptr, 10);
  return static_cast<int64_t>(value);
}

std::u16string Wide(std::string_view text) { return qv::platform::Utf8ToUtf16(text); }

void OutOfRange(std::vector<Message>& messages, std::u16string_view what, const char* text, int64_t used) {
  messages.push_back({kLogError, qv::platform::FormatU16(u"%s%s \"%s\" is out of range, %d used", kPrefix, what,
                                                         Wide(text), used)});
}

// A thread count: zero keeps the default; negative counts and counts above
// the cap are clamped.
void ReadThreads(const TiXmlElement& element, std::u16string_view what, int32_t& into,
                 std::vector<Message>& messages) {
  const char* text = element.Attribute("nbthreads");
  if (text == nullptr) return;
  const int64_t value = ReadInteger(text);
  if (value == 0) return;
  if (value < kMinThreads || value > kMaxThreads) {
    into = value < kMinThreads ? kMinThreads : kMaxThreads;
    OutOfRange(messages, what, text, into);
    return;
  }
  into = static_cast<int32_t>(value);
}

// A time in seconds into milliseconds: zero keeps the default; the result
// lies between kMinTimeoutMs and kMaxTimeoutMs, computed without overflow.
void ReadSeconds(const TiXmlElement& element, const char* attribute, std::u16string_view what, uint32_t& into,
                 std::vector<Message>& messages) {
  const char* text = element.Attribute(attribute);
  if (text == nullptr) return;
  const int64_t seconds = ReadInteger(text);
  if (seconds == 0) return;
  constexpr int64_t kMinSeconds = kMinTimeoutMs / 1000;
  constexpr int64_t kMaxSeconds = kMaxTimeoutMs / 1000;
  if (seconds < kMinSeconds || seconds > kMaxSeconds) {
    into = static_cast<uint32_t>((seconds < kMinSeconds ? kMinSeconds : kMaxSeconds) * 1000);
    OutOfRange(messages, what, text, static_cast<int64_t>(into / 1000));
    return;
  }
  into = static_cast<uint32_t>(seconds * 1000);
}

void ReadStage(const TiXmlElement& stage, std::u16string_view name, int32_t& threads, uint32_t& timeout,
               std::vector<Message>& messages) {
  ReadThreads(stage, std::u16string(name) + u" nbthreads", threads, messages);
  ReadSeconds(stage, "timeout", std::u16string(name) + u" timeout", timeout, messages);
}

}  // namespace

LogMgrPolicy Read(std::string_view document, const LogMgrPolicy& current, std::vector<Message>& messages,
                  bool* refused) {
  if (refused != nullptr) *refused = false;
  LogMgrPolicy candidate(current.logDirectory.c_str());
  if (document.size() > kMaxDocumentBytes) {
    messages.push_back({kLogError, qv::platform::FormatU16(u"%sthe policy document is larger than 1 MiB (%u bytes), "
                                                           u"the policy in force is kept",
                                                           kPrefix, document.size())});
    if (refused != nullptr) *refused = true;
    return candidate;
  }

  // TinyXML in UTF-8 mode steps over multi-byte sequences by their lead
  // byte and reads past the end of a document whose bytes are not UTF-8.
  if (!qv::platform::IsValidUtf8(document)) {
    messages.push_back({kLogError, std::u16string(kPrefix) +
                                       u"the document is not UTF-8 text, the policy in force is kept"});
    if (refused != nullptr) *refused = true;
    return candidate;
  }
  if (!qv::platform::XmlDepthAllowed(document)) {
    messages.push_back({kLogError, std::u16string(kPrefix) +
                                       u"the document is nested deeper than 256 elements, the policy in force is kept"});
    if (refused != nullptr) *refused = true;
    return candidate;
  }

  TiXmlDocument xml;
  const std::string text(document);  // the parser reads up to a NUL
  // Policy values are UTF-8. Left to guess, the parser would take a document
  // without a declaration as Latin-1 and turn a reference such as "&#xE9;" into
  // a single byte that no longer converts to wide text.
  xml.Parse(text.c_str(), nullptr, TIXML_ENCODING_UTF8);
  const TiXmlElement* root = xml.RootElement();
  if (root == nullptr) {
    messages.push_back({kLogError, u"ProcessPolicy: Missing policy element."});
    messages.push_back({kLogError, std::u16string(kPrefix) + u"the root XML node is NULL"});
    return candidate;
  }
  if (!qv::platform::EqualsAsciiNoCase(root->Value(), "logmgr")) {
    messages.push_back({kLogError, std::u16string(kPrefix) + u"the name of the root XML node is incorrect"});
    return candidate;
  }

  ReadSeconds(*root, "uploadperiod", u"uploadperiod", candidate.uploadPeriod, messages);
  if (const char* size = root->Attribute("maxfilesize"); size != nullptr) {
    // Only the low 32 bits count; the product fits in 64 bits.
    const uint32_t mebibytes = static_cast<uint32_t>(std::strtoull(size, nullptr, 10));
    if (mebibytes != 0) candidate.maxFileSize = static_cast<uint64_t>(mebibytes) << 20;
  }
  if (const char* extension = root->Attribute("errorextension"); extension != nullptr) {
    candidate.errorExtension = Wide(extension);
  }
  if (const TiXmlElement* stage = root->FirstChildElement("processandfilter"); stage != nullptr) {
    ReadStage(*stage, u"processandfilter", candidate.processAndFilterThreads, candidate.processAndFilterTimeout,
              messages);
    if (const TiXmlElement* filters = stage->FirstChildElement("filters"); filters != nullptr) {
      Quarvelon::Logs::ReadFilterList(*filters, candidate.filters, [&messages] {
        messages.push_back({kLogError, std::u16string(kPrefix) + u"wrong filter type"});
      });
    }
  }
  if (const TiXmlElement* stage = root->FirstChildElement("compress"); stage != nullptr) {
    ReadStage(*stage, u"compress", candidate.compressThreads, candidate.compressTimeout, messages);
  }
  return candidate;
}

}  // namespace PolicyDocument
