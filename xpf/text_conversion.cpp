/*
 * Converts between UTF-16 and UTF-8 through the platform's UTF routines; each pointer overload
 * copies its text into a string and calls the string overload.
 */
#include "xpf/text_conversion.h"

#include "platform/utf.h"

namespace Quarvelon::Xpf {

bool WideToUtf8(std::string& out, const std::u16string& wide, std::size_t* byteCount) {
  out.clear();
  // Zeroed before the early return, so an empty input reports 0 bytes; after conversion it holds
  // out.size(), e.g. u"é" gives 2.
  if (byteCount != nullptr) *byteCount = 0;
  if (wide.empty()) return true;
  out = qv::platform::Utf16ToUtf8(wide);
  if (byteCount != nullptr) *byteCount = out.size();
  return !out.empty();
}

bool WideToUtf8(std::string& out, const char16_t* wide, std::size_t* byteCount) {
  if (wide == nullptr) {
    out.clear();
    if (byteCount != nullptr) *byteCount = 0;
    return true;
  }
  return WideToUtf8(out, std::u16string(wide), byteCount);
}

bool Utf8ToWide(std::u16string& out, const std::string& narrow) {
  out.clear();
  if (narrow.empty()) return true;
  out = qv::platform::Utf8ToUtf16(narrow);
  return !out.empty();
}

bool Utf8ToWide(std::u16string& out, const char* narrow) {
  if (narrow == nullptr) {
    out.clear();
    return true;
  }
  return Utf8ToWide(out, std::string(narrow));
}

}  // namespace Quarvelon::Xpf
