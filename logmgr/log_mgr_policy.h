#pragma once
// LogMgrPolicy: the settings of the log manager, and how a policy document
// turns into them.
//
// The agent's policy service delivers the document inside the event
// "EPS.Service.ApplyLogMgrPolicy" (payload: 8-bit XML text):
//
//   <logmgr uploadperiod="600" maxfilesize="2" errorextension="bad">
//     <processandfilter nbthreads="4" timeout="120">
//       <filters>
//         <filter type="programmatic" filepath="/opt/quarvelon/lib/libfilter.so"/>
//         <filter type="regex" regex="&lt;RegExFilter&gt;...&lt;/RegExFilter&gt;"/>
//       </filters>
//     </processandfilter>
//     <compress nbthreads="1" timeout="60"/>
//   </logmgr>
//
// Times in the document are seconds, sizes MiB. The root element's name and
// the filter types compare without regard to case; every other name is exact.
// A setting the document does not supply (or supplies as zero or as text that
// is not a number) keeps its default, so each document replaces the policy as
// a whole; the log folder never comes from the document.
//
// Bounds of this build: thread counts 1 to kMaxThreads per kind, time-outs
// and the upload period at most one day (at least one second when the
// document gives a negative value); out-of-range values are clamped and
// reported. A document larger than kMaxDocumentBytes is refused whole.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "logs/filter_factory.h"

// One filter of a policy: kind 0 names a filter library (value: its path),
// kind 1 carries a regular-expression rule document (value: the XML text).
using FilterSpec = Quarvelon::Logs::FilterSpec;

class LogMgrPolicy {
 public:
  static constexpr uint32_t kDefaultUploadPeriodMs = 300000;
  static constexpr uint64_t kDefaultMaxFileSize = 1048576;
  static constexpr int32_t kDefaultThreads = 2;
  static constexpr uint32_t kDefaultStageTimeoutMs = 300000;

  // Defaults, empty log folder.
  LogMgrPolicy() = default;
  // Defaults; `logDirectory` (when not null) becomes the log folder.
  explicit LogMgrPolicy(const char16_t* logDirectory);
  LogMgrPolicy(const LogMgrPolicy&) = default;
  LogMgrPolicy& operator=(const LogMgrPolicy&) = default;
  virtual ~LogMgrPolicy() = default;

  // Every field equal; texts compare case-sensitively, filters in order.
  friend bool operator==(const LogMgrPolicy& a, const LogMgrPolicy& b);

  std::u16string logDirectory;  // no trailing separator required
  uint32_t uploadPeriod = kDefaultUploadPeriodMs;  // ms; the service's event wait time-out
  uint64_t maxFileSize = kDefaultMaxFileSize;       // bytes; compared only, no stage reads it
  std::u16string errorExtension;                    // failed inputs are saved under it; empty: left in place
  int32_t processAndFilterThreads = kDefaultThreads;
  uint32_t processAndFilterTimeout = kDefaultStageTimeoutMs;  // ms between passes without a wake
  int32_t compressThreads = kDefaultThreads;
  uint32_t compressTimeout = kDefaultStageTimeoutMs;
  std::vector<FilterSpec> filters;  // document order
};

// Reading a policy document.
namespace PolicyDocument {

inline constexpr std::size_t kMaxDocumentBytes = 1u << 20;
inline constexpr int32_t kMinThreads = 1;
inline constexpr int32_t kMaxThreads = 64;
inline constexpr uint32_t kMinTimeoutMs = 1000;
inline constexpr uint32_t kMaxTimeoutMs = 86400000;  // one day

// One line for the service's log.
struct Message {
  uint8_t level;
  std::u16string text;

  friend bool operator==(const Message&, const Message&) = default;
};

// Builds the policy a document asks for: defaults with the log folder of
// `current`, then every value the document supplies. `messages` receives the
// lines the caller logs (errors about the document, clamped values), in
// order. Never fails: a document without a root element, with another root
// or larger than kMaxDocumentBytes gives the defaults; the caller decides
// what to do with a refused document by `refused`.
//
// `refused` is set only for a document above kMaxDocumentBytes: the caller
// must then keep `current` as it is.
LogMgrPolicy Read(std::string_view document, const LogMgrPolicy& current,
                  std::vector<Message>& messages, bool* refused = nullptr);

}  // namespace PolicyDocument
