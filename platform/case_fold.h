#pragma once
// Comparison without regard to case: the one home of the three rules the
// agent uses. Each rule folds unit by unit (or byte by byte), so a folded text
// keeps its length and its other characters.
//
// - ASCII: only the letters A-Z and a-z fold. Names of protocols, XML
//   elements and attributes, switches, GUID texts and file suffixes, as the
//   C runtime compares them in its default locale.
// - Registry: ASCII, Latin-1 (not the division sign), Greek and Cyrillic
//   letters fold; everything else compares exactly. Key paths and value names
//   of the registry store.
// - Unicode: every UTF-16 unit of the Basic Multilingual Plane folds by the
//   C library's simple upper-case mapping of C.UTF-8 (ASCII only when that
//   locale is missing); surrogates compare exactly. File names, the way
//   Windows compares them in a listing.
#include <string>
#include <string_view>

namespace qv::platform {

// ASCII.
char FoldAscii(char c);
char16_t FoldAscii(char16_t c);
bool EqualsAsciiNoCase(std::string_view a, std::string_view b);
bool EqualsAsciiNoCase(std::u16string_view a, std::u16string_view b);
bool StartsWithAsciiNoCase(std::string_view text, std::string_view prefix);
bool StartsWithAsciiNoCase(std::u16string_view text, std::u16string_view prefix);
bool EndsWithAsciiNoCase(std::string_view text, std::string_view suffix);
// `text` with A-Z made lower case (for a text shown or matched in lower case).
std::string LowerAscii(std::string_view text);

// The registry's rule.
char16_t FoldRegistry(char16_t c);
std::u16string FoldRegistry(std::u16string_view text);
bool EqualsRegistryNoCase(std::u16string_view a, std::u16string_view b);

// Unicode simple case mapping, unit by unit.
char16_t FoldUnicode(char16_t c);
std::u16string FoldUnicode(std::u16string_view text);
bool EqualsUnicodeNoCase(std::u16string_view a, std::u16string_view b);

}  // namespace qv::platform
