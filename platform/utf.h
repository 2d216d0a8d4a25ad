#pragma once
// UTF-8 <-> UTF-16 conversion and UTF-16LE byte helpers.
//
// The conversions behave like the Windows converters with the UTF-8 code page
// and no "fail on invalid" flag: they never fail and never read past the
// input. Every ill-formed piece becomes U+FFFD:
// - UTF-8 -> UTF-16: each maximal subpart of an ill-formed sequence (a stray
//   continuation byte, a truncated sequence, an overlong form, an encoded
//   surrogate, a value above U+10FFFF, the bytes F5..FF, C0, C1) gives one
//   U+FFFD, and decoding resumes at the first byte that could not belong to
//   the sequence. U+0000 is kept.
// - UTF-16 -> UTF-8: an unpaired surrogate (a high one not followed by a low
//   one, or a lone low one) gives U+FFFD (EF BF BD).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::platform {

inline constexpr char16_t kReplacementCharacter = u'\uFFFD';

std::string Utf16ToUtf8(std::u16string_view text);
// Appends the UTF-8 encoding of one code point (at most U+10FFFF) to `out`.
void AppendUtf8(std::string& out, char32_t cp);
std::u16string Utf8ToUtf16(std::string_view text);

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF), so that a round trip through UTF-16 gives back
// the same bytes.
bool IsValidUtf8(std::string_view text);

// Decodes little-endian byte pairs into code units (low byte first), on any
// host byte order. An odd last byte has no partner and is dropped.
std::u16string Utf16FromLeBytes(const void* bytes, std::size_t size);
inline std::u16string Utf16FromLeBytes(std::string_view bytes) {
  return Utf16FromLeBytes(bytes.data(), bytes.size());
}

// Encodes each code unit as two bytes, low byte first. No byte-order mark is
// added; unpaired surrogates are written as they stand.
std::string Utf16ToLeBytes(std::u16string_view text);
// Appends the encoding of `text` to `out`.
void AppendUtf16LeBytes(std::u16string_view text, std::string& out);

}  // namespace qv::platform
