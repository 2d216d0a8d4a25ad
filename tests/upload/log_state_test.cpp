/*
 * Tests LogStateDocument, which loads the known status fields from an XML file, rewrites that file
 * with a fresh message stamp, and publishes the status body as an event on a queue. Each fixture
 * test builds a document over a temporary LogState.xml and a fake clock held at kNow, so stamps
 * are predictable, and FakeQueue records every post. The tests call SetPath first, then read
 * fields or call SetStatusField, which re-reads the file, merges in the held field, writes the
 * file and publishes. Injected file-system faults show that held values survive a failed read or
 * write.
 */
#include "logmgr/log_state.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_queue.h"
#include "tests/support/fault_file_system.h"
#include "xpf/machine_env.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using qvtest::FakeQueue;
using uploadtest::ReadFile;
using uploadtest::TempFolder;
using uploadtest::W;
using uploadtest::WriteFile;
using Fields = std::map<std::u16string, std::u16string>;

constexpr uint64_t kNow = 133485408000000000ULL;  // 2024-01-01T00:00:00Z
const std::string kDecl = "<?xml version=\"1.0\" encoding=\"utf-8\"?>";
// The stamp a rewrite carries while the fake clock stays at kNow; tests that advance the clock
// spell out their own stamp.
const std::string kStamp = "<status messageStamp=\"2024-01-01T00:00:00.000Z\">";

class LogStateTest : public ::testing::Test {
 protected:
  // folder_ / name yields a std::string here, which WriteFile and ReadFile take directly.
  std::string Path() const { return folder_ / "LogState.xml"; }

  TempFolder folder_;
  qv::platform::FakeClock clock_{kNow};
  // Declared after clock_, so clock_ is constructed before env_ takes it; the stamps written and
  // published then follow clock_.AdvanceMs.
  const qv::platform::Env env_ = qv::MachineEnv().WithClock(clock_);
  // Records each post with its event and timeout, and can be set to refuse posts.
  FakeQueue queue_;
};

// Fields are zero-padded, with milliseconds to three digits: 12 ms prints as ".012". The second
// case shows that a five-digit year is printed in full rather than cut to four.
TEST(StatusTime, FormatsUtcFieldsWithMilliseconds) {
  qv::platform::SystemTime t;
  t.year = 2024, t.month = 3, t.day = 5, t.hour = 7, t.minute = 8, t.second = 9, t.milliseconds = 12;
  EXPECT_EQ(FormatStatusTime(t), u"2024-03-05T07:08:09.012Z");
  t.year = 30827, t.month = 12, t.day = 31, t.hour = 23, t.minute = 59, t.second = 59, t.milliseconds = 999;
  EXPECT_EQ(FormatStatusTime(t), u"30827-12-31T23:59:59.999Z");
}

TEST_F(LogStateTest, LoadsTheKnownFieldsOfTheFile) {
  struct Case {
    const char* what;
    std::optional<std::string> file;  // nullopt: no file
    uint32_t result;
    Fields fields;
  };
  // A missing file gives its own result, distinct from kFail. A top element other than status, or
  // status in another case, reads as kOk but yields no fields. Nesting deeper than the parser's
  // stack fails the load instead of crashing.
  const Case cases[] = {
      {"no file", std::nullopt, 0x80070002u, {}},
      {"empty file", "", LogStateDocument::kFail, {}},
      {"malformed", "<status><gwservice>x</status>", LogStateDocument::kFail, {}},
      {"other top element", "<state><gwservice>x</gwservice></state>", LogStateDocument::kOk, {}},
      {"all five, unknown ones dropped, first of a name taken",
       kDecl + "<status messageStamp=\"x\"><zz>1</zz><lastpolicyrefresh>p</lastpolicyrefresh>"
               "<gwservice>s</gwservice><gwservice>t</gwservice><autoharden>a</autoharden>"
               "<gwpolicies>g</gwpolicies><lastlogupload>l</lastlogupload></status>",
       LogStateDocument::kOk,
       {{u"autoharden", u"a"}, {u"gwpolicies", u"g"}, {u"gwservice", u"s"}, {u"lastlogupload", u"l"},
        {u"lastpolicyrefresh", u"p"}}},
      {"byte-order mark, references, UTF-8, empty element",
       "\xEF\xBB\xBF<status><gwservice>a&amp;b&lt;&#x263A;\xC3\xA9</gwservice><autoharden/></status>",
       LogStateDocument::kOk,
       {{u"autoharden", u""}, {u"gwservice", u"a&b<\u263A\u00E9"}}},
      {"names are exact", "<Status><gwservice>x</gwservice></Status>", LogStateDocument::kOk, {}},
      {"nested too deeply for the parser's stack",
       "<status><gwservice>x</gwservice>" + [] {
         std::string deep;
         for (int i = 0; i < 60000; ++i) deep += "<a>";
         return deep;
       }(),
       LogStateDocument::kFail, {}},
  };
  for (const Case& c : cases) {
    // Removing the file first keeps one case's file from leaking into the next, which the "no
    // file" case needs.
    std::filesystem::remove(Path());
    if (c.file) WriteFile(Path(), *c.file);
    LogStateDocument doc(env_);
    doc.SetPath(W(Path()));
    // Fields() is compared before any explicit LoadLogStateFile call, so the fields must already
    // be there right after SetPath.
    EXPECT_EQ(doc.Fields(), c.fields) << c.what;
    EXPECT_EQ(doc.LoadLogStateFile(), c.result) << c.what;
  }
  // A document whose path was never set can neither load nor write.
  LogStateDocument unset(env_);
  EXPECT_EQ(unset.LoadLogStateFile(), LogStateDocument::kFail);
  EXPECT_FALSE(unset.WriteLogStateFile());
}

TEST_F(LogStateTest, WithoutAFileTheDocumentHasOnlyItsStamp) {
  LogStateDocument doc(env_);
  doc.SetPath(W(Path()));
  // With no file, the body holds only the messageStamp from the clock, and the posted text carries
  // no XML declaration.
  doc.SendLogState(queue_.Function());
  ASSERT_EQ(queue_.Posts().size(), 1u);
  const EventData event = queue_.Posts()[0].event;
  EXPECT_EQ(event.category, u"Application");
  EXPECT_EQ(event.name, u"GWLogStateUpdate");
  EXPECT_EQ(event.dataText, W(kStamp + "</status>"));
  EXPECT_EQ(queue_.Posts()[0].timeoutMs, 0u);
  EXPECT_FALSE(ReadFile(Path()));  // publishing never writes the file

  // An empty QueueEventFunction and a null module pointer both post nothing, and neither throws.
  doc.SendLogState(QueueEventFunction());  // no queue: nothing happens
  doc.SendLogState(static_cast<EPSModuleInterface*>(nullptr));
  EXPECT_EQ(queue_.Posts().size(), 1u);
}

TEST_F(LogStateTest, SettingAFieldRewritesTheFileAndPublishes) {
  LogStateDocument doc(env_);
  doc.SetPath(W(Path()));
  // The event name set here is used for the posts that follow.
  doc.SetUpdateEventName(u"Renamed");
  // The stamp is taken when the field is set, so 1234 ms later its seconds read 01.234.
  clock_.AdvanceMs(1234);
  doc.SetStatusField(u"lastlogupload", u"2024-03-05T07:08:09.012Z", queue_.Function());
  const std::string body =
      "<status messageStamp=\"2024-01-01T00:00:01.234Z\"><lastlogupload>2024-03-05T07:08:09.012Z"
      "</lastlogupload></status>";
  // The file starts with the XML declaration, while the posted dataText is the same body without
  // it.
  EXPECT_EQ(ReadFile(Path()), kDecl + body);
  ASSERT_EQ(queue_.Posts().size(), 1u);
  EXPECT_EQ(queue_.Posts()[0].event.name, u"Renamed");
  EXPECT_EQ(queue_.Posts()[0].event.dataText, W(body));

  // A refused post changes nothing of the stored state.
  queue_.RefusePosts(-1);
  // The refused post does not roll back the held value.
  doc.SetStatusField(u"lastlogupload", u"later", queue_.Function());
  EXPECT_EQ(doc.GetStatusField(u"lastlogupload"), u"later");
}

// Elements come out sorted by name, the unknown "other" is dropped, and setting the same field
// twice leaves one element holding the later value.
TEST_F(LogStateTest, RewritesInNameOrderWithOneElementPerField) {
  WriteFile(Path(), "<status><lastpolicyrefresh>r</lastpolicyrefresh><other>o</other>"
                    "<autoharden>h</autoharden></status>");
  LogStateDocument doc(env_);
  doc.SetPath(W(Path()));
  doc.SetStatusField(u"lastlogupload", u"1", queue_.Function());
  doc.SetStatusField(u"lastlogupload", u"2", queue_.Function());
  EXPECT_EQ(ReadFile(Path()), kDecl + kStamp +
                                  "<autoharden>h</autoharden><lastlogupload>2</lastlogupload>"
                                  "<lastpolicyrefresh>r</lastpolicyrefresh></status>");
}

TEST_F(LogStateTest, ValuesWithMarkupAreEscapedAndReadBackUnchanged) {
  WriteFile(Path(), "<status><gwpolicies>a&amp;b&lt;/gwpolicies&gt;&quot;&apos;</gwpolicies></status>");
  LogStateDocument doc(env_);
  doc.SetPath(W(Path()));
  // Entity references are decoded on read, so the held value contains a literal closing tag and
  // quotes.
  ASSERT_EQ(doc.GetStatusField(u"gwpolicies"), u"a&b</gwpolicies>\"'");
  doc.SetStatusField(u"lastlogupload", u"t", queue_.Function());
  // On write, &, <, >, " and ' are all escaped as references, so the value cannot end its element
  // early.
  EXPECT_EQ(ReadFile(Path()), kDecl + kStamp +
                                  "<gwpolicies>a&amp;b&lt;/gwpolicies&gt;&quot;&apos;</gwpolicies>"
                                  "<lastlogupload>t</lastlogupload></status>");
  LogStateDocument again(env_);
  again.SetPath(W(Path()));
  // Reading the rewritten file yields the same fields as those held.
  EXPECT_EQ(again.Fields(), doc.Fields());
}

// A field of another component may hold characters XML cannot carry (an
// empty character reference reads as U+0000): they are written as U+FFFD,
// CR as a reference, so the rewritten document still reads.
TEST_F(LogStateTest, CharactersXmlCannotCarryAreReplacedWhenRewritten) {
  // The input holds an empty character reference, a raw 0x01 byte, a CR reference and a tab.
  WriteFile(Path(), "<status><gwservice>a&#;b\x01" "c&#xD;d\te</gwservice></status>");
  LogStateDocument doc(env_);
  doc.SetPath(W(Path()));
  doc.SetStatusField(u"lastlogupload", u"t", queue_.Function());
  // The CR stays a reference so a reader does not normalise it away, and the tab is written
  // literally.
  EXPECT_EQ(ReadFile(Path()), kDecl + kStamp +
                                  "<gwservice>a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c&#xD;d\te</gwservice>"
                                  "<lastlogupload>t</lastlogupload></status>");
  LogStateDocument again(env_);
  again.SetPath(W(Path()));
  EXPECT_EQ(again.GetStatusField(u"gwservice"), u"a\uFFFDb\uFFFDc\rd\te");
}

TEST_F(LogStateTest, AFailedWriteKeepsTheOldFileAndTheNewValue) {
  WriteFile(Path(), "<status><gwservice>s</gwservice></status>");
  qvtest::FaultInjectingFileSystem failing(qv::platform::PosixFileSystem());
  // Syncs fail with EIO, so the atomic write cannot complete and the original file is left in
  // place.
  failing.FailFrom(qvtest::FsOp::kSync, 1, EIO);
  const qv::platform::Env env = env_.WithFileSystem(failing);
  LogStateDocument doc(env);
  doc.SetPath(W(Path()));
  EXPECT_FALSE(doc.WriteLogStateFile());
  doc.SetStatusField(u"lastlogupload", u"t", queue_.Function());
  // The file is byte-for-byte as before, with no declaration added.
  EXPECT_EQ(ReadFile(Path()), "<status><gwservice>s</gwservice></status>");
  EXPECT_EQ(doc.GetStatusField(u"lastlogupload"), u"t");
  // The post does not depend on the write succeeding.
  EXPECT_EQ(queue_.Posts().size(), 1u);  // still published
}

TEST_F(LogStateTest, FieldsOfOtherComponentsWrittenMeanwhileAreKept) {
  WriteFile(Path(), kDecl + "<status messageStamp=\"x\"><gwservice>old</gwservice><autoharden>1</autoharden>"
                            "<lastlogupload>l0</lastlogupload></status>");
  // The document's fields are loaded here, from the first version of the file.
  LogStateDocument state(env_);
  state.SetPath(W(Path()));
  // Another component rewrites the document while the module runs.
  WriteFile(Path(), kDecl + "<status messageStamp=\"y\"><gwservice>new</gwservice><gwpolicies>g</gwpolicies>"
                            "<lastpolicyrefresh>r</lastpolicyrefresh><lastlogupload>l0</lastlogupload>"
                            "<extra>dropped</extra></status>");
  // SetStatusField re-reads the file, so the other components' fields come from the current file
  // while lastlogupload keeps the value set here. Autoharden is gone because the current file
  // lacks it, and extra is dropped as unknown.
  state.SetStatusField(u"lastlogupload", u"l1", queue_.Function());
  // Theirs as the file has them now (autoharden was removed), ours as set.
  EXPECT_EQ(ReadFile(Path()), kDecl + kStamp +
                                  "<gwpolicies>g</gwpolicies><gwservice>new</gwservice>"
                                  "<lastlogupload>l1</lastlogupload><lastpolicyrefresh>r</lastpolicyrefresh></status>");
  // A file that cannot be read changes nothing that is held.
  WriteFile(Path(), "<status><broken");
  // The re-read fails, so the fields from the last good read are kept and the new value is still
  // applied.
  state.SetStatusField(u"lastlogupload", u"l2", queue_.Function());
  EXPECT_EQ(state.GetStatusField(u"gwservice"), u"new");
  EXPECT_EQ(state.GetStatusField(u"lastlogupload"), u"l2");
}

}  // namespace
