/*
 * Checks three case-insensitive comparisons on UTF-16 text (ASCII, registry and Unicode) and the
 * ASCII helpers on byte strings, where bytes outside ASCII must compare exactly. Each table row
 * gives the answer of all three rules, so one row shows which rules fold which letters.
 */
#include "platform/case_fold.h"

#include <gtest/gtest.h>

namespace qv::platform {
namespace {

// The three rules differ exactly on which letters fold: one table shows where.
TEST(CaseFoldTest, EachRuleFoldsItsOwnLetters) {
  struct Case {
    const char* name;
    std::u16string a;
    std::u16string b;
    bool ascii;
    bool registry;
    bool unicode;
  } cases[] = {
      {"ASCII letters", u"{AbC-9}", u"{aBc-9}", true, true, true},
      {"different letter", u"{ABC}", u"{ABD}", false, false, false},
      {"different length", u"{ABC}", u"{ABC} ", false, false, false},
      {"neighbours of the letters", u"@[", u"`{", false, false, false},
      {"Latin-1", u"\u00E9t\u00E9", u"\u00C9T\u00C9", false, true, true},
      {"division and multiplication signs", u"\u00F7", u"\u00D7", false, false, false},
      {"Greek", u"\u03B1\u03C9", u"\u0391\u03A9", false, true, true},
      {"Greek final sigma", u"\u03C2", u"\u03A3", false, false, true},
      {"Cyrillic", u"\u0430\u044F\u0451", u"\u0410\u042F\u0401", false, true, true},
      {"Latin Extended-A", u"\u0151", u"\u0150", false, false, true},
      {"lone surrogates compare exactly", u"\xD801", u"\xD801", true, true, true},
  };
  // Each Fold function must agree with its Equals counterpart: folding both sides and comparing
  // the results gives the same answer as the direct comparison.
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsAsciiNoCase(c.a, c.b), c.ascii) << c.name;
    EXPECT_EQ(EqualsRegistryNoCase(c.a, c.b), c.registry) << c.name;
    EXPECT_EQ(EqualsUnicodeNoCase(c.a, c.b), c.unicode) << c.name;
    EXPECT_EQ(FoldRegistry(c.a) == FoldRegistry(c.b), c.registry) << c.name;
    EXPECT_EQ(FoldUnicode(c.a) == FoldUnicode(c.b), c.unicode) << c.name;
  }
}

TEST(CaseFoldTest, AsciiOnBytes) {
  EXPECT_TRUE(EqualsAsciiNoCase("logMGR", "LogMgr"));
  EXPECT_FALSE(EqualsAsciiNoCase("\xC3\xA9", "\xC3\x89"));  // UTF-8 bytes compare exactly
  EXPECT_TRUE(StartsWithAsciiNoCase("LDAPS://host", "ldaps://"));
  // A string shorter than the prefix never starts with it.
  EXPECT_FALSE(StartsWithAsciiNoCase("ldap", "ldaps://"));
  EXPECT_TRUE(StartsWithAsciiNoCase(u"\\DEVICE\\HarddiskVolume1\\x", u"\\Device\\harddiskvolume1\\"));
  EXPECT_TRUE(EndsWithAsciiNoCase("KRY64.DLL", ".dll"));
  // A name exactly as long as the suffix minus its dot does not match; the dot is required.
  EXPECT_FALSE(EndsWithAsciiNoCase("dll", ".dll"));
  // Only ASCII letters are lowered, and the trailing non-ASCII bytes come back unchanged.
  EXPECT_EQ(LowerAscii("Running-\xC3\x89"), "running-\xC3\x89");
}

}  // namespace
}  // namespace qv::platform
