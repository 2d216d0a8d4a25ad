// The processed-log writer: the document byte for byte, record lines and
// data lines, escaping, guids and digests, the head values, attaching and
// detaching, and write errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <initializer_list>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "logs/file_transformation.h"
#include "logs/kry_dynamic.h"
#include "logs/line_parser.h"
#include "logs/writer.h"
#include "platform/clock.h"
#include "platform/system_info.h"
#include "platform/u16_format.h"
#include "platform/utf.h"
#include "tests/frame/temp_folder.h"
#include "tests/support/test_env.h"
#include "tests/writer/fake_crypto.h"
#include "xpf/xpf_file.h"

namespace {

using Quarvelon::Logs::CKryDynamic;
using Quarvelon::Logs::LineParser;
using Quarvelon::Logs::OutputWriteError;
using Quarvelon::Logs::XmlWriter;
using Quarvelon::Xpf::EpsXpfFile;
using qvtest::FakeCrypto;
using qvtest::FakeGuid;
using qvtest::Sha256Hex;

using Fields = std::vector<std::pair<int, std::u16string>>;

// Sets each (id, value) pair in the order given; the writer sees nothing of a record but these
// fields.
LineParser Record(const Fields& fields) {
  LineParser record;
  for (const auto& [id, value] : fields) record.SetField(id, value);
  return record;
}

// The head written when SetHeader gives nothing: endpointid stays empty, endpoint falls back to
// the computer name, and timestamp comes from the clock of the TestEnv.
const std::u16string kDefaultHead =
    u"<logs version=\"1\" endpointid=\"\" endpoint=\"host.example\" timestamp=\"2024-01-01 00:00:00\">";

// A whole document: byte-order mark, CR LF, head, CR LF, body, "</logs>".
std::string Document(const std::u16string& body, const std::u16string& head = kDefaultHead) {
  // The whole text is encoded as UTF-16LE, so U+FEFF becomes the bytes FF FE. An empty body puts
  // "</logs>" straight after the head's CR LF.
  return qv::platform::Utf16ToLeBytes(u"\uFEFF\r\n" + head + u"\r\n" + body + u"</logs>");
}

// FakeCrypto hands out 16 bytes per record in order, so record 0's guid is FakeGuid(0). Callers
// end `attributes` with a space, which gives the writer's " >" before the close.
std::u16string LogLine(int record, const std::u16string& attributes) {
  return u"  <log guid=\"" + FakeGuid(record) + u"\" " + attributes + u">\r\n";
}

// The digest is over the raw value in UTF-16LE and the value attribute holds the escaped text; the
// two differ only where escaping changes something.
std::u16string DataLine(int record, int id, const std::u16string& raw, const std::u16string& value) {
  return qv::platform::FormatU16(u"    <data guid=\"%s\" id=\"%d\" hash=\"%s\" value=\"%s\" />\r\n",
                                 FakeGuid(record), id, Sha256Hex(raw), value);
}

const std::u16string kEndLog = u"  </log>\r\n";

// Each test gets its own temp folder, environment and FakeCrypto. crypto.next carries over between
// writes in one test, so a test that expects guids from record 0 resets it.
class WriterTest : public testing::Test {
 protected:

  // "w+" creates or truncates the file; a failed open is reported but does not stop the test.
  std::string Open(EpsXpfFile& file, const std::string& name = "x.pfl.tmp") {
    const std::string path = dir / name;
    EXPECT_EQ(file.Open(qvtest::Wide(path), "w+"), 0);
    return path;
  }

  // One whole document with `records`, as the stage writes it.
  std::string WriteDocument(const std::vector<LineParser>& records) {
    XmlWriter writer(&crypto, machine.env);
    EpsXpfFile file;
    const std::string path = Open(file);
    // Open attaches the writer and writes the byte-order mark and head before any record.
    EXPECT_EQ(writer.Open(file), 0);
    for (const LineParser& record : records) writer.WriteRecord(record);
    // Detach ends the document but hands back the same stream still open; closing the file
    // afterwards flushes it, so ReadFile sees every byte.
    EXPECT_EQ(writer.Detach(), file.GetStream());
    file.Close();
    return qvtest::ReadFile(path).value_or("");
  }

  qvtest::TempFolder dir;
  qvtest::TestEnv machine;  // computer "host.example", 2024-01-01 00:00:00
  FakeCrypto crypto;
};

TEST_F(WriterTest, DocumentWithoutRecordsIsHeadAndClosingTagWithEscapedHeadValues) {
  struct Case {
    const char* name;
    const char16_t* computerName;
    const char16_t* endpointId;
    const char16_t* endpointName;
    const char16_t* timestamp;
    std::u16string head;
  };
  // A null value means "not given" and takes the default. Each of &, <, >, " and ' becomes its
  // entity in head attributes, also when the text comes from the computer name.
  const Case cases[] = {
      {"defaults", u"host.example", nullptr, nullptr, nullptr, kDefaultHead},
      {"given values", u"host.example", u"EP-1", u"name", u"T",
       u"<logs version=\"1\" endpointid=\"EP-1\" endpoint=\"name\" timestamp=\"T\">"},
      {"markup in given values is escaped", u"host.example", u"a&b<c", u"\"q\" 'a' >", u"&",
       u"<logs version=\"1\" endpointid=\"a&amp;b&lt;c\" endpoint=\"&quot;q&quot; &apos;a&apos; &gt;\" "
       u"timestamp=\"&amp;\">"},
      {"markup in the computer name is escaped", u"R&D<1>", u"id", nullptr, nullptr,
       u"<logs version=\"1\" endpointid=\"id\" endpoint=\"R&amp;D&lt;1&gt;\" timestamp=\"2024-01-01 00:00:00\">"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The computer name is set before this case's writer is built and opened, so its head uses
    // this value.
    machine.computerName.Set(c.computerName);
    XmlWriter writer(&crypto, machine.env);
    writer.SetHeader(c.endpointId, c.endpointName, c.timestamp);
    EpsXpfFile file;
    const std::string path = Open(file);
    writer.Open(file);
    writer.Detach();
    file.Close();
    // Starts FF FE and ends with "</logs>" without a line break.
    EXPECT_EQ(qvtest::ReadFile(path), Document(u"", c.head));
  }
}

TEST_F(WriterTest, RecordLinesAndDataLines) {
  // 27 characters, the same length that gets cut in utc, to show that user is never cut.
  const std::u16string longUser(27, u'u');
  // Over 32 Ki characters, with entities; the high half of a pair is
  // character 32768, the last one of the writer's first piece.
  std::u16string longPaired = u"abcd";
  // Starts at 4 units and grows by 5 per loop: "<a\r" plus a surrogate pair. It reaches 70004
  // units after 14000 loops. Loop 6552 puts its high half at index 4 + 5*6552 + 3 = 32767, i.e.
  // character 32768. Each "<" and "\r" becomes "&lt;" and "&#xD;" in the escaped copy, while the
  // pair is copied as it is.
  std::u16string longPairedEscaped = u"abcd";
  while (longPaired.size() < 70000) {
    longPaired += u"<a\r";
    longPaired += char16_t(0xD83D);
    longPaired += char16_t(0xDE00);
    longPairedEscaped += u"&lt;a&#xD;";
    longPairedEscaped += char16_t(0xD83D);
    longPairedEscaped += char16_t(0xDE00);
  }
  struct Case {
    const char* name;
    Fields fields;
    std::u16string body;
  };
  // The cut applies to utc, local and transferred when their escaped text has exactly 27 units.
  // "2024-01-02 03:04:05.12&" escapes to 22 + 5 = 27 units; a cut at 23 would fall inside "&amp;",
  // so the whole entity goes and 22 remain. In "03:04:&5.123", 17 + 5 + 1 = 23 units keep "&amp;5"
  // whole.
  const Case cases[] = {
      {"code and a utc of 27 characters, cut to 23",
       {{1, u"7"}, {2, u"2024-01-02 03:04:05.1234567"}},
       LogLine(0, u"code=\"7\" utc=\"2024-01-02 03:04:05.123\" ") + kEndLog},
      {"utc of 26 characters is written whole",
       {{1, u"7"}, {2, u"2024-01-02 03:04:05.123456"}},
       LogLine(0, u"code=\"7\" utc=\"2024-01-02 03:04:05.123456\" ") + kEndLog},
      {"utc of 28 characters is written whole",
       {{1, u"7"}, {2, u"2024-01-02 03:04:05.1234567Z"}},
       LogLine(0, u"code=\"7\" utc=\"2024-01-02 03:04:05.1234567Z\" ") + kEndLog},
      {"local and transferred are cut too, other attributes never",
       {{1, u"1"}, {2, u"t"}, {3, u"2024-01-02 03:04:05.1234567"}, {4, u"2024-01-02 03:04:06.1234567"},
        {6, longUser}},
       LogLine(0, u"code=\"1\" utc=\"t\" local=\"2024-01-02 03:04:05.123\" "
                  u"transferred=\"2024-01-02 03:04:06.123\" user=\"" + longUser + u"\" ") + kEndLog},
      {"the cut never splits an entity",
       {{1, u"1"}, {2, u"2024-01-02 03:04:05.12&"}},
       LogLine(0, u"code=\"1\" utc=\"2024-01-02 03:04:05.12\" ") + kEndLog},
      {"an entity before the cut stays whole",
       {{1, u"1"}, {2, u"2024-01-02 03:04:&5.123"}},
       LogLine(0, u"code=\"1\" utc=\"2024-01-02 03:04:&amp;5\" ") + kEndLog},
      {"empty values give neither attribute nor data line",
       {{1, u"1"}, {2, u"t"}, {5, u""}, {17, u""}, {18, u"9"}},
       LogLine(0, u"code=\"1\" utc=\"t\" ") + DataLine(0, 18, u"9", u"9") + kEndLog},
      {"a value is escaped, its digest is over the raw text",
       {{1, u"1"}, {2, u"t"}, {17, u"a<b & \"c\""}},
       LogLine(0, u"code=\"1\" utc=\"t\" ") + DataLine(0, 17, u"a<b & \"c\"", u"a&lt;b &amp; &quot;c&quot;") +
           kEndLog},
      {"attributes in id order, then the other fields, nameless ids included",
       {{38, u"z"}, {26, u"CN=x"}, {0, u"0"}, {1, u"1"}, {25, u"D\\n"}, {2, u"t"}, {37, u"y>'"}},
       LogLine(0, u"code=\"1\" utc=\"t\" ntuser=\"D\\n\" aduser=\"CN=x\" ") + DataLine(0, 0, u"0", u"0") +
           DataLine(0, 37, u"y>'", u"y&gt;&apos;") + DataLine(0, 38, u"z", u"z") + kEndLog},
      {"tab, CR and LF become character references, in attributes and data values",
       {{1, u"1"}, {2, u"t"}, {6, u"a\tb"}, {13, u"a\tb\r\nc"}},
       LogLine(0, u"code=\"1\" utc=\"t\" user=\"a&#x9;b\" ") +
           DataLine(0, 13, u"a\tb\r\nc", u"a&#x9;b&#xD;&#xA;c") + kEndLog},
      {"characters XML cannot carry become U+FFFD, the digest stays that of the raw value",
       {{1, u"1"}, {2, u"t"},
        {13, std::u16string(u"a\x01\x08\x0B\x0C\x0E\x1F") + u'\0' + u"b"},
        {17, std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00) + char16_t(0xFFFE) +
                 char16_t(0xFFFF) + char16_t(0xDBFF)},
        {18, std::u16string(u"pair ") + char16_t(0xD83D) + char16_t(0xDE00) + u" kept"}},
       LogLine(0, u"code=\"1\" utc=\"t\" ") +
           DataLine(0, 13, std::u16string(u"a\x01\x08\x0B\x0C\x0E\x1F") + u'\0' + u"b",
                    u"a\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFDb") +
           DataLine(0, 17,
                    std::u16string(u"x") + char16_t(0xD800) + u"y" + char16_t(0xDC00) + char16_t(0xFFFE) +
                        char16_t(0xFFFF) + char16_t(0xDBFF),
                    u"x\uFFFDy\uFFFD\uFFFD\uFFFD\uFFFD") +
           DataLine(0, 18, std::u16string(u"pair ") + char16_t(0xD83D) + char16_t(0xDE00) + u" kept",
                    std::u16string(u"pair ") + char16_t(0xD83D) + char16_t(0xDE00) + u" kept") +
           kEndLog},
      {"a value longer than a write piece is escaped whole, a pair across the piece border kept",
       {{1, u"1"}, {2, u"t"}, {6, longPaired}, {17, longPaired}},
       LogLine(0, u"code=\"1\" utc=\"t\" user=\"" + longPairedEscaped + u"\" ") +
           DataLine(0, 17, longPaired, longPairedEscaped) + kEndLog},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the counter so this case's only record gets guid 000102...0F, matching LogLine(0).
    crypto.next = 0;
    EXPECT_EQ(WriteDocument({Record(c.fields)}), Document(c.body));
  }
}

// The second record draws the next 16 bytes (10 to 1F), so its record line and both of its data
// lines carry FakeGuid(1).
TEST_F(WriterTest, EveryRecordGetsItsOwnGuidAndItsDataLinesRepeatIt) {
  const std::string document = WriteDocument({Record({{1, u"1"}, {2, u"t"}, {0, u"1"}}),
                                              Record({{1, u"2"}, {2, u"u"}, {17, u"m"}, {18, u"5"}})});
  EXPECT_EQ(document, Document(LogLine(0, u"code=\"1\" utc=\"t\" ") + DataLine(0, 0, u"1", u"1") + kEndLog +
                               LogLine(1, u"code=\"2\" utc=\"u\" ") + DataLine(1, 17, u"m", u"m") +
                               DataLine(1, 18, u"5", u"5") + kEndLog));
  // The digest is SHA-256 over UTF-16LE: "1" is the two bytes 31 00.
  EXPECT_EQ(Sha256Hex(u"1"), u"E79E418E48623569D75E2A7B09AE88ED9B77B126A445B9FF9DC6989A08EFA079");
}

// A document of many varied records (attributes, cut times, entities,
// non-ASCII text, values longer than a stream buffer, empty fields) pinned by
// its SHA-256: processed logs already written and their readers rely on
// every byte, so a faster writer must still give this very document.
TEST_F(WriterTest, ManyRecordsGiveAPinnedDocument) {
  std::vector<LineParser> records;
  const std::u16string pieces[] = {u"a<b", u"R&D \"q\" 'x'", u"\u00E9t\u00E9", u"\u4E2D\u6587", u"\U0001F600",
                                   u"C:\\Windows\\System32\\svchost.exe", u"", u"0"};
  // Records vary with i: code is the digit i%10. Every third record has a local value whose cut
  // would split an entity. user cycles through eight pieces that include markup, non-ASCII text, a
  // surrogate pair and the empty string.
  for (int i = 0; i < 300; ++i) {
    Fields fields = {{1, std::u16string(1, static_cast<char16_t>(u'0' + i % 10))},
                     {2, u"2024-01-02 03:04:05.1234567"},
                     {3, i % 3 == 0 ? u"2024-01-02 03:04:05.12&" : u"2024-01-02 03:04:05"},
                     {6, pieces[i % 8]},
                     {25, u"DOMAIN\\user"}};
    // Adds i%12 extra fields, from 0 to 11, with ids from 7 up; the empty piece gives no data
    // line.
    for (int id = 7; id < 7 + i % 12; ++id) fields.emplace_back(id, pieces[(i + id) % 8]);
    // Records 7, 57, 107, 157, 207 and 257 get a field 40 of 5000 + i identical letters, longer
    // than a stream buffer.
    if (i % 50 == 7) fields.emplace_back(40, std::u16string(5000 + i, static_cast<char16_t>(u'a' + i % 26)));
    records.push_back(Record(fields));
  }
  const std::string document = WriteDocument(records);
  EXPECT_EQ(document.size(), 600490u);
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(document.data()), document.size(), digest);
  EXPECT_EQ(CKryDynamic::ToHex(digest, 32, false, false),
            u"789FB122EBD45F0AB1374C717BE5D491C68BF14CD17AE19EAF6709F4D72AD167");
}

// With failing set, FakeCrypto leaves the buffers the writer zeroed, so the guid prints as 32
// zeros and the hash as 64 zeros. The record is still written in full.
TEST_F(WriterTest, FailingProviderGivesZeroDigitsAndTheDocumentIsStillWritten) {
  crypto.failing = true;
  const std::u16string zeroGuid(32, u'0');
  const std::u16string zeroHash(64, u'0');
  EXPECT_EQ(WriteDocument({Record({{1, u"1"}, {2, u"t"}, {17, u"m"}})}),
            Document(u"  <log guid=\"" + zeroGuid + u"\" code=\"1\" utc=\"t\" >\r\n    <data guid=\"" + zeroGuid +
                     u"\" id=\"17\" hash=\"" + zeroHash + u"\" value=\"m\" />\r\n" + kEndLog));
}

// The default provider is the agent's crypto library: zeros when it cannot be
// loaded, real random guids and SHA-256 digests when it can. Guids come from
// blocks of provider bytes: hundreds of records (several blocks) still get
// distinct guids, and once the provider is gone no guid comes from a block
// drawn before.
TEST_F(WriterTest, DefaultProviderIsTheAgentCryptoLibrary) {
  const LineParser record = Record({{1, u"1"}, {2, u"t"}, {17, u"a<b"}});
  std::unique_ptr<Quarvelon::Logs::KryBinding> binding;
  std::unique_ptr<Quarvelon::Logs::RecordCrypto> provider;
  // Writes `records` copies of one record into "real.pfl", truncated on each call, and returns the
  // document decoded from UTF-16LE.
  auto write = [&](int records) {
    XmlWriter writer(provider.get(), machine.env);
    EpsXpfFile file;
    const std::string path = Open(file, "real.pfl");
    writer.Open(file);
    for (int i = 0; i < records; ++i) writer.WriteRecord(record);
    writer.Detach();
    file.Close();
    return qv::platform::Utf16FromLeBytes(qvtest::ReadFile(path).value_or(""));
  };
  // Collects the text between each occurrence of `key` and the next quote. "hash=\"" occurs only
  // in data lines, and each record here has exactly one.
  auto find = [](const std::u16string& text, const char16_t* key) {
    std::vector<std::u16string> found;
    for (std::size_t at = text.find(key); at != std::u16string::npos; at = text.find(key, at + 1)) {
      const std::size_t begin = at + std::u16string_view(key).size();
      found.push_back(text.substr(begin, text.find(u'"', begin) - begin));
    }
    return found;
  };
  const std::u16string zeroGuid(32, u'0');
  // The provider crypto over a binding that tries `path` only.
  auto useProvider = [&](const char* path) {
    // The old provider is released before the binding it was made from is replaced.
    provider.reset();
    binding = std::make_unique<Quarvelon::Logs::KryBinding>(std::vector<std::string>{path},
                                                            qv::platform::SystemClock(), machine.registry);
    provider = Quarvelon::Logs::NewProviderCrypto(*binding);
  };

  // The library at this path cannot be loaded, so both guids and both hashes come out as zeros.
  useProvider("/nonexistent/libKRY64.so");
  std::u16string text = write(2);
  EXPECT_EQ(find(text, u"<log guid=\""), (std::vector<std::u16string>{zeroGuid, zeroGuid}));
  EXPECT_EQ(find(text, u"hash=\""), (std::vector<std::u16string>(2, std::u16string(64, u'0'))));

  useProvider(QV_BIN_DIR "/libKRY64.so");
  text = write(600);
  const std::vector<std::u16string> guids = find(text, u"<log guid=\"");
  ASSERT_EQ(guids.size(), 600u);
  // All 600 guids must be distinct and none zero, across every block drawn from the provider.
  EXPECT_EQ(std::set<std::u16string>(guids.begin(), guids.end()).size(), 600u);
  EXPECT_EQ(std::count(guids.begin(), guids.end(), zeroGuid), 0);
  const std::vector<std::u16string> hashes = find(text, u"hash=\"");
  ASSERT_EQ(hashes.size(), 600u);
  // The real library must give the same SHA-256 as OpenSSL over the raw "a<b", not over its
  // escaped form.
  EXPECT_EQ(hashes.front(), Sha256Hex(u"a<b"));
  EXPECT_EQ(hashes.back(), Sha256Hex(u"a<b"));

  // A block is left half used; the provider goes away.
  useProvider("/nonexistent/libKRY64.so");
  // Both guids are zeros, so nothing left in the half-used block from the previous provider
  // reaches this writer.
  EXPECT_EQ(find(write(2), u"<log guid=\""), (std::vector<std::u16string>{zeroGuid, zeroGuid}));
}

TEST_F(WriterTest, OpenDetachCloseAndDestroy) {
  const std::string closed = Document(u"");
  {
    SCOPED_TRACE("Open while attached ends and closes the previous document");
    XmlWriter writer(&crypto, machine.env);
    EpsXpfFile first;
    EpsXpfFile second;
    const std::string firstPath = Open(first, "1.pfl");
    const std::string secondPath = Open(second, "2.pfl");
    writer.Open(first);
    // Opening a second file while attached writes "</logs>" to the first and closes it.
    writer.Open(second);
    EXPECT_FALSE(first.IsOpen());
    EXPECT_EQ(qvtest::ReadFile(firstPath), closed);
    writer.Detach();
    second.Close();
    EXPECT_EQ(qvtest::ReadFile(secondPath), closed);
  }
  {
    SCOPED_TRACE("Detach ends the document and leaves the file to its owner");
    XmlWriter writer(&crypto, machine.env);
    EpsXpfFile file;
    const std::string path = Open(file);
    writer.Open(file);
    std::FILE* stream = file.GetStream();
    EXPECT_EQ(writer.Detach(), stream);
    EXPECT_FALSE(writer.IsAttached());
    // A second Detach has nothing to hand back and returns nullptr.
    EXPECT_EQ(writer.Detach(), nullptr);
    ASSERT_TRUE(file.IsOpen());
    file.Close();
    EXPECT_EQ(qvtest::ReadFile(path), closed);
  }
  {
    SCOPED_TRACE("Close ends the document and closes the file");
    XmlWriter writer(&crypto, machine.env);
    EpsXpfFile file;
    const std::string path = Open(file);
    writer.Open(file);
    writer.Close();
    EXPECT_FALSE(file.IsOpen());
    EXPECT_EQ(qvtest::ReadFile(path), closed);
  }
  {
    SCOPED_TRACE("destroying an attached writer closes the file unfinished");
    EpsXpfFile file;
    const std::string path = Open(file);
    {
      XmlWriter writer(&crypto, machine.env);
      writer.Open(file);
    }
    EXPECT_FALSE(file.IsOpen());
    // Without Detach or Close, the file ends right after the head's CR LF, with no "</logs>".
    EXPECT_EQ(qvtest::ReadFile(path), qv::platform::Utf16ToLeBytes(u"\uFEFF\r\n" + kDefaultHead + u"\r\n"));
  }
  {
    SCOPED_TRACE("a file that is not open attaches nothing");
    XmlWriter writer(&crypto, machine.env);
    EpsXpfFile file;
    // The file was never opened, so Open returns EINVAL and the writer stays detached.
    EXPECT_EQ(writer.Open(file), EINVAL);
    EXPECT_FALSE(writer.IsAttached());
  }
}

// Without an endpoint identifier every document is stamped when it is opened;
// with one, the values of SetHeader stay for every document.
TEST_F(WriterTest, HeadValuesPerDocument) {
  struct Case {
    const char16_t* endpointId;
    const char16_t* secondTimestamp;
  };
  // With no endpoint id, the second document is stamped at the clock time of its own Open, one
  // hour later. With "EP", the first timestamp stays.
  const Case cases[] = {{nullptr, u"2024-01-01 01:00:00"}, {u"EP", u"2024-01-01 00:00:00"}};
  for (const Case& c : cases) {
    // A fresh environment per case restarts the clock at 00:00:00, so the hour advanced in one
    // case does not leak into the next.
    qvtest::TestEnv fresh;
    XmlWriter writer(&crypto, fresh.env);
    writer.SetHeader(c.endpointId, nullptr, nullptr);
    EpsXpfFile file;
    Open(file, "1.pfl");
    writer.Open(file);
    writer.Detach();
    EXPECT_EQ(writer.GetTimestamp(), u"2024-01-01 00:00:00");
    fresh.clock.AdvanceMs(3600 * 1000);
    Open(file, "2.pfl");
    writer.Open(file);
    writer.Detach();
    EXPECT_EQ(writer.GetTimestamp(), c.secondTimestamp);
    // No endpoint name was given in either case, so the name falls back to the computer name.
    EXPECT_EQ(writer.GetEndpointName(), u"host.example");
  }
}

TEST_F(WriterTest, RefusedWritesThrowWithTheirErrno) {
  XmlWriter writer(&crypto, machine.env);
  EpsXpfFile full;
  // Every write to /dev/full fails with ENOSPC, so the head already cannot be written.
  ASSERT_EQ(full.Open(u"/dev/full", "w"), 0);
  try {
    writer.Open(full);
    ADD_FAILURE() << "the head reached a full device";
  } catch (const OutputWriteError& e) {
    // The exception carries the errno of the refused write in its error code.
    EXPECT_EQ(e.code().value(), ENOSPC);
  }
  EXPECT_THROW(writer.WriteRecord(Record({{1, u"1"}, {2, u"t"}})), OutputWriteError);
  // Ending the document fails the same way, and still lets go of the stream.
  EXPECT_THROW(writer.Detach(), OutputWriteError);
  EXPECT_FALSE(writer.IsAttached());
  // The writer lets go of the stream even when ending the document throws, but it never closes the
  // file it was given.
  EXPECT_TRUE(full.IsOpen());
}

TEST_F(WriterTest, WriteFormatsWholeLines) {
  XmlWriter writer(&crypto, machine.env);
  // With nothing attached, Write returns EINVAL and formats nothing.
  EXPECT_EQ(writer.Write(u"%s", u"detached"), EINVAL);
  EpsXpfFile file;
  const std::string path = Open(file);
  writer.WriterBase::Open(file);  // no head: the base writes only what it is given
  const std::u16string longText(100000, u'\u00E9');
  EXPECT_EQ(writer.Write(u""), 0);
  // Writes 100000 copies of U+00E9 in one formatted call; an empty format writes nothing and still
  // returns 0.
  EXPECT_EQ(writer.Write(u"<%s|%d>", longText, -5), 0);
  // A %d given text throws FormatError, and none of that line reaches the file, as the expected
  // bytes show.
  EXPECT_THROW(writer.Write(u"%d", u"text for a number"), qv::platform::FormatError);
  // WriteAnsi writes UTF-8, so é becomes C3 A9, while Write writes UTF-16LE; the file ends with
  // bytes in both encodings.
  EXPECT_EQ(writer.WriteAnsi(u"[%s]", u"\u00E9"), 0);
  writer.WriterBase::Detach();
  file.Close();
  EXPECT_EQ(qvtest::ReadFile(path), qv::platform::Utf16ToLeBytes(u"<" + longText + u"|-5>") + "[\xC3\xA9]");
}

}  // namespace
