// The file form over a real EpsXpfFile, and the parser's diagnostics on the
// debugger output.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "logs/parser.h"
#include "platform/debug_output.h"
#include "platform/utf.h"
#include "tests/parser/test_sink.h"
#include "tests/support/recorders.h"
#include "tests/support/temp_folder.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {
namespace {

namespace fs = std::filesystem;
using parser_test::RecordingSink;

class ParserFileTest : public ::testing::Test {
 protected:
  // Every call rewrites the same x.rl, truncating it, and returns the path in UTF-16 as
  // EpsXpfFile::Open takes it.
  std::u16string Write(const std::string& bytes) {
    const fs::path path = dir_ / "x.rl";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return qv::platform::Utf8ToUtf16(path.string());
  }

  const qvtest::TempFolder folder_;
  const fs::path dir_ = folder_.fspath();
};

TEST_F(ParserFileTest, ParsesAnOpenFileFromItsStart) {
  struct Case {
    const char* name;
    std::string bytes;
    bool result;
    std::vector<std::string> calls;
  } cases[] = {
      {"only a byte-order mark", "\xFF\xFE", true, {}},
      {"empty file", "", false, {}},
      {"records", qv::platform::Utf16ToLeBytes(u"\uFEFF1|2\r\na|b\r\n"), true, {"D 1,2", "L 1=a 2=b"}},
      {"odd length", qv::platform::Utf16ToLeBytes(u"1|2\na|b") + "c", true, {"D 1,2", "L 1=a 2=bc"}},
  };
  for (const auto& c : cases) {
    Xpf::EpsXpfFile file;
    // The file is opened read-write with sharing denied, and Parse reads it through this same
    // handle.
    ASSERT_EQ(file.Open(Write(c.bytes), "r+", Xpf::EpsXpfFile::kShareDenyReadWrite), 0) << c.name;
    char first;
    size_t count = 0;
    ASSERT_EQ(file.Read(&first, 1, count), 0);  // the caller's position does not matter
    RecordingSink sink;
    // An empty file gives false, while a lone byte-order mark gives true with no calls; an odd
    // final byte shows up as the last character of the last value, as in "bc".
    EXPECT_EQ(Parser::Parse(sink, file), c.result) << c.name;
    EXPECT_EQ(sink.calls, c.calls) << c.name;
    EXPECT_TRUE(file.IsOpen()) << "the caller closes the file";
  }
}

TEST(ParserDiagnosticsTest, ReportsTheTwoStopsOnTheDebuggerOutput) {
  const std::u16string longLine(2000, u'z');
  struct Case {
    const char* name;
    std::u16string text;
    bool skipInvalid;
    std::u16string diagnostic;  // empty: none expected
  } cases[] = {
      {"invalid declaration", u"1|5\na|b", true, u"Parser::Parse: DeclarationParser failed to parse the line: 1|5\r\n"},
      {"refused line", u"1|2\nb~|ad\nc|d", false,
       u"Parser::Parse: sink.OnInvalidLine failed to parse the line: b~|ad\r\n"},
      {"skipped line", u"1|2\nbad\nc|d", true, u""},
      {"cut at 1023 characters", u"1|2\n" + longLine, false,
       (u"Parser::Parse: sink.OnInvalidLine failed to parse the line: " + longLine).substr(0, 1023)},
  };
  // Messages end in CR LF, show the raw line with its escapes kept, as in "b~|ad", and are cut to
  // 1023 characters, which in the long case drops the CR LF; a skipped line reports nothing.
  for (const auto& c : cases) {
    qvtest::RecordingDebugOutput debug;
    RecordingSink sink(c.skipInvalid);
    // The result is ignored: this test checks only what reaches the debugger output.
    Parser::Parse(sink, std::u16string_view(c.text), debug);
    const std::vector<std::u16string> captured = debug.Messages();
    if (c.diagnostic.empty()) {
      EXPECT_TRUE(captured.empty()) << c.name;
    } else {
      // Each stop writes exactly one message.
      ASSERT_EQ(captured.size(), 1u) << c.name;
      EXPECT_EQ(captured[0], c.diagnostic) << c.name;
    }
  }
}

}  // namespace
}  // namespace Quarvelon::Logs
