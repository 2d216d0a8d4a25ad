/*
 * Tests FormatU16, which formats printf-style into UTF-16 with Windows wide-printf meanings: %s
 * and %ws for wide text, %S and %hs for narrow UTF-8. Arguments keep their C++ types, so a
 * conversion that finds no argument, or one of the wrong kind, throws FormatError.
 * FormatU16Limited stops output at a unit count without splitting a surrogate pair.
 * EscapeFormatText turns arbitrary text into a format that prints back as that text.
 */
#include "platform/u16_format.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace {

using qv::platform::FormatError;
using qv::platform::FormatU16;
using qv::platform::FormatU16Limited;

// Each lambda calls FormatU16 with its own argument types, so a single table can mix strings,
// integers and pointers.
struct Case {
  const char* name;
  std::function<std::u16string()> run;
  std::u16string expected;
};

// %s also accepts a narrow string, and null pointers of either width print "(null)". Each invalid
// UTF-8 byte becomes U+FFFD. Plain %d, %u and %x work on 32 bits, so -1 prints as 4294967295 or
// ffffffff. The l, ll and I64 prefixes keep 64 bits. %c with a code point above U+FFFF yields a
// surrogate pair. %p prints 16 uppercase hex digits.
TEST(FormatU16Test, ConversionsPrintAsWindowsWidePrintf) {
  const char16_t* nullWide = nullptr;
  const char* nullNarrow = nullptr;
  const std::u16string wide = u"w\u00e9";
  const Case cases[] = {
      {"wide %s", [&] { return FormatU16(u"file %s done", wide); }, u"file w\u00e9 done"},
      {"%ws and %ls", [] { return FormatU16(u"%ws|%ls", u"a", std::u16string_view(u"b")); }, u"a|b"},
      {"null wide", [&] { return FormatU16(u"<%s>", nullWide); }, u"<(null)>"},
      {"null narrow", [&] { return FormatU16(u"<%S>", nullNarrow); }, u"<(null)>"},
      {"nullptr literal", [] { return FormatU16(u"<%s>", nullptr); }, u"<(null)>"},
      {"narrow %S utf8", [] { return FormatU16(u"%S failed", "CKry\xC3\xA9"); }, u"CKry\u00e9 failed"},
      {"narrow %hs", [] { return FormatU16(u"%hs", std::string("n")); }, u"n"},
      {"narrow invalid utf8", [] { return FormatU16(u"%S", "a\xFF\xC3"); }, u"a\uFFFD\uFFFD"},
      {"4-byte utf8", [] { return FormatU16(u"%S", "\xF0\x9F\x98\x80"); }, u"\U0001F600"},
      {"narrow given to %s", [] { return FormatU16(u"%s", "x"); }, u"x"},
      {"%d negative", [] { return FormatU16(u"%d", -42); }, u"-42"},
      {"%i", [] { return FormatU16(u"%i", 7); }, u"7"},
      {"%u of -1", [] { return FormatU16(u"%u", -1); }, u"4294967295"},
      {"%d of 0xFFFFFFFFu", [] { return FormatU16(u"%d", 0xFFFFFFFFu); }, u"-1"},
      {"%x of -1", [] { return FormatU16(u"%x", -1); }, u"ffffffff"},
      {"%X", [] { return FormatU16(u"%X", 0xBEEFu); }, u"BEEF"},
      {"%ld keeps 64 bits", [] { return FormatU16(u"%ld", int64_t{5000000000}); }, u"5000000000"},
      {"%lu", [] { return FormatU16(u"%lu", 3ul); }, u"3"},
      {"%lld min", [] { return FormatU16(u"%lld", INT64_MIN); }, u"-9223372036854775808"},
      {"%llu max", [] { return FormatU16(u"%llu", UINT64_MAX); }, u"18446744073709551615"},
      {"%I64d", [] { return FormatU16(u"%I64d", int64_t{-3}); }, u"-3"},
      {"%I64u", [] { return FormatU16(u"%I64u", uint64_t{1} << 40); }, u"1099511627776"},
      {"%I64x", [] { return FormatU16(u"%I64x", uint64_t{0xABCDEF0123}); }, u"abcdef0123"},
      {"%016I64X", [] { return FormatU16(u"%016I64X", uint64_t{0x1D2C3B4A}); }, u"000000001D2C3B4A"},
      {"size_t with %d", [] { return FormatU16(u"%d files", std::size_t{20}); }, u"20 files"},
      {"%02d", [] { return FormatU16(u"%02d:%02d", 5, 12); }, u"05:12"},
      {"%03d", [] { return FormatU16(u"%03d", 7); }, u"007"},
      {"%04d", [] { return FormatU16(u"%04d", 2026); }, u"2026"},
      {"%04d negative", [] { return FormatU16(u"%04d", -5); }, u"-005"},
      {"%.3d", [] { return FormatU16(u"%.3d", 5); }, u"005"},
      {"%.0d of 0", [] { return FormatU16(u"[%.0d]", 0); }, u"[]"},
      {"%5d", [] { return FormatU16(u"[%5d]", 42); }, u"[   42]"},
      {"%-5d", [] { return FormatU16(u"[%-5d]", 42); }, u"[42   ]"},
      {"%+d", [] { return FormatU16(u"%+d", 3); }, u"+3"},
      {"%#x", [] { return FormatU16(u"%#x", 255); }, u"0xff"},
      {"%o", [] { return FormatU16(u"%o", 8); }, u"10"},
      {"%*d", [] { return FormatU16(u"[%*d]", 4, 1); }, u"[   1]"},
      {"%-*d via negative width", [] { return FormatU16(u"[%*d]", -3, 1); }, u"[1  ]"},
      {"%.2s", [] { return FormatU16(u"%.2s", u"abcdef"); }, u"ab"},
      {"%-4s", [] { return FormatU16(u"[%-4s]", u"ab"); }, u"[ab  ]"},
      {"%c wide", [] { return FormatU16(u"%c", u'\u00e9'); }, u"\u00e9"},
      {"%c narrow", [] { return FormatU16(u"%hc", 'z'); }, u"z"},
      {"%c code point", [] { return FormatU16(u"%c", 0x1F600); }, u"\U0001F600"},
      {"%p", [] { return FormatU16(u"%p", reinterpret_cast<const void*>(0x12FF7C)); },
       u"000000000012FF7C"},
      {"%%", [] { return FormatU16(u"100%% of %d", 3); }, u"100% of 3"},
      {"bool", [] { return FormatU16(u"%d", true); }, u"1"},
      {"extra arguments ignored", [] { return FormatU16(u"x", 1, u"y"); }, u"x"},
      {"time stamp", [] { return FormatU16(u"%d-%02d-%02dT%02d:%02d:%02d.%03dZ", 2026, 1, 2, 3, 4, 5, 6); },
       u"2026-01-02T03:04:05.006Z"},
      {"system error suffix", [] { return FormatU16(u" (System Error (%d): %ws)", 2, u"No such file"); },
       u" (System Error (2): No such file)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.run(), c.expected) << c.name;
  }
}

// Each case throws rather than printing garbage. The failing inputs are: a missing argument, a
// string for %d, a number for %s, a narrow string for %c, a string as the * width, %n, an
// unsupported conversion (%f, %q), a format ending in "%" or "%0", and a width too large to hold.
TEST(FormatU16Test, MismatchedOrMissingArgumentsThrowInsteadOfReadingMemory) {
  const std::function<void()> cases[] = {
      [] { FormatU16(u"%d"); },
      [] { FormatU16(u"%s %s", u"one"); },
      [] { FormatU16(u"%d", u"text"); },
      [] { FormatU16(u"%s", 42); },
      [] { FormatU16(u"%c", "text"); },
      [] { FormatU16(u"%*d", u"w", 1); },
      [] { int n = 0; FormatU16(u"%n", &n); },
      [] { FormatU16(u"%f", 1); },
      [] { FormatU16(u"%q", 1); },
      [] { FormatU16(u"ends with %"); },
      [] { FormatU16(u"ends with %0"); },
      [] { FormatU16(u"%99999999d", 1); },
  };
  int index = 0;
  for (const auto& run : cases) {
    EXPECT_THROW(run(), FormatError) << "case " << index;
    ++index;
  }
}

// The limit counts UTF-16 units, and a pair that would straddle it is dropped whole: limit 3 with
// "ab" plus a pair gives "ab". Limit 0 gives an empty string.
TEST(FormatU16Test, LimitCutsOutputButNeverSplitsASurrogatePair) {
  EXPECT_EQ(FormatU16Limited(5, u"%s", u"abcdefgh"), u"abcde");
  EXPECT_EQ(FormatU16Limited(5, u"ab%d", 123456), u"ab123");
  EXPECT_EQ(FormatU16Limited(0, u"%s", u"abc"), u"");
  EXPECT_EQ(FormatU16Limited(3, u"ab%s", u"\U0001F600"), u"ab");
  EXPECT_EQ(FormatU16Limited(4, u"ab%s", u"\U0001F600x"), u"ab\U0001F600");
  // Nothing past the cut is read, so a bad conversion there goes unnoticed.
  EXPECT_EQ(FormatU16Limited(2, u"abc%d"), u"ab");
  const std::u16string big(5000, u'x');
  EXPECT_EQ(FormatU16Limited(2048, u"%s", big).size(), 2048u);
}

// Text holding '%' and conversion letters, once escaped and formatted with no arguments, comes
// back unchanged.
TEST(FormatU16Test, EscapedTextPrintsAsItself) {
  const std::u16string text = u"50% done %s %d";
  EXPECT_EQ(FormatU16(qv::platform::EscapeFormatText(text)), text);
}

}  // namespace
