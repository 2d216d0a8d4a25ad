// Regex filters: the rule document, whole-text matching, keep flags, the
// first matching rule, the text model, and how filters combine.
#include <gtest/gtest.h>

#include <string>

#include "logs/field_names.h"
#include "logs/filters.h"

namespace Quarvelon::Logs {
namespace {

// Sets each (field id, text) pair on a fresh record in the order given, so a repeated id is set
// twice and the outcome depends on SetField.
LineParser Record(std::initializer_list<std::pair<int32_t, std::u16string>> fields) {
  LineParser record;
  for (const auto& [id, text] : fields) record.SetField(id, text);
  return record;
}

// Splices ruleAttributes in right after the element name, so it must begin with a space: Rule("
// keep=\"0\"", "") gives <RegExFilter><RegExRule keep="0"></RegExRule></RegExFilter>.
std::string Rule(const std::string& ruleAttributes, const std::string& objects) {
  return "<RegExFilter><RegExRule" + ruleAttributes + ">" + objects + "</RegExRule></RegExFilter>";
}

TEST(RegExFilterTest, RuleTable) {
  // This shared drop rule has one object on field 11, and its expression must match the whole
  // text: "C:\x.tmp" matches, but "a.tmp.txt" does not, as the cases below check.
  const std::string dropTmp = Rule(" keep=\"0\"", R"(<RegExObject field="11" expression=".*\.tmp"/>)");
  struct Case {
    const char* name;
    std::string document;
    LineParser record;
    // Expected verdict: true whenever some rule matched, whether that rule keeps the record or
    // drops it.
    bool handled;
    size_t written;  // records the filter appended itself
  } cases[] = {
      {"no RegExFilter element", "<Other><RegExRule/></Other>", Record({{11, u"a"}}), false, 0},
      {"drop rule, path ends in .tmp", dropTmp, Record({{11, u"C:\\x.tmp"}}), true, 0},
      {"drop rule needs the whole text", dropTmp, Record({{11, u"a.tmp.txt"}}), false, 0},
      {"drop rule, no path", dropTmp, Record({{1, u"7"}}), false, 0},
      {"keep rule writes a copy", Rule("", R"(<RegExObject field="1" expression="7\d*"/>)"),
       Record({{1, u"712"}}), true, 1},
      {"keep=false is a keep rule", Rule(" keep=\"false\"", R"(<RegExObject field="1" expression="7"/>)"),
       Record({{1, u"7"}}), true, 1},
      {"object keep=0 passes when the field does not match",
       Rule(" keep=\"0\"", R"(<RegExObject field="11" expression=".*\.exe" keep="0"/>)"),
       Record({{11, u"a.txt"}}), true, 0},
      {"object keep=0 fails when the field matches",
       Rule(" keep=\"0\"", R"(<RegExObject field="11" expression=".*\.exe" keep="0"/>)"),
       Record({{11, u"a.exe"}}), false, 0},
      {"objects combine with and",
       Rule("", R"(<RegExObject field="1" expression="7"/><RegExObject field="6" expression="S-1-5-18"/>)"),
       Record({{1, u"7"}, {6, u"S-1-5-19"}}), false, 0},
      {"field=abc reads as field 0", Rule("", R"(<RegExObject field="abc" expression="id0"/>)"),
       Record({{0, u"id0"}}), true, 1},
      {"field read like atoi", Rule("", R"(<RegExObject field=" 11xyz" expression="p"/>)"),
       Record({{11, u"p"}}), true, 1},
      {"no field attribute tests empty text", Rule("", R"(<RegExObject expression=""/>)"),
       Record({{11, u"p"}}), true, 1},
      {"no expression attribute matches only empty text", Rule("", R"(<RegExObject field="11"/>)"),
       Record({{11, u"p"}}), false, 0},
      {"a rule without objects matches everything", Rule(" keep=\"0\"", ""), Record({{1, u"1"}}),
       true, 0},
      {"two matching keep rules write once",
       "<RegExFilter><RegExRule/><RegExRule/></RegExFilter>", Record({{1, u"1"}}), true, 1},
      {"the first matching rule decides",
       R"(<RegExFilter><RegExRule keep="0"><RegExObject field="1" expression="2"/></RegExRule>
          <RegExRule><RegExObject field="1" expression="1"/></RegExRule>
          <RegExRule keep="0"/></RegExFilter>)",
       Record({{1, u"1"}}), true, 1},
      {"entities in attributes are decoded", Rule("", R"(<RegExObject field="9" expression="a&amp;b&#x3c;"/>)"),
       Record({{9, u"a&b<"}}), true, 1},
      {"case-sensitive by default", Rule("", R"(<RegExObject field="9" expression="abc"/>)"),
       Record({{9, u"ABC"}}), false, 0},
      {"(?i) ignores case beyond ASCII", Rule("", "<RegExObject field=\"9\" expression=\"(?i)\xC3\xA9t\xC3\xA9\"/>"),
       Record({{9, u"\u00C9T\u00C9"}}), true, 1},
      {"element names are case-sensitive", "<RegExFilter><regexrule/></RegExFilter>",
       Record({{1, u"1"}}), false, 0},
      {"first top-level RegExFilter only",
       "<RegExFilter/><RegExFilter><RegExRule/></RegExFilter>", Record({{1, u"1"}}), false, 0},
      {"other children are ignored",
       R"(<RegExFilter><Note/><RegExRule keep="0"><Comment/><RegExObject field="1" expression="1"/></RegExRule></RegExFilter>)",
       Record({{1, u"1"}}), true, 0},
  };
  // Each case gets a fresh filter, so no rules carry over from the previous case.
  for (auto& c : cases) {
    RegExFilter filter;
    ASSERT_TRUE(filter.Load(c.document)) << c.name;
    // Starting at the opposite of the expected verdict makes the check below fail if Filter leaves
    // the flag untouched.
    bool handled = !c.handled;  // the filter must set it either way
    RecordList output;
    // Filter is expected to return true whether or not anything matched; the verdict travels only
    // through handled and output.
    EXPECT_TRUE(filter.Filter(c.record, handled, output)) << c.name;
    EXPECT_EQ(handled, c.handled) << c.name;
    ASSERT_EQ(output.size(), c.written) << c.name;
    if (c.written != 0) {
      // A kept record is appended as a copy equal to the input, so this also shows that the filter
      // altered nothing.
      EXPECT_EQ(output.front(), c.record) << c.name;
    }
  }
}

TEST(RegExFilterTest, EachCodeUnitIsOneCharacter) {
  // U+1F600 is the surrogate pair D83D DE00: two characters, as on a
  // platform with 16-bit wchar_t.
  const std::u16string emoji = u"\U0001F600";
  struct Case {
    // The expression arrives as UTF-8 bytes and the text as UTF-16. The cases show that matching
    // then counts 16-bit code units, so one emoji is two characters for both the pattern and the
    // text.
    const char* expression;  // UTF-8
    std::u16string text;
    bool matches;
  } cases[] = {
      {".", emoji, false},
      {"..", emoji, true},
      {"\xF0\x9F\x98\x80", emoji, true},  // the expression's own emoji is a pair too
      {"a.b", u"a\xD800" u"b", true},     // an unpaired surrogate is matched as it stands
      {"\\w+", u"\u00E9t\u00E9", true},
  };
  // Each case loads a single rule with one object on field 9, so handled alone tells whether that
  // object matched.
  for (const auto& c : cases) {
    RegExFilter filter;
    ASSERT_TRUE(filter.Load(Rule("", std::string("<RegExObject field=\"9\" expression=\"") +
                                         c.expression + "\"/>")));
    bool handled = false;
    RecordList output;
    // The return value is ignored here; only the verdict is checked.
    filter.Filter(Record({{9, c.text}}), handled, output);
    EXPECT_EQ(handled, c.matches) << c.expression;
  }
}

TEST(RegExFilterTest, AnyFaultLeavesTheFilterWithoutRules) {
  const char* bad[] = {
      "<RegExFilter><RegExRule>",                                             // malformed XML
      "<RegExFilter><RegExRule><RegExObject expression=\"(\"/></RegExRule></RegExFilter>",
      // valid first rule, invalid second: the whole filter fails
      "<RegExFilter><RegExRule/><RegExRule><RegExObject expression=\"[z-a]\"/></RegExRule></RegExFilter>",
  };
  for (const char* document : bad) {
    RegExFilter filter;
    // One valid rule is loaded first. The empty rule list after a failed Load then shows that the
    // failure also discards rules loaded earlier.
    ASSERT_TRUE(filter.Load("<RegExFilter><RegExRule/></RegExFilter>"));
    // The second and third documents are well-formed XML; they fail only because an expression
    // does not compile.
    EXPECT_FALSE(filter.Load(document)) << document;
    EXPECT_TRUE(filter.GetRules().empty()) << document;
  }
  RegExFilter empty;
  // An empty document is accepted and gives no rules, unlike the malformed
  // "<RegExFilter><RegExRule>" above.
  EXPECT_TRUE(empty.Load(""));
  EXPECT_TRUE(empty.GetRules().empty());
}

TEST(FiltersTest, TwoRegexFiltersTheLastVerdictDecides) {
  const std::string keepAll = "<RegExFilter><RegExRule/></RegExFilter>";
  // This rule matches, because every record in this test has "7" in field 1.
  const std::string dropSeven = Rule(" keep=\"0\"", R"(<RegExObject field="1" expression="7"/>)");
  const std::string matchNothing = Rule("", R"(<RegExObject field="1" expression="never"/>)");
  struct Case {
    const char* name;
    std::vector<std::string> documents;
    size_t written;
  } cases[] = {
      {"no filters: passed on", {}, 1},
      {"kept by the first, unmatched by the second: written twice", {keepAll, matchNothing}, 2},
      {"unmatched by the first, dropped by the second", {matchNothing, dropSeven}, 0},
      {"dropped by the first, unmatched by the second: passed on", {dropSeven, matchNothing}, 1},
      {"kept by both", {keepAll, keepAll}, 2},
  };
  // Each document becomes its own filter, added in order. The cases require that every keeping
  // filter appends a copy, and that the record is appended once more when the last filter leaves
  // it unhandled. For example, keepAll then matchNothing gives 1 + 1 = 2, and dropSeven then
  // matchNothing gives 0 + 1 = 1.
  for (const auto& c : cases) {
    Filters filters;
    for (const auto& document : c.documents) {
      // Add takes shared pointers, so each filter is created shared.
      auto filter = std::make_shared<RegExFilter>();
      ASSERT_TRUE(filter->Load(document));
      ASSERT_TRUE(filters.Add(filter));
    }
    RecordList output;
    EXPECT_TRUE(filters.Apply(Record({{1, u"7"}}), output));
    EXPECT_EQ(output.size(), c.written) << c.name;
  }
  Filters filters;
  // A null filter is refused and not counted.
  EXPECT_FALSE(filters.Add(nullptr));
  EXPECT_EQ(filters.Size(), 0u);
}


// The engine gives up on "^(\\w+\\s?)*$" against thirty words and a "!":
// that rule counts as not matching, the next one decides, nothing throws.
TEST(RegExFilterTest, RuleTheEngineGivesUpOnDoesNotMatch) {
  RegExFilter filter;
  // Two rules on field 17. The first drops text that its nested-repetition pattern matches in
  // full. The second keeps text ending in "!".
  ASSERT_TRUE(filter.Load("<RegExFilter>"
                          "<RegExRule keep=\"0\"><RegExObject field=\"17\" expression=\"^(\\w+\\s?)*$\"/></RegExRule>"
                          "<RegExRule><RegExObject field=\"17\" expression=\".*!\"/></RegExRule>"
                          "</RegExFilter>"));
  std::u16string words;
  // Thirty copies of "word " followed by "!" make 151 code units. The "!" keeps the first pattern
  // from matching, and the engine gives up instead of finishing the search.
  for (int i = 0; i < 30; ++i) words += u"word ";
  RecordList output;
  bool handled = false;
  // A given-up match counts as no match, so the second rule decides and keeps the record instead
  // of an exception escaping.
  EXPECT_TRUE(filter.Filter(Record({{17, words + u"!"}}), handled, output));
  EXPECT_TRUE(handled);
  EXPECT_EQ(output.size(), 1u);  // kept by the second rule
  // This counts matches given up since the previous call; the 0 further down shows that taking the
  // count clears it.
  EXPECT_EQ(filter.TakeAbandonedMatches(), 1u);
  // "two words" matches the first pattern in full, so it is dropped and output still holds only
  // the earlier copy.
  EXPECT_TRUE(filter.Filter(Record({{17, u"two words"}}), handled, output));
  EXPECT_EQ(output.size(), 1u);  // dropped by the first
  EXPECT_EQ(filter.TakeAbandonedMatches(), 0u);
}

TEST(RegExFilterTest, RefusesADocumentNestedTooDeeply) {
  std::string document = "<RegExFilter>";
  // 60000 unclosed RegExRule elements; Load must refuse the document and report the 256-element
  // depth limit through the optional error string.
  for (int i = 0; i < 60000; ++i) document += "<RegExRule>";
  RegExFilter filter;
  std::string error;
  EXPECT_FALSE(filter.Load(document, &error));
  EXPECT_EQ(error, "the rule document is nested deeper than 256 elements");
}

}  // namespace
}  // namespace Quarvelon::Logs
