#pragma once
// Text conversions between wide (UTF-16) and narrow (UTF-8) strings.
#include <cstddef>
#include <string>

namespace Quarvelon::Xpf {

// Both clear the output first, treat a null or empty input as success, and
// return false only when a non-empty input yields nothing. Ill-formed input
// (unpaired surrogates, invalid UTF-8) becomes U+FFFD, never a failure.

// `byteCount`, when not null, receives the size of `out` in bytes.
bool WideToUtf8(std::string& out, const char16_t* wide, std::size_t* byteCount = nullptr);
bool WideToUtf8(std::string& out, const std::u16string& wide, std::size_t* byteCount = nullptr);
bool Utf8ToWide(std::u16string& out, const char* narrow);
bool Utf8ToWide(std::u16string& out, const std::string& narrow);

}  // namespace Quarvelon::Xpf
