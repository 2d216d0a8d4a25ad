#pragma once
// A small, type-safe printf-style formatter over char16_t.
//
// The module's log lines and file texts use Windows wide printf formats, where
// "%s" takes a wide string. This formatter reads those formats as written but
// checks every argument against its conversion instead of trusting a va_list,
// so a wrong or missing argument can never read stray memory.
//
// Conversions (flags "-", "+", " ", "#", "0", a width, a precision, "*" for
// either, and the length prefixes h hh l ll L w z j t I I32 I64 are accepted):
//   %s %ws %ls      wide text (std::u16string, std::u16string_view,
//                   const char16_t*); a null pointer prints "(null)"
//   %S %hs          narrow text (std::string, std::string_view, const char*),
//                   decoded as UTF-8; invalid bytes become U+FFFD
//                   Either string kind is accepted by either conversion: the
//                   prefix only says what Windows would expect.
//   %d %i           signed integer     %u %o %x %X  unsigned integer
//   %c %wc %lc %C %hc  one character (char16_t, char or an integer code point)
//   %p              pointer, 16 upper-case hex digits
//   %%              a percent sign
// Integers print at their own width (at least 32 bits): a length prefix never
// truncates the value, so "%ld" of a 64-bit value prints all of it, and "%d" of
// an unsigned value reinterprets its bits as signed at the argument's width
// ("%d" of 0xFFFFFFFFu prints -1, as printf does). Floating point and "%n" are
// not supported.
//
// Errors: a missing argument, an argument of the wrong kind (text for "%d", a
// number for "%s"), an unknown conversion or a format ending inside a
// conversion throw FormatError. Extra arguments are ignored, as in printf.
// Callers that must not fail (the diagnostic logger) catch FormatError and use
// a fallback text.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>

namespace qv::platform {

// Thrown for a format that does not match its arguments.
class FormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One captured argument. Text is held as a view: the argument must outlive
// the formatting call, which a temporary in the same full expression does.
class FormatArg {
 public:
  enum class Kind : uint8_t { kSigned, kUnsigned, kWideText, kNarrowText, kPointer };

  template <typename T>
    requires(std::integral<T> && !std::same_as<T, bool>)
  FormatArg(T value) : size_(static_cast<uint8_t>(sizeof(T))) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kSigned;
      signed_ = static_cast<int64_t>(value);
    } else {
      kind_ = Kind::kUnsigned;
      unsigned_ = static_cast<uint64_t>(value);
    }
  }
  // Floating point has no conversion here; refuse it at compile time rather
  // than let it decay to bool.
  template <std::floating_point T>
  FormatArg(T) = delete;
  FormatArg(bool value) : kind_(Kind::kUnsigned), size_(4), unsigned_(value ? 1 : 0) {}  // NOLINT
  template <typename T>
    requires std::is_enum_v<T>
  FormatArg(T value) : FormatArg(static_cast<std::underlying_type_t<T>>(value)) {}  // NOLINT

  FormatArg(std::u16string_view text) : kind_(Kind::kWideText), wide_(text) {}           // NOLINT
  FormatArg(const std::u16string& text) : kind_(Kind::kWideText), wide_(text) {}         // NOLINT
  FormatArg(const char16_t* text) : kind_(Kind::kWideText), isNull_(text == nullptr) {   // NOLINT
    if (text != nullptr) wide_ = std::u16string_view(text);
  }
  FormatArg(std::string_view text) : kind_(Kind::kNarrowText), narrow_(text) {}          // NOLINT
  FormatArg(const std::string& text) : kind_(Kind::kNarrowText), narrow_(text) {}        // NOLINT
  FormatArg(const char* text) : kind_(Kind::kNarrowText), isNull_(text == nullptr) {     // NOLINT
    if (text != nullptr) narrow_ = std::string_view(text);
  }
  FormatArg(const void* pointer)  // NOLINT
      : kind_(Kind::kPointer), size_(8), unsigned_(reinterpret_cast<uintptr_t>(pointer)) {}
  // A literal nullptr: "(null)" for a text conversion, zero for "%p".
  FormatArg(std::nullptr_t) : kind_(Kind::kPointer), isNull_(true), size_(8) {}  // NOLINT

  Kind kind() const { return kind_; }
  bool isNull() const { return isNull_; }
  // Size in bytes of an integer argument.
  uint8_t size() const { return size_; }
  int64_t signedValue() const { return signed_; }
  uint64_t unsignedValue() const { return unsigned_; }
  std::u16string_view wide() const { return wide_; }
  std::string_view narrow() const { return narrow_; }

 private:
  Kind kind_;
  bool isNull_ = false;
  uint8_t size_ = 0;
  int64_t signed_ = 0;
  uint64_t unsigned_ = 0;
  std::u16string_view wide_;
  std::string_view narrow_;
};

inline constexpr std::size_t kFormatUnlimited = std::numeric_limits<std::size_t>::max();

// Formats `format` with `args`. The result holds at most maxLength UTF-16 code
// units; longer output is cut, never in the middle of a surrogate pair (so the
// result may be one unit shorter than maxLength). Throws FormatError.
std::u16string VFormatU16(std::u16string_view format, std::span<const FormatArg> args,
                          std::size_t maxLength = kFormatUnlimited);

template <typename... Args>
std::u16string FormatU16(std::u16string_view format, const Args&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(0)};
  return VFormatU16(format, std::span<const FormatArg>(packed, sizeof...(Args)));
}

// As FormatU16, cut at maxLength code units.
template <typename... Args>
std::u16string FormatU16Limited(std::size_t maxLength, std::u16string_view format,
                                const Args&... args) {
  const FormatArg packed[] = {FormatArg(args)..., FormatArg(0)};
  return VFormatU16(format, std::span<const FormatArg>(packed, sizeof...(Args)), maxLength);
}

// Doubles every '%' so that `text` can be appended to a format and print as
// itself.
std::u16string EscapeFormatText(std::u16string_view text);

}  // namespace qv::platform
