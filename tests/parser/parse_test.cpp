// The parse loop over a whole text, and reading a file into it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "logs/parser.h"
#include "tests/parser/test_sink.h"

namespace Quarvelon::Logs {
namespace {

using parser_test::RecordingSink;
using Calls = std::vector<std::string>;

TEST(ParseTest, DeliversDeclarationLinesAndInvalidLinesInOrder) {
  struct Case {
    const char* name;
    std::u16string text;
    bool skipInvalid;  // the sink's answer to OnInvalidLine
    bool result;
    Calls calls;
  } cases[] = {
      {"empty text", u"", true, false, {}},
      {"only a byte-order mark", u"\uFEFF", true, true, {}},
      {"columns follow the declaration", u"\uFEFF2:utc|1:code|5:machine\r\nt|c|m", false, true,
       {"D 2,1,5", "L 1=c 2=t 5=m"}},
      {"blank lines and mixed breaks are invisible", u"1|2\r\n\r\n\n\ra|b\n\n\rc|d\r\n", false, true,
       {"D 1,2", "L 1=a 2=b", "L 1=c 2=d"}},
      {"comments skipped, escaped mark is data", u"1|2\n#anything|x\n~#x|y", false, true,
       {"D 1,2", "L 1=#x 2=y"}},
      {"escaped breaks stay in the value", u"1|2\na~\r~\nb|c", false, true,
       {"D 1,2", "L 1=a\\x000D\\x000Ab 2=c"}},
      {"invalid line skipped", u"1|2\na|b\nbad\nc|d", true, true,
       {"D 1,2", "L 1=a 2=b", "I@8 bad", "L 1=c 2=d"}},
      {"invalid line stops", u"1|2\na|b\nbad\nc|d", false, false, {"D 1,2", "L 1=a 2=b", "I@8 bad"}},
      {"invalid line reported as written", u"1|2\r\nx~|y\r\n", true, true, {"D 1,2", "I@5 x~|y"}},
      {"position counts the byte-order mark", u"\uFEFF1|2\r\nbad", true, true, {"D 1,2", "I@6 bad"}},
      {"invalid declaration fails despite true", u"1|5\na|b", true, false, {"I@0 1|5"}},
      {"invalid declaration after mark", u"\uFEFF1|1|2", true, false, {"I@1 1|1|2"}},
      {"empty first line is an invalid declaration", u"\r\n1|2\na|b", true, false, {"I@0 "}},
      {"declaration only", u"1|2\r\n", false, true, {"D 1,2"}},
      {"text after NUL is never seen", std::u16string(u"1|2\na|b\0\nbad", 12), false,
       true, {"D 1,2", "L 1=a 2=b"}},
      {"NUL first is an empty text", std::u16string(u"\0" "1|2", 4), true, false, {}},
  };
  for (const auto& c : cases) {
    RecordingSink sink(c.skipInvalid);
    // The strings are passed as views that keep their length, so the cases with an embedded NUL
    // really hand the parser the characters after it.
    EXPECT_EQ(Parser::Parse(sink, std::u16string_view(c.text)), c.result) << c.name;
    EXPECT_EQ(sink.calls, c.calls) << c.name;
  }
}

// Guards against a record reused from line to line: a change the sink makes to one line's record
// must not show up in the next line's record.
TEST(ParseTest, RecordPassedToOnLineIsFreshForEveryLine) {
  struct KeepingSink : ParserSink {
    void OnDeclaration(const DeclarationParser&) override {}
    // The record comes as a non-const reference, so a sink may edit it in place.
    void OnLine(LineParser& record) override {
      // The copy is taken before the edit, so it holds the record exactly as parsed.
      kept.push_back(record);
      record.SetField(25, u"changed by the sink");
    }
    bool OnInvalidLine(const std::u16string&, size_t) override { return false; }
    std::vector<LineParser> kept;
  } sink;
  ASSERT_TRUE(Parser::Parse(sink, std::u16string_view(u"1|2|25\na|b\nc|d")));
  ASSERT_EQ(sink.kept.size(), 2u);
  // Field 25 is declared, but "c|d" has no third value, so a value here could only be left over
  // from the sink's edit of the first record.
  EXPECT_EQ(sink.kept[1].GetField(25), nullptr);
  EXPECT_EQ(std::u16string(sink.kept[1].GetField(1)), u"c");
}

// A file of given bytes, delivered in chunks, with injectable failures.
class FakeInput : public ParserInput {
 public:
  // bytes_ is declared before reportedSize_, so it is already filled when its size is taken here.
  explicit FakeInput(std::string bytes) : bytes_(std::move(bytes)), reportedSize_(bytes_.size()) {}

  // On an injected error the size is left unwritten.
  int GetSize(uint64_t& size) override {
    if (sizeError) return sizeError;
    size = reportedSize_;
    return 0;
  }
  // The position is reset even when an error is reported.
  int SeekToStart() override {
    pos_ = 0;
    return seekError;
  }
  // Each read hands out at most `chunk` bytes and none at the end of the data; maxAsked keeps the
  // largest request, so the test can check it against the reported size.
  int Read(void* buffer, size_t size, size_t& count) override {
    ++reads;
    maxAsked = std::max(maxAsked, size);
    // Fails only once the position has reached readErrorAfter, so the reads before it succeed.
    if (readError && pos_ >= readErrorAfter) return readError;
    count = std::min({size, chunk, bytes_.size() - pos_});
    std::memcpy(buffer, bytes_.data() + pos_, count);
    pos_ += count;
    return 0;
  }

  // Lets the reported size disagree with the real bytes, to imitate a file that shrank or grew
  // after it was sized.
  void ReportSize(uint64_t size) { reportedSize_ = size; }
  uint64_t reportedSize() const { return reportedSize_; }

  int sizeError = 0;
  int seekError = 0;
  int readError = 0;
  size_t readErrorAfter = 0;
  size_t chunk = 3;  // odd, so characters arrive split across reads
  int reads = 0;
  size_t maxAsked = 0;

 private:
  std::string bytes_;
  uint64_t reportedSize_;
  size_t pos_ = 0;
};

std::string Utf16LeBytes(std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

// The test log is 9 code units, so 18 bytes, which with chunks of 3 takes six reads. An odd
// trailing byte is read as the low byte of a last unit ("bc"). A reported size of 20 takes in only
// one more unit, the '|', so "a|b|" yields the same record and the rest is never read.
TEST(ParseTest, ReadsFilesWholeAndFailsOnIoTrouble) {
  const std::string log = Utf16LeBytes(u"\uFEFF1|2\r\na|b");
  struct Case {
    const char* name;
    std::string bytes;
    void (*setup)(FakeInput&);
    bool result;
    Calls calls;
  } cases[] = {
      {"chunked reads", log, [](FakeInput&) {}, true, {"D 1,2", "L 1=a 2=b"}},
      {"odd last byte is a low byte", log + "c", [](FakeInput&) {}, true, {"D 1,2", "L 1=a 2=bc"}},
      {"empty file", "", [](FakeInput&) {}, false, {}},
      {"size fails", log, [](FakeInput& f) { f.sizeError = 5; }, false, {}},
      {"seek fails", log, [](FakeInput& f) { f.seekError = 5; }, false, {}},
      {"read fails midway", log, [](FakeInput& f) { f.readError = 5;
         // Two reads of 3 bytes reach position 6, so the third read fails.
         f.readErrorAfter = 6; }, false, {}},
      {"file shorter than its size", log, [](FakeInput& f) { f.ReportSize(100); }, false, {}},
      {"file grew after sizing", log + Utf16LeBytes(u"|more\nc|d"), [](FakeInput& f) { f.ReportSize(20); },
       true, {"D 1,2", "L 1=a 2=b"}},
  };
  for (const auto& c : cases) {
    FakeInput input(c.bytes);
    c.setup(input);
    RecordingSink sink;
    EXPECT_EQ(Parser::Parse(sink, static_cast<ParserInput&>(input)), c.result) << c.name;
    EXPECT_EQ(sink.calls, c.calls) << c.name;
    EXPECT_LE(input.maxAsked, input.reportedSize()) << c.name;  // never past the sized buffer
  }
}

// A reported size equal to Parser::kMaxFileSize is already refused, and this happens before any
// read.
TEST(ParseTest, RefusesFilesOf512MiBWithoutReading) {
  FakeInput input(Utf16LeBytes(u"1|2\na|b"));
  input.ReportSize(Parser::kMaxFileSize);
  RecordingSink sink;
  EXPECT_FALSE(Parser::Parse(sink, static_cast<ParserInput&>(input)));
  EXPECT_EQ(input.reads, 0);
  EXPECT_TRUE(sink.calls.empty());
}

}  // namespace
}  // namespace Quarvelon::Logs
