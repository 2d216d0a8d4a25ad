/*
 * Implements the three case rules declared in the header. Each public equality or prefix test
 * hands a per-unit fold function to EqualsFolded, which compares lengths first and then the folded
 * units pair by pair, so no folded copy is built. The ASCII and registry rules are plain range
 * arithmetic. The Unicode rule asks the C library about each non-ASCII unit through a C.UTF-8
 * locale that is opened once per process and shared by every later call.
 */
#include "platform/case_fold.h"

#include <locale.h>

#include <cwctype>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace qv::platform {
namespace {

// Folds both texts unit by unit with `fold` and compares them.
template <typename Char, typename Fold>
bool EqualsFolded(std::basic_string_view<Char> a, std::basic_string_view<Char> b, Fold fold) {
  // Every fold maps one unit to one unit, so texts of unequal length can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

template <typename Char>
bool StartsWithAscii(std::basic_string_view<Char> text, std::basic_string_view<Char> prefix) {
  // An empty prefix matches any text, and a prefix longer than the text never matches.
  return text.size() >= prefix.size() &&
         EqualsFolded(text.substr(0, prefix.size()), prefix, [](Char c) { return FoldAscii(c); });
}

// The C.UTF-8 locale, opened once and never freed: a host that unloads the
// library holding this code leaves it unreferenced, which the leak checker of
// sanitizer builds would report at exit.
locale_t Utf8Locale() {
  // The static initialiser runs once and is thread-safe. When C.UTF-8 cannot be opened, the stored
  // value is the null locale and FoldUnicode falls back to ASCII.
  static const locale_t utf8 = [] {
    locale_t opened = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
#if defined(__SANITIZE_ADDRESS__)
    if (opened != static_cast<locale_t>(0)) __lsan_ignore_object(opened);
#endif
    return opened;
  }();
  return utf8;
}

}  // namespace

char FoldAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 0x20) : c; }

char16_t FoldAscii(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - 0x20) : c; }

bool EqualsAsciiNoCase(std::string_view a, std::string_view b) {
  return EqualsFolded(a, b, [](char c) { return FoldAscii(c); });
}

bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b) {
  return EqualsFolded(a, b, [](char16_t c) { return FoldAscii(c); });
}

bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix) { return StartsWithAscii(text, prefix); }

bool StartsWithAsciiNoCase(std::u16string_view text, std::u16string_view prefix) {
  return StartsWithAscii(text, prefix);
}

bool EndsWithAsciiNoCase(std::string_view text, std::string_view suffix) {
  // For example, "report.XML" ends with ".xml" because only its last four units are compared
  // folded.
  return text.size() >= suffix.size() && EqualsAsciiNoCase(text.substr(text.size() - suffix.size()), suffix);
}

std::string LowerAscii(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  }
  return lower;
}

char16_t FoldRegistry(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 0x20);
  if (c < 0x80) return c;
  // Latin-1 letters (not the division sign), Greek and Cyrillic lower case.
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<char16_t>(c - 0x20);
  // Final sigma (0x3C2) is left out of the range, so it does not fold onto 0x3A2; 0x3C3 folds to
  // 0x3A3.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 0x20);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 0x20);
  // The second Cyrillic block sits 0x50 above its capitals, so 0x451 folds to 0x401.
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 0x50);
  // Any other unit, such as 0xFF or a Latin Extended letter, stays as it is and compares exactly.
  return c;
}

std::u16string FoldRegistry(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = FoldRegistry(c);
  return folded;
}

bool EqualsRegistryNoCase(std::u16string_view a, std::u16string_view b) {
  return EqualsFolded(a, b, [](char16_t c) { return FoldRegistry(c); });
}

char16_t FoldUnicode(char16_t c) {
  if (c < 0x80) return FoldAscii(c);
  const locale_t utf8 = Utf8Locale();
  // Surrogate halves are left alone, so a pair outside the Basic Multilingual Plane compares
  // exactly.
  if (utf8 == static_cast<locale_t>(0) || (c >= 0xD800 && c <= 0xDFFF)) return c;
  const wint_t upper = ::towupper_l(static_cast<wint_t>(c), utf8);
  // A mapping beyond 0xFFFF cannot fit one unit, so the unit stays unchanged and the folded text
  // keeps its length.
  return upper <= 0xFFFF ? static_cast<char16_t>(upper) : c;
}

std::u16string FoldUnicode(std::u16string_view text) {
  std::u16string folded(text);
  for (char16_t& c : folded) c = FoldUnicode(c);
  return folded;
}

bool EqualsUnicodeNoCase(std::u16string_view a, std::u16string_view b) {
  return EqualsFolded(a, b, [](char16_t c) { return FoldUnicode(c); });
}

}  // namespace qv::platform
