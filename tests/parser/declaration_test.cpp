// The declaration line: ids read like _wtoi, range, repeats, required ids.
#include <gtest/gtest.h>

#include "logs/declaration_parser.h"
#include "tests/parser/test_sink.h"

namespace Quarvelon::Logs {
namespace {

TEST(DeclarationTest, ParsesOrRefusesDeclarations) {
  struct Case {
    std::u16string line;
    bool ok;
    std::vector<int32_t> ids;  // checked when ok
  } cases[] = {
      {u"1|2", true, {1, 2}},
      {u"2:utc|1:code|5:machine", true, {2, 1, 5}},
      {u"x|1|2", true, {0, 1, 2}},                   // no digits read as 0
      {u" +1:a|\t2abc|38|37", true, {1, 2, 38, 37}},  // white space, sign, trailing text
      {u"-0|1|2", true, {0, 1, 2}},
      {u"1~|x|2", true, {1, 2}},                     // escaped separator stays in field 0
      {u"1|2|1", false, {}},                         // repeated id
      {u"1|2|39", false, {}},                        // out of range
      {u"-1|1|2", false, {}},                        // negative
      {u"1|5", false, {}},                           // field 2 missing
      {u"2", false, {}},
      {u"", false, {}},
      {u"1|2|4294967296", false, {}},                // does not wrap into range
      {u"1|2|-4294967296", false, {}},
      {u"1|2||", false, {}},                         // two empty fields both read 0
  };
  for (const auto& c : cases) {
    DeclarationParser declaration;
    EXPECT_EQ(declaration.Parse(c.line), c.ok) << parser_test::Show(c.line);
    if (c.ok) {
      EXPECT_EQ(declaration.GetFieldIds(), c.ids) << parser_test::Show(c.line);
    }
  }
}

TEST(DeclarationTest, ReadsNumbersLikeWtoi) {
  struct Case {
    std::u16string text;
    int32_t value;
  } cases[] = {
      {u"", 0},           {u"abc", 0},          {u"  42x", 42},        {u"-7", -7},
      {u"+-3", 0},        {u"\n\v\f\r 9", 9},   {u"2147483647", 2147483647},
      {u"99999999999999999999", 2147483647},    {u"-99999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ReadDecimalLikeWtoi(c.text), c.value) << parser_test::Show(c.text);
}

TEST(DeclarationTest, ParseReplacesEarlierIdsAndFindsColumns) {
  DeclarationParser declaration;
  ASSERT_TRUE(declaration.Parse(u"5|1|2"));
  ASSERT_TRUE(declaration.Parse(u"2|1"));
  EXPECT_EQ(declaration.GetFieldIds(), (std::vector<int32_t>{2, 1}));
  EXPECT_EQ(declaration.FindColumn(1), 1);
  EXPECT_EQ(declaration.FindColumn(5), -1);
}

}  // namespace
}  // namespace Quarvelon::Logs
