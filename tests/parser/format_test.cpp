// Line cutting, field cutting and escapes of the raw log format.
#include <gtest/gtest.h>

#include "logs/parser_format.h"
#include "tests/parser/test_sink.h"

namespace Quarvelon::Logs {
namespace {

using parser_test::Show;

// Cuts every line of a text from position 0 on: "line" per line, with
// "@next" after it when a next line exists.
std::string CutAll(std::u16string_view text) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    const LineCut cut = CutLine(text, pos);
    out.append("[").append(Show(text.substr(cut.begin, cut.end - cut.begin))).append("]");
    if (!cut.hasNext) return out;
    out.append("@").append(std::to_string(cut.next));
    if (cut.next >= text.size()) return out;
    pos = cut.next;
  }
}

TEST(FormatTest, CutsLinesAtUnescapedBreaks) {
  struct Case {
    std::u16string text;
    std::string lines;
  } cases[] = {
      {u"", "[]"},
      {u"abc", "[abc]"},
      {u"a\r\nb", "[a]@3[b]"},
      {u"a\n\r\r\n\nb\r", "[a]@6[b]@8"},          // any run of CR and LF is one break
      {u"a~\rb\nc", "[a~\\x000Db]@5[c]"},         // escaped CR stays in the line
      {u"a~\nb", "[a~\\x000Ab]"},
      {u"a~~\nb", "[a~~]@4[b]"},                   // "~~" is a literal tilde, the LF breaks
      {u"ab~", "[ab~]"},                           // escape as the last character
      {u"\r\nx", "[]@2[x]"},
      {u"x\n", "[x]@2"},
  };
  for (const auto& c : cases) EXPECT_EQ(CutAll(c.text), c.lines) << Show(c.text);
}

TEST(FormatTest, CutsFieldsAndUnescapesThem) {
  struct Case {
    std::u16string line;
    std::string fields;
  } cases[] = {
      {u"", "[]"},
      {u"a|b|", "[a][b][]"},
      {u"~|a|b~~c", "[|a][b~c]"},
      {u"a~", "[a]"},              // a lone final tilde disappears
      {u"~#x|~~~|", "[#x][~|]"},
      {u"||", "[][][]"},
      {u"~a~:b", "[a:b]"},
  };
  for (const auto& c : cases) {
    std::string out;
    FieldCursor cursor(c.line);
    std::u16string_view field;
    while (cursor.Next(field)) out.append("[").append(Show(Unescape(field))).append("]");
    EXPECT_EQ(out, c.fields) << Show(c.line);
  }
}

TEST(FormatTest, EscapedValuesReadBackAsOneField) {
  const std::u16string values[] = {u"", u"plain", u"~|\r\n#", u"#lead", u"end~", u"a||b", u"\xD800x"};
  for (const auto& value : values) {
    const std::u16string escaped = EscapeValue(value);
    const std::u16string line = escaped + u"|next";
    FieldCursor cursor(line);
    std::u16string_view field;
    ASSERT_TRUE(cursor.Next(field));
    EXPECT_EQ(Unescape(field), value) << Show(value);
    const LineCut cut = CutLine(line, 0);
    EXPECT_EQ(cut.end, line.size()) << "escaped value broke the line: " << Show(value);
  }
}

}  // namespace
}  // namespace Quarvelon::Logs
