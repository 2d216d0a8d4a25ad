// The log record: data line parsing, field access, copies, field names.
#include <gtest/gtest.h>

#include "logs/declaration_parser.h"
#include "logs/field_names.h"
#include "logs/line_parser.h"
#include "tests/parser/test_sink.h"

namespace Quarvelon::Logs {
namespace {

// Joins "id=value" pairs in the order GetFields yields them, escaping non-printable characters
// through Show.
std::string Fields(const LineParser& record) {
  std::string out;
  for (const auto& [id, value] : record.GetFields()) {
    out.append(out.empty() ? "" : " ").append(std::to_string(id)).append("=").append(parser_test::Show(value));
  }
  return out;
}

// Values are matched to declared ids by column, and fields come out in id order ("17|1|2" lists 1,
// 2, 17). "~|" is a literal separator and "~~" a literal tilde. A line with too few values fails
// but keeps the fields it did fill, while surplus values are dropped.
TEST(RecordTest, ParsesDataLinesAgainstTheDeclaration) {
  struct Case {
    std::u16string declaration;
    std::u16string line;
    bool ok;
    std::string fields;
  } cases[] = {
      {u"2:utc|1:code|5:machine", u"t|c|m", true, "1=c 2=t 5=m"},
      {u"1|2", u"~|a|b~~c", true, "1=|a 2=b~c"},
      {u"1|2", u"a", false, "1=a"},                       // no value for field 2
      {u"1|2", u"a||x", true, "1=a 2="},                  // empty value present, extra dropped
      {u"1|2", u"a|", true, "1=a 2="},                    // trailing separator gives empty value
      {u"1|2", u"", false, "1="},
      {u"1|2|17", u"a|b", true, "1=a 2=b"},               // a column the line does not reach
      {u"17|1|2", u"m~\r~\nx|c|u", true, "1=c 2=u 17=m\\x000D\\x000Ax"},
      {u"1|2", u"~#x|y", true, "1=#x 2=y"},
      {u"0|1|2|38", u"a|b|c|d", true, "0=a 1=b 2=c 38=d"},
  };
  for (const auto& c : cases) {
    DeclarationParser declaration;
    // Every declaration here is valid, so a failure means the case itself is broken.
    ASSERT_TRUE(declaration.Parse(c.declaration));
    LineParser record;
    record.SetField(30, u"stale");  // a parse replaces the whole record
    EXPECT_EQ(record.Parse(declaration, c.line), c.ok) << parser_test::Show(c.line);
    EXPECT_EQ(Fields(record), c.fields) << parser_test::Show(c.line);
  }
}

// Passing nullptr removes a field, and setting a field keeps other fields' pointers valid.
TEST(RecordTest, SetFieldReplacesInsertsAndRemoves) {
  LineParser record;
  EXPECT_EQ(record.GetField(6), nullptr);
  record.SetField(6, u"S-1-5-18");
  record.SetField(11, u"C:\\a");
  const char16_t* path = record.GetField(11);
  record.SetField(6, u"other");              // another field's pointer stays valid
  EXPECT_EQ(std::u16string(path), u"C:\\a");
  record.SetField(6, nullptr);
  record.SetField(7, nullptr);               // absent: no effect
  // The length-3 constructor keeps the NUL inside the stored value.
  record.SetField(2, std::u16string(u"a\0b", 3));
  EXPECT_EQ(Fields(record), "2=a\\x0000b 11=C:\\a");
  EXPECT_EQ(std::u16string(record.GetField(2)), u"a");  // NUL-terminated view of the text
}

TEST(RecordTest, CopiesAreDeep) {
  LineParser original;
  original.SetField(1, u"code");
  // The later edits to the copy must leave the original unchanged.
  LineParser copy = original;
  copy.SetField(1, u"changed");
  copy.SetField(25, u"NT AUTHORITY\\SYSTEM");
  EXPECT_EQ(Fields(original), "1=code");
  EXPECT_EQ(Fields(copy), "1=changed 25=NT AUTHORITY\\SYSTEM");
}

// Ids 37 and 38 give an empty but non-null name, while -1 and 39 give null, so the accepted range
// ends at 38 and negative ids are rejected.
TEST(RecordTest, FieldNamesCoverEveryId) {
  EXPECT_EQ(std::u16string(GetFieldName(Field::kId)), u"id");
  EXPECT_EQ(std::u16string(GetFieldName(Field::kMachine)), u"machine");
  EXPECT_EQ(std::u16string(GetFieldName(Field::kErrorDescription)), u"errordescription");
  EXPECT_EQ(std::u16string(GetFieldName(Field::kAttachment)), u"attachment");
  EXPECT_EQ(std::u16string(GetFieldName(37)), u"");
  EXPECT_EQ(std::u16string(GetFieldName(38)), u"");
  // Compared as pointers, since building a string from a null pointer is undefined.
  EXPECT_EQ(GetFieldName(-1), nullptr);
  EXPECT_EQ(GetFieldName(39), nullptr);
}

}  // namespace
}  // namespace Quarvelon::Logs
