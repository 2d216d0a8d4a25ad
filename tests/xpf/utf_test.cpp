/*
 * Tests the platform UTF-8 and UTF-16 converters and the xpf wrappers over them. Ill-formed UTF-8
 * gives one U+FFFD per maximal subpart, and unpaired surrogates give U+FFFD on the way back.
 * Little-endian byte input drops an odd trailing byte, and the wrappers clear their output and
 * succeed on null or empty input.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/utf.h"
#include "xpf/text_conversion.h"

namespace {

using qv::platform::IsValidUtf8;
using qv::platform::Utf16FromLeBytes;
using qv::platform::Utf16ToLeBytes;
using qv::platform::Utf16ToUtf8;
using qv::platform::Utf8ToUtf16;

struct Utf8Case {
  const char* label;
  std::string utf8;
  std::u16string utf16;
  bool valid;
};

// Each maximal subpart of an ill-formed sequence gives one U+FFFD.
TEST(Utf8ToUtf16, DecodesAndReplacesIllFormedInput) {
  // Each byte of the overlong, surrogate and above-range rows is its own subpart and gives its own
  // U+FFFD, while a truncated but well-begun sequence gives just one.
  const Utf8Case cases[] = {
      {"ascii", "abc", u"abc", true},
      {"embedded nul kept", std::string("a\0b", 3), std::u16string(u"a\0b", 3), true},
      {"two bytes", "\xC3\xA9", u"\u00E9", true},
      {"three bytes", "\xE2\x82\xAC", u"\u20AC", true},
      {"four bytes to a pair", "\xF0\x9F\x98\x80", u"\U0001F600", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF", true},
      {"genuine U+FFFD", "\xEF\xBF\xBD", u"\uFFFD", true},
      {"stray continuation", "a\x80z", u"a\uFFFDz", false},
      {"lone lead at end", "a\xC3", u"a\uFFFD", false},
      {"truncated three-byte at end", "\xE2\x82", u"\uFFFD", false},
      {"truncated then ascii", "\xE2\x82z", u"\uFFFDz", false},
      {"overlong two-byte", "\xC0\xAF", u"\uFFFD\uFFFD", false},
      {"overlong three-byte", "\xE0\x80\xAF", u"\uFFFD\uFFFD\uFFFD", false},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", false},
      {"F5 and FF", "\xF5\xFF", u"\uFFFD\uFFFD", false},
      {"four-byte cut by ascii", "\xF0\x9F\x98" "A", u"\uFFFDA", false},
  };
  for (const Utf8Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(IsValidUtf8(c.utf8), c.valid);
    // Only valid rows round-trip; a replaced ill-formed sequence cannot be restored.
    if (c.valid) {
      EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
    }
  }
}

TEST(Utf16ToUtf8, ReplacesUnpairedSurrogates) {
  // In 'high then high then low' only the first high surrogate lacks a partner, so it alone is
  // replaced and the pair after it still encodes.
  const struct {
    const char* label;
    std::u16string utf16;
    std::string utf8;
  } cases[] = {
      {"pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
      {"lone high at end", u"a\xD83D", "a\xEF\xBF\xBD"},
      {"lone low", u"\xDE00z", "\xEF\xBF\xBDz"},
      {"high then high then low", u"\xD83D\xD83D\xDE00", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"reversed pair", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Utf16ToUtf8(c.utf16), c.utf8);
  }
}

TEST(Utf16LeBytes, DecodesLowByteFirstAndDropsAnOddByte) {
  // Nine bytes: four little-endian units plus a lone 'Z', so decoding yields four units and
  // encoding returns only the first eight bytes.
  const std::string bytes("A\0\xAC\x20\x3D\xD8\x00\xDE" "Z", 9);
  EXPECT_EQ(Utf16FromLeBytes(bytes), std::u16string(u"A\u20AC\xD83D\xDE00"));
  EXPECT_EQ(Utf16ToLeBytes(u"A\u20AC\xD83D\xDE00"), bytes.substr(0, 8));
  EXPECT_EQ(Utf16FromLeBytes(nullptr, 4), u"");
}

TEST(TextConversion, ClearsOutputAndTreatsEmptyInputAsSuccess) {
  using Quarvelon::Xpf::Utf8ToWide;
  using Quarvelon::Xpf::WideToUtf8;
  std::string narrow = "stale";
  std::size_t bytes = 99;
  // Even for null input the output is cleared and the count zeroed, and the call succeeds.
  EXPECT_TRUE(WideToUtf8(narrow, static_cast<const char16_t*>(nullptr), &bytes));
  EXPECT_EQ(narrow, "");
  EXPECT_EQ(bytes, 0u);
  // Six bytes: two for the accented letter, one for 't', three for the U+FFFD replacing the lone
  // surrogate.
  EXPECT_TRUE(WideToUtf8(narrow, u"\u00E9t\xD800", &bytes));
  EXPECT_EQ(narrow, "\xC3\xA9t\xEF\xBF\xBD");
  EXPECT_EQ(bytes, 6u);

  std::u16string wide = u"stale";
  EXPECT_TRUE(Utf8ToWide(wide, static_cast<const char*>(nullptr)));
  EXPECT_EQ(wide, u"");
  EXPECT_TRUE(Utf8ToWide(wide, std::string()));
  EXPECT_EQ(wide, u"");
  EXPECT_TRUE(Utf8ToWide(wide, "\xC3\xA9\xFF"));
  EXPECT_EQ(wide, u"\u00E9\uFFFD");
}

}  // namespace
