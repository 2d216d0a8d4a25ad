// Reading a log manager policy document into a LogMgrPolicy, and policy
// equality.
#include "logmgr/log_mgr_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "module/logger.h"
#include "platform/utf.h"

namespace {

using qv::platform::Utf16ToUtf8;

// This builds the same root element form as the service tests use.
std::string Root(const std::string& attributes, const std::string& body = "") {
  return "<logmgr " + attributes + ">" + body + "</logmgr>";
}

// The level number that the test loop prints before each message text.
std::string Error(const std::string& text) { return "210 " + text; }
// For example, OutOfRange("compress timeout", "-5", 1) gives "210 LogMgr::OnApplyLogMgrPolicy:
// compress timeout \"-5\" is out of range, 1 used".
std::string OutOfRange(const std::string& what, const std::string& value, int used) {
  return Error("LogMgr::OnApplyLogMgrPolicy: " + what + " \"" + value + "\" is out of range, " +
               std::to_string(used) + " used");
}

// Both messages are expected, in this order, whenever the payload yields no root element.
const std::string kNoRoot[] = {Error("ProcessPolicy: Missing policy element."),
                               Error("LogMgr::OnApplyLogMgrPolicy: the root XML node is NULL")};

// The policy in force before each document: everything away from the
// defaults, so that a document that leaves a value out is seen to reset it.
LogMgrPolicy Current() {
  // The folder matches the one the expected policy uses, so only the read values can differ.
  LogMgrPolicy policy(u"/var/log/quarvelon");
  policy.uploadPeriod = 7000;
  policy.maxFileSize = 5;
  policy.errorExtension = u"old";
  policy.processAndFilterThreads = 9;
  policy.processAndFilterTimeout = 9000;
  policy.compressThreads = 9;
  policy.compressTimeout = 9000;
  policy.filters = {{Quarvelon::Logs::kFilterRegex, u"<old/>"}};
  return policy;
}

struct Case {
  const char* what;
  std::string document;
  // Turns the defaults (with the current log folder) into the expected policy.
  std::function<void(LogMgrPolicy&)> expect;
  std::vector<std::string> messages;  // "<level> <text>", in order
};

TEST(PolicyDocumentTest, ReadsEveryValueAndFallsBackToTheDefaults) {
  using Quarvelon::Logs::kFilterProgrammatic;
  using Quarvelon::Logs::kFilterRegex;
  // Expects pure defaults, meaning every value of Current() was reset.
  const auto same = [](LogMgrPolicy&) {};
  // Each case reads its document over Current() and must produce defaults with exactly the listed
  // changes.
  const Case cases[] = {
      {"a full document",
       Root("uploadperiod=\"600\" maxfilesize=\"2\" errorextension=\"bad\"",
            "<processandfilter nbthreads=\"4\" timeout=\"120\"><filters>"
            "<filter type=\"programmatic\" filepath=\"/opt/lib/libf.so\"/>"
            "<filter type=\"regex\" regex=\"&lt;RegExFilter/&gt;\"/>"
            "</filters></processandfilter><compress nbthreads=\"1\" timeout=\"60\"/>"),
       [](LogMgrPolicy& p) {
         // Seconds become milliseconds: 600 gives 600000.
         p.uploadPeriod = 600000;
         // maxfilesize is in MiB: 2 gives 2 << 20, which is 2097152 bytes.
         p.maxFileSize = 2u << 20;
         p.errorExtension = u"bad";
         p.processAndFilterThreads = 4;
         // The timeout of 120 seconds gives 120000 ms.
         p.processAndFilterTimeout = 120000;
         p.compressThreads = 1;
         p.compressTimeout = 60000;
         // Filters keep document order, with the entity-escaped regex decoded.
         p.filters = {{kFilterProgrammatic, u"/opt/lib/libf.so"}, {kFilterRegex, u"<RegExFilter/>"}};
       },
       {}},
      {"an empty payload", "", same, {kNoRoot[0], kNoRoot[1]}},
      {"text that is not XML", "hello", same, {kNoRoot[0], kNoRoot[1]}},
      {"another root", "<policy uploadperiod=\"60\"/>", same,
       {Error("LogMgr::OnApplyLogMgrPolicy: the name of the root XML node is incorrect")}},
      {"root name in capitals", "<LOGMGR uploadperiod=\"60\"/>", [](LogMgrPolicy& p) { p.uploadPeriod = 60000; }, {}},
      {"attribute names are exact", Root("UploadPeriod=\"60\" errorExtension=\"x\""), same, {}},
      {"zero, a lone sign and letters read as zero", Root("uploadperiod=\"0\" maxfilesize=\"-\"",
                                                          "<compress nbthreads=\"abc\" timeout=\"x1\"/>"),
       same, {}},
      {"numbers read like atoi", Root("uploadperiod=\" 60s\""), [](LogMgrPolicy& p) { p.uploadPeriod = 60000; }, {}},
      {"maxfilesize keeps its low 32 bits", Root("maxfilesize=\"4294967297\""),
       [](LogMgrPolicy& p) { p.maxFileSize = 1048576; }, {}},
      {"an empty errorextension replaces the old one", Root("errorextension=\"\""), same, {}},
      {"zero threads keep the default", Root("", "<processandfilter nbthreads=\"0\"/><compress nbthreads=\"0\"/>"),
       same, {}},
      {"thread counts at the bounds", Root("", "<processandfilter nbthreads=\"1\"/><compress nbthreads=\"64\"/>"),
       [](LogMgrPolicy& p) {
         // Both bounds, 1 and 64, are taken without a message.
         p.processAndFilterThreads = 1;
         p.compressThreads = 64;
       },
       {}},
      {"thread counts out of range are clamped",
       Root("", "<processandfilter nbthreads=\"-3\"/><compress nbthreads=\"99999999999999999999\"/>"),
       [](LogMgrPolicy& p) {
         // -3 is raised to 1 and the 20-digit count is lowered to 64; each message names the value
         // used.
         p.processAndFilterThreads = 1;
         p.compressThreads = 64;
       },
       {OutOfRange("processandfilter nbthreads", "-3", 1),
        OutOfRange("compress nbthreads", "99999999999999999999", 64)}},
      {"times of one day are taken", Root("uploadperiod=\"86400\"", "<compress timeout=\"86400\"/>"),
       [](LogMgrPolicy& p) {
         // One day, 86400 s, is the largest time accepted, giving 86400000 ms.
         p.uploadPeriod = 86400000;
         p.compressTimeout = 86400000;
       },
       {}},
      {"longer times are clamped without overflow",
       // 4294968 s would wrap to 704 ms in 32-bit milliseconds.
       Root("uploadperiod=\"4294968\"", "<processandfilter timeout=\"86401\"/><compress timeout=\"-5\"/>"),
       [](LogMgrPolicy& p) {
         // Both over-long times are clamped to one day, 86400 s.
         p.uploadPeriod = 86400000;
         p.processAndFilterTimeout = 86400000;
         // -5 is raised to 1 s, which is 1000 ms.
         p.compressTimeout = 1000;
       },
       {OutOfRange("uploadperiod", "4294968", 86400), OutOfRange("processandfilter timeout", "86401", 86400),
        OutOfRange("compress timeout", "-5", 1)}},
      {"filters: types ignore case, unusable entries are skipped",
       Root("", "<processandfilter><filters>"
                "text<!-- a comment -->"
                "<a type=\"Regex\" regex=\"r1\"/>"
                "<b type=\"regex\" filepath=\"/only/a/path.so\"/>"  // no regex attribute: skipped silently
                "<c regex=\"no type\"/>"
                "<d type=\"other\" regex=\"r2\"/>"
                "<e type=\"PROGRAMMATIC\" filepath=\"/lib/x.so\"/>"
                "</filters><filters><f type=\"regex\" regex=\"second list\"/></filters></processandfilter>"
                "<processandfilter nbthreads=\"7\"/>"),
       [](LogMgrPolicy& p) { p.filters = {{kFilterRegex, u"r1"}, {kFilterProgrammatic, u"/lib/x.so"}}; },
       {Error("LogMgr::OnApplyLogMgrPolicy: wrong filter type")}},
  };
  // Each case starts from fresh defaults and a fresh message list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogMgrPolicy expected(u"/var/log/quarvelon");
    c.expect(expected);
    std::vector<PolicyDocument::Message> messages;
    // Starting at true means Read must clear the flag itself.
    bool refused = true;
    // The current policy differs from the defaults in every field, so fallbacks are shown to go to
    // the defaults.
    const LogMgrPolicy read = PolicyDocument::Read(c.document, Current(), messages, &refused);
    EXPECT_FALSE(refused);
    // operator== gives the overall verdict; the field checks below show which field differs.
    EXPECT_TRUE(read == expected);
    EXPECT_EQ(read.uploadPeriod, expected.uploadPeriod);
    EXPECT_EQ(read.maxFileSize, expected.maxFileSize);
    EXPECT_EQ(read.errorExtension, expected.errorExtension);
    EXPECT_EQ(read.processAndFilterThreads, expected.processAndFilterThreads);
    EXPECT_EQ(read.processAndFilterTimeout, expected.processAndFilterTimeout);
    EXPECT_EQ(read.compressThreads, expected.compressThreads);
    EXPECT_EQ(read.compressTimeout, expected.compressTimeout);
    EXPECT_EQ(read.filters, expected.filters);
    std::vector<std::string> texts;
    // Each message becomes "<level> <text>" to compare with the case's list.
    for (const PolicyDocument::Message& m : messages) texts.push_back(std::to_string(m.level) + " " + Utf16ToUtf8(m.text));
    EXPECT_EQ(texts, c.messages);
  }
}

TEST(PolicyDocumentTest, RefusesADocumentLargerThanOneMebibyte) {
  const std::string head = "<logmgr uploadperiod=\"60\">";
  const std::string tail = "</logmgr>";
  // Exactly at the limit and one byte over it.
  for (size_t size : {PolicyDocument::kMaxDocumentBytes, PolicyDocument::kMaxDocumentBytes + 1}) {
    SCOPED_TRACE(size);
    // Padding with spaces makes the whole document exactly `size` bytes.
    std::string document = head + std::string(size - head.size() - tail.size(), ' ') + tail;
    std::vector<PolicyDocument::Message> messages;
    bool refused = false;
    const LogMgrPolicy read = PolicyDocument::Read(document, Current(), messages, &refused);
    const bool tooLarge = size > PolicyDocument::kMaxDocumentBytes;
    EXPECT_EQ(refused, tooLarge);
    // On refusal the result carries the default upload period, not Current()'s 7000, while
    // `refused` tells the caller to keep its own policy.
    EXPECT_EQ(read.uploadPeriod, tooLarge ? LogMgrPolicy::kDefaultUploadPeriodMs : 60000u);
    ASSERT_EQ(messages.size(), tooLarge ? 1u : 0u);
    if (tooLarge) {
      EXPECT_EQ(messages[0].level, kLogError);
      // The message reports the actual byte count: one over the limit.
      EXPECT_EQ(Utf16ToUtf8(messages[0].text),
                "LogMgr::OnApplyLogMgrPolicy: the policy document is larger than 1 MiB (1048577 bytes), the policy "
                "in force is kept");
    }
  }
}

TEST(LogMgrPolicyTest, EqualityComparesEveryFieldAndTheFiltersInOrder) {
  using Quarvelon::Logs::kFilterProgrammatic;
  using Quarvelon::Logs::kFilterRegex;
  LogMgrPolicy base(u"/logs");
  // Two filters, so that order and count can be varied.
  base.filters = {{kFilterRegex, u"a"}, {kFilterProgrammatic, u"/b.so"}};
  struct Change {
    const char* what;
    std::function<void(LogMgrPolicy&)> apply;
    bool equal;
  };
  // Each row changes one thing; only the first two keep the policies equal.
  const Change changes[] = {
      {"nothing", [](LogMgrPolicy&) {}, true},
      {"a copy of the filters", [](LogMgrPolicy& p) { p.filters = std::vector<FilterSpec>(p.filters); }, true},
      {"log folder case", [](LogMgrPolicy& p) { p.logDirectory = u"/Logs"; }, false},
      {"error extension", [](LogMgrPolicy& p) { p.errorExtension = u"bad"; }, false},
      {"upload period", [](LogMgrPolicy& p) { p.uploadPeriod = 1; }, false},
      {"maximum file size", [](LogMgrPolicy& p) { p.maxFileSize = 1; }, false},
      {"process-and-filter threads", [](LogMgrPolicy& p) { p.processAndFilterThreads = 3; }, false},
      {"process-and-filter time-out", [](LogMgrPolicy& p) { p.processAndFilterTimeout = 1; }, false},
      {"compress threads", [](LogMgrPolicy& p) { p.compressThreads = 3; }, false},
      {"compress time-out", [](LogMgrPolicy& p) { p.compressTimeout = 1; }, false},
      {"filters reordered", [](LogMgrPolicy& p) { std::swap(p.filters[0], p.filters[1]); }, false},
      {"filter value case", [](LogMgrPolicy& p) { p.filters[0].value = u"A"; }, false},
      {"filter kind", [](LogMgrPolicy& p) { p.filters[0].kind = kFilterProgrammatic; }, false},
      {"one filter fewer", [](LogMgrPolicy& p) { p.filters.pop_back(); }, false},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.what);
    LogMgrPolicy other = base;
    change.apply(other);
    // Both directions are checked, so the comparison is symmetric.
    EXPECT_EQ(other == base, change.equal);
    EXPECT_EQ(base == other, change.equal);
  }
  // A null folder gives an empty logDirectory.
  EXPECT_EQ(LogMgrPolicy(nullptr).logDirectory, u"");
}


// Documents the parser cannot be trusted with are refused before it sees
// them: 60,000 nested elements fit in the size limit and would exhaust its
// stack; bytes that are not UTF-8 make it read past the end of the text.
TEST(PolicyDocumentTest, RefusesDocumentsTheParserCannotTake) {
  // Each "<a>" is 3 bytes, so 60000 of them stay under the 1 MiB limit and only the depth check
  // can refuse the document.
  std::string deep = "<logmgr uploadperiod=\"60\">";
  for (int i = 0; i < 60000; ++i) deep += "<a>";
  const struct {
    std::string document;
    const char* message;
  } cases[] = {
      {deep, "the document is nested deeper than 256 elements, the policy in force is kept"},
      {"<logmgr uploadperiod=\"60\"><\xB8\x92\x83 x=\"\x90\"/></logmgr>",
       "the document is not UTF-8 text, the policy in force is kept"},
  };
  for (const auto& c : cases) {
    std::vector<PolicyDocument::Message> messages;
    bool refused = false;
    const LogMgrPolicy read = PolicyDocument::Read(c.document, Current(), messages, &refused);
    // Both documents are refused, and the result again carries the default upload period.
    EXPECT_TRUE(refused);
    EXPECT_EQ(read.uploadPeriod, LogMgrPolicy::kDefaultUploadPeriodMs);
    ASSERT_EQ(messages.size(), 1u);
    // Each refusal gives exactly one message with the handler's prefix.
    EXPECT_EQ(Utf16ToUtf8(messages[0].text), std::string("LogMgr::OnApplyLogMgrPolicy: ") + c.message);
  }
}

}  // namespace
