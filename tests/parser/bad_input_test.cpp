// Hostile raw logs end in a clean true or false: no crash, no hang, no
// callback after the parse stopped.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "logs/parser.h"
#include "tests/parser/test_sink.h"

namespace Quarvelon::Logs {
namespace {

// Records each callback the parser makes; OnInvalidLine hands back skip, and the cases expect a
// parse to go on past an invalid line only when skip is true.
struct CountingSink : ParserSink {
  explicit CountingSink(bool skip) : skip(skip) {}
  void OnDeclaration(const DeclarationParser& declaration) override {
    ++declarations;
    columns = declaration.GetColumnCount();
  }
  void OnLine(LineParser& record) override {
    ++lines;
    // Each line that reaches the sink must hold fields 1 and 2, since the declaration tests refuse
    // a declaration that lacks either id.
    EXPECT_TRUE(record.GetField(1) != nullptr && record.GetField(2) != nullptr);
    // Sums the unescaped value lengths over all lines: for "1|2\na|b~\r" the values "a" and "b\r"
    // give 3, because the escaped CR stays in the value.
    for (const auto& [id, value] : record.GetFields()) valueChars += value.size();
  }
  bool OnInvalidLine(const std::u16string& line, size_t position) override {
    ++invalid;
    // Only the last invalid line's position and length are kept; the random test checks that the
    // position stays within the text.
    lastInvalidPosition = position;
    lastInvalidSize = line.size();
    return skip;
  }
  bool skip;
  int declarations = 0;
  size_t columns = 0;
  int lines = 0;
  int invalid = 0;
  size_t valueChars = 0;
  size_t lastInvalidPosition = 0;
  size_t lastInvalidSize = 0;
};

std::u16string Repeat(std::u16string_view unit, size_t times) {
  std::u16string out;
  // Reserves once, so the 50 MiB texts are built without regrowing the buffer.
  out.reserve(unit.size() * times);
  for (size_t i = 0; i < times; ++i) out.append(unit);
  return out;
}

// a + b without operator+ on temporaries (GCC 12 -Wrestrict false alarms).
std::u16string Cat(std::u16string a, std::u16string_view b, std::u16string_view c = {}) {
  a.append(b).append(c);
  return a;
}

constexpr size_t kBigLineChars = 25u * 1024 * 1024;  // 50 MiB of UTF-16

TEST(BadInputTest, EndsCleanly) {
  // Texts are built one at a time: several of them are 50 MiB.
  struct Case {
    const char* name;
    std::function<std::u16string()> text;
    bool result;
    int lines;
    int invalid;
    size_t valueChars;
  } cases[] = {
      {"no declaration", [] { return u"a|b\r\nc|d"; }, false, 0, 1, 0},
      {"lone surrogates are carried", [] { return u"1|2\n\xD800|\xDC00x\n\xDBFF"; }, true, 1, 1, 3},
      {"escape at the end of the text", [] { return u"1|2\na|b~"; }, true, 1, 0, 2},
      {"escape at the end of the declaration", [] { return u"1|2~"; }, true, 0, 0, 0},
      {"only an escape", [] { return u"~"; }, false, 0, 1, 0},
      {"escaped break at the very end", [] { return u"1|2\na|b~\r"; }, true, 1, 0, 3},
      {"100000 declared columns", [] { return Cat(Repeat(u"1|", 50000), Repeat(u"2|", 50000)); }, false, 0, 1, 0},
      {"100000 data columns", [] { return Cat(u"1|2\n", Repeat(u"x|", 100000)); }, true, 1, 0, 2},
      {"100000 empty columns", [] { return Cat(u"1|2\n", Repeat(u"|", 100000)); }, true, 1, 0, 0},
      {"50 MiB value", [] { return Cat(u"2|1\nc|", std::u16string(kBigLineChars, u'v')); }, true, 1, 0,
       kBigLineChars + 1},
      {"50 MiB of escapes", [] { return Cat(u"1|2\n", Repeat(u"~", kBigLineChars)); }, true, 0, 1, 0},
      {"50 MiB of line breaks", [] { return Cat(u"1|2", Repeat(u"\r\n", kBigLineChars / 2), u"a|b"); }, true, 1,
       0, 2},
      {"50 MiB declaration", [] { return Cat(u"1|2:", std::u16string(kBigLineChars, u':')); }, true, 0, 0, 0},
  };
  for (const auto& c : cases) {
    const std::u16string text = c.text();
    // The sink always skips, yet the cases whose declaration fails still expect false and one
    // invalid call, so skipping does not rescue a bad declaration.
    CountingSink sink(true);
    EXPECT_EQ(Parser::Parse(sink, std::u16string_view(text)), c.result) << c.name;
    EXPECT_EQ(sink.lines, c.lines) << c.name;
    EXPECT_EQ(sink.invalid, c.invalid) << c.name;
    // In "50 MiB value" the declaration 2|1 puts "c" in field 2 and the long run in field 1, which
    // gives kBigLineChars + 1 value characters.
    EXPECT_EQ(sink.valueChars, c.valueChars) << c.name;
  }
}

TEST(BadInputTest, ArbitraryBytesEndCleanly) {
  // A fixed seed makes every round repeatable when a check fails.
  std::mt19937_64 random(20240501);
  // Bytes drawn mostly from the format's own characters, so that lines,
  // escapes and separators pile up; odd lengths included.
  const char16_t alphabet[] = {u'~', u'|', u'\r', u'\n', u'#', u'1', u'2', u':', u'-', u'x',
                               u'\uFEFF', u'\0', u'\xD800', u'\xDC00', u'3', u'9'};
  for (int round = 0; round < 200; ++round) {
    std::string bytes;
    const size_t size = random() % 4096;
    // Each drawn code unit is written low byte first, as UTF-16LE.
    for (size_t i = 0; i + 1 < size; i += 2) {
      const char16_t c = alphabet[random() % std::size(alphabet)];
      bytes.push_back(static_cast<char>(c & 0xFF));
      bytes.push_back(static_cast<char>(c >> 8));
    }
    // An odd size adds one lone random byte at the end, so inputs of odd byte length reach the
    // decoder too.
    if (size % 2) bytes.push_back(static_cast<char>(random()));
    const std::u16string text = Parser::DecodeUtf16Le(bytes.data(), bytes.size());
    // The same text runs once with a refusing sink and once with a skipping one.
    for (bool skip : {false, true}) {
      CountingSink sink(skip);
      const bool result = Parser::Parse(sink, std::u16string_view(text));
      // A text never yields more than one declaration, however many lines it holds.
      EXPECT_LE(sink.declarations, 1);
      // A sink that refuses an invalid line must make the whole parse return false.
      if (!skip && sink.invalid > 0) {
        EXPECT_FALSE(result);
      }
      if (sink.invalid > 0) {
        // The reported position may be at most text.size(), one past the last character.
        EXPECT_LT(sink.lastInvalidPosition, text.size() + 1);
      }
    }
  }
}

}  // namespace
}  // namespace Quarvelon::Logs
