#include "platform/u16_format.h"

#include <string>

namespace qv::platform {
namespace {

// Replaces undecodable bytes and code points above 0x10FFFF.
constexpr char16_t kReplacement = 0xFFFD;

// Output buffer that stops growing at its limit and remembers that it did.
class BoundedOutput {
 public:
  explicit BoundedOutput(std::size_t maxLength) : max_(maxLength) {}

  bool full() const { return full_; }

  void Put(char16_t unit) {
    if (full_) return;
    // The first unit that would go past the limit is dropped and marks the buffer full. After that
    // every Put is ignored, so the length never exceeds max_. With a limit of 0 the result is
    // empty.
    if (text_.size() >= max_) {
      full_ = true;
      return;
    }
    text_.push_back(unit);
  }
  void Append(std::u16string_view units) {
    for (char16_t unit : units) {
      Put(unit);
      if (full_) return;
    }
  }
  void Repeat(char16_t unit, std::size_t count) {
    for (std::size_t i = 0; i < count && !full_; ++i) Put(unit);
  }

  std::u16string Take() {
    // A cut between the two halves of a surrogate pair would leave half a
    // character; drop it.
    if (full_ && !text_.empty() && text_.back() >= 0xD800 && text_.back() <= 0xDBFF) {
      // Example: with limit 3, "ab" followed by a pair keeps "ab" and the high half. The low half
      // is refused, so the high half is removed here, leaving "ab".
      text_.pop_back();
    }
    return std::move(text_);
  }

 private:
  std::u16string text_;
  std::size_t max_;
  bool full_ = false;
};

void AppendCodePoint(std::u16string& out, uint32_t cp) {
  if (cp > 0x10FFFF) cp = kReplacement;
  if (cp < 0x10000) {
    out.push_back(static_cast<char16_t>(cp));
  } else {
    cp -= 0x10000;
    // Example: 0x1F600 minus 0x10000 is 0xF600, which splits into 0xD83D and 0xDE00.
    out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
  }
}

// Strict UTF-8 decoding; every byte that does not start a well-formed sequence
// becomes U+FFFD.
std::u16string DecodeUtf8(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out.push_back(b0);
      ++i;
      continue;
    }
    int extra = 0;
    uint32_t cp = 0;
    uint32_t min = 0;
    // The lead-byte ranges leave out 0xC0, 0xC1 and 0xF5 to 0xFF. The `min` check below refuses
    // the remaining overlong forms.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      extra = 1;
      cp = b0 & 0x1F;
      min = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      extra = 2;
      cp = b0 & 0x0F;
      min = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      extra = 3;
      cp = b0 & 0x07;
      min = 0x10000;
    } else {
      out.push_back(kReplacement);
      ++i;
      continue;
    }
    // The bounds check makes sure the last continuation byte exists before it is read.
    bool ok = i + static_cast<std::size_t>(extra) < bytes.size();
    for (int k = 1; ok && k <= extra; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (b & 0x3F);
      }
    }
    if (!ok || cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out.push_back(kReplacement);
      // Only one byte is consumed on failure. Example: a truncated "\xE2\x82" at the end yields
      // two U+FFFD, one for each byte.
      ++i;
      continue;
    }
    AppendCodePoint(out, cp);
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  std::size_t width = 0;
  bool hasPrecision = false;
  std::size_t precision = 0;
  char16_t conversion = 0;
};

// The message is prefixed with "format: ".
[[noreturn]] void Fail(const std::string& what) { throw FormatError("format: " + what); }

class Formatter {
 public:
  Formatter(std::u16string_view format, std::span<const FormatArg> args, std::size_t maxLength)
      : format_(format), args_(args), out_(maxLength) {}

  std::u16string Run() {
    std::size_t i = 0;
    // Once the output is full, the rest of the format is not examined, including any conversion
    // that would fail.
    while (i < format_.size() && !out_.full()) {
      const char16_t c = format_[i];
      if (c != u'%') {
        out_.Put(c);
        ++i;
        continue;
      }
      i = Conversion(i + 1);
    }
    return out_.Take();
  }

 private:
  const FormatArg& NextArg(std::size_t position) {
    if (next_ >= args_.size()) {
      Fail("missing argument for the conversion at offset " + std::to_string(position));
    }
    return args_[next_++];
  }

  static bool IsInteger(const FormatArg& arg) {
    return arg.kind() == FormatArg::Kind::kSigned || arg.kind() == FormatArg::Kind::kUnsigned;
  }

  int64_t StarValue(std::size_t position) {
    const FormatArg& arg = NextArg(position);
    if (!IsInteger(arg)) Fail("'*' needs an integer argument at offset " + std::to_string(position));
    if (arg.kind() == FormatArg::Kind::kSigned) return arg.signedValue();
    const uint64_t v = arg.unsignedValue();
    // A signed value is passed through as it is, and the later limit checks catch large ones. An
    // unsigned value above INT32_MAX is clamped first.
    return v > static_cast<uint64_t>(INT32_MAX) ? INT32_MAX : static_cast<int64_t>(v);
  }

  std::size_t Number(std::size_t& i) {
    std::size_t value = 0;
    while (i < format_.size() && format_[i] >= u'0' && format_[i] <= u'9') {
      value = value * 10 + static_cast<std::size_t>(format_[i] - u'0');
      // The running value is checked after each digit, so it cannot overflow. More than 1000000
      // throws.
      if (value > 1000000) Fail("width or precision too large");
      ++i;
    }
    return value;
  }

  // Parses and prints the conversion whose text starts at `i` (just after the
  // '%'); returns the offset after it.
  std::size_t Conversion(std::size_t i) {
    // `start` is the offset of the '%'. Every error message for this conversion reports it.
    const std::size_t start = i - 1;
    Spec spec;
    for (; i < format_.size(); ++i) {
      const char16_t f = format_[i];
      if (f == u'-') {
        spec.left = true;
      } else if (f == u'+') {
        spec.plus = true;
      } else if (f == u' ') {
        spec.space = true;
      } else if (f == u'#') {
        spec.alternate = true;
      } else if (f == u'0') {
        spec.zero = true;
      } else {
        break;
      }
    }
    if (i < format_.size() && format_[i] == u'*') {
      const int64_t w = StarValue(start);
      // A negative '*' width means left-justify, using its magnitude: -5 works like "%-5".
      if (w < 0) {
        spec.left = true;
        spec.width = static_cast<std::size_t>(-w);
      } else {
        spec.width = static_cast<std::size_t>(w);
      }
      if (spec.width > 1000000) Fail("width too large");
      ++i;
    } else {
      spec.width = Number(i);
    }
    if (i < format_.size() && format_[i] == u'.') {
      ++i;
      spec.hasPrecision = true;
      if (i < format_.size() && format_[i] == u'*') {
        const int64_t p = StarValue(start);
        if (p < 0) {
          // A negative '*' precision counts as no precision at all.
          spec.hasPrecision = false;
        } else {
          spec.precision = static_cast<std::size_t>(p);
          if (spec.precision > 1000000) Fail("precision too large");
        }
        ++i;
      } else {
        spec.precision = Number(i);
      }
    }
    // Length prefixes. Only "h" and "w"/"l" matter, and only to the text
    // conversions, which accept both string kinds anyway; integers keep their
    // own width.
    auto starts = [&](std::u16string_view token) {
      return format_.substr(i, token.size()) == token;
    };
    // Three-character prefixes are tested before the single 'I', and "hh"/"ll" before 'h'/'l', so
    // "%I64d" and "%lld" consume the whole prefix.
    if (starts(u"I64") || starts(u"I32")) {
      i += 3;
    } else if (starts(u"hh") || starts(u"ll")) {
      i += 2;
    } else if (i < format_.size() &&
               (format_[i] == u'h' || format_[i] == u'l' || format_[i] == u'L' ||
                format_[i] == u'w' || format_[i] == u'z' || format_[i] == u'j' ||
                format_[i] == u't' || format_[i] == u'I' || format_[i] == u'q')) {
      ++i;
    }
    if (i >= format_.size()) Fail("format ends inside the conversion at offset " + std::to_string(start));
    spec.conversion = format_[i];
    ++i;
    switch (spec.conversion) {
      case u'%':
        out_.Put(u'%');
        break;
      case u'd':
      case u'i':
      case u'u':
      case u'o':
      case u'x':
      case u'X':
        Integer(spec, NextArg(start), start);
        break;
      case u'p':
        Pointer(spec, NextArg(start), start);
        break;
      case u'c':
      case u'C':
        Character(spec, NextArg(start), start);
        break;
      case u's':
      case u'S':
        Text(spec, NextArg(start), start);
        break;
      case u'n':
        // No break follows, because Fail never returns.
        Fail("%n is not supported");
      default:
        Fail("unknown conversion at offset " + std::to_string(start));
    }
    return i;
  }

  void Pad(const Spec& spec, std::size_t length, bool before) {
    if (spec.width <= length) return;
    // Padding is written before the text when the field is not left-justified, and after it when
    // it is.
    if (before != spec.left) out_.Repeat(u' ', spec.width - length);
  }

  void Field(const Spec& spec, std::u16string_view text) {
    Pad(spec, text.size(), true);
    out_.Append(text);
    Pad(spec, text.size(), false);
  }

  static std::u16string Digits(uint64_t value, unsigned base, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::u16string text;
    // The do/while makes zero print as "0" rather than nothing.
    do {
      text.insert(text.begin(), static_cast<char16_t>(digits[value % base]));
      value /= base;
    } while (value != 0);
    return text;
  }

  void Integer(const Spec& spec, const FormatArg& arg, std::size_t position) {
    if (!IsInteger(arg)) Fail("integer conversion given a non-integer at offset " + std::to_string(position));
    // An argument wider than four bytes keeps all 64 bits. A narrower one is cut to 32 bits, so -1
    // printed with %u gives 4294967295.
    const bool wide = arg.size() > 4;
    const bool isSigned = spec.conversion == u'd' || spec.conversion == u'i';
    bool negative = false;
    uint64_t magnitude = 0;
    if (isSigned) {
      int64_t v = arg.kind() == FormatArg::Kind::kSigned ? arg.signedValue()
                  : wide ? static_cast<int64_t>(arg.unsignedValue())
                         : static_cast<int64_t>(static_cast<int32_t>(static_cast<uint32_t>(arg.unsignedValue())));
      negative = v < 0;
      // Negating in unsigned arithmetic also handles INT64_MIN.
      magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    } else {
      uint64_t v = arg.kind() == FormatArg::Kind::kUnsigned ? arg.unsignedValue()
                                                             : static_cast<uint64_t>(arg.signedValue());
      magnitude = wide ? v : static_cast<uint32_t>(v);
    }
    unsigned base = 10;
    if (spec.conversion == u'o') base = 8;
    if (spec.conversion == u'x' || spec.conversion == u'X') base = 16;
    std::u16string digits;
    // With precision 0, the value 0 prints no digits at all.
    if (!(spec.hasPrecision && spec.precision == 0 && magnitude == 0)) {
      digits = Digits(magnitude, base, spec.conversion == u'X');
    }
    if (spec.hasPrecision && digits.size() < spec.precision) {
      digits.insert(0, spec.precision - digits.size(), u'0');
    }
    std::u16string prefix;
    if (isSigned) {
      if (negative) {
        prefix = u"-";
      } else if (spec.plus) {
        prefix = u"+";
      } else if (spec.space) {
        prefix = u" ";
      }
    } else if (spec.alternate && magnitude != 0) {
      if (spec.conversion == u'x') prefix = u"0x";
      if (spec.conversion == u'X') prefix = u"0X";
      // The octal prefix is added only when the digits, after precision padding, do not already
      // begin with '0'.
      if (spec.conversion == u'o' && (digits.empty() || digits[0] != u'0')) prefix = u"0";
    }
    // The zero flag is ignored when left-justifying or when a precision is given. Example: "%05d"
    // with -42 gives prefix "-" and digits "0042", so "-0042".
    if (spec.zero && !spec.left && !spec.hasPrecision &&
        prefix.size() + digits.size() < spec.width) {
      digits.insert(0, spec.width - prefix.size() - digits.size(), u'0');
    }
    Field(spec, prefix + digits);
  }

  void Pointer(const Spec& spec, const FormatArg& arg, std::size_t position) {
    if (arg.kind() != FormatArg::Kind::kPointer && !IsInteger(arg)) {
      Fail("%p given text at offset " + std::to_string(position));
    }
    std::u16string digits = Digits(arg.unsignedValue(), 16, true);
    // Always 16 uppercase digits: 0x1A prints as "000000000000001A".
    if (digits.size() < 16) digits.insert(0, 16 - digits.size(), u'0');
    Field(spec, digits);
  }

  void Character(const Spec& spec, const FormatArg& arg, std::size_t position) {
    if (!IsInteger(arg)) Fail("%c given a non-integer at offset " + std::to_string(position));
    uint64_t cp = arg.kind() == FormatArg::Kind::kSigned ? static_cast<uint64_t>(arg.signedValue())
                                                          : arg.unsignedValue();
    // A plain char holding a byte above 0x7F arrives sign-extended; take the
    // byte (Latin-1), as the runtime would for its own code page.
    if (arg.size() == 1) cp &= 0xFF;
    std::u16string text;
    // Values above 0x10FFFF print U+FFFD. Others become one unit or a surrogate pair.
    AppendCodePoint(text, cp > 0x10FFFF ? kReplacement : static_cast<uint32_t>(cp));
    Field(spec, text);
  }

  void Text(const Spec& spec, const FormatArg& arg, std::size_t position) {
    std::u16string decoded;
    std::u16string_view text;
    // A null text or pointer argument prints "(null)" instead of failing.
    if (arg.isNull() && (arg.kind() == FormatArg::Kind::kWideText ||
                         arg.kind() == FormatArg::Kind::kNarrowText ||
                         arg.kind() == FormatArg::Kind::kPointer)) {
      text = u"(null)";
    } else if (arg.kind() == FormatArg::Kind::kWideText) {
      text = arg.wide();
    } else if (arg.kind() == FormatArg::Kind::kNarrowText) {
      decoded = DecodeUtf8(arg.narrow());
      text = decoded;
    } else {
      Fail("text conversion given a non-text argument at offset " + std::to_string(position));
    }
    // Precision counts UTF-16 units: "%.3s" of "abcdef" gives "abc".
    if (spec.hasPrecision && text.size() > spec.precision) text = text.substr(0, spec.precision);
    Field(spec, text);
  }

  std::u16string_view format_;
  std::span<const FormatArg> args_;
  std::size_t next_ = 0;
  BoundedOutput out_;
};

}  // namespace

std::u16string VFormatU16(std::u16string_view format, std::span<const FormatArg> args,
                          std::size_t maxLength) {
  // Each call builds a fresh Formatter, so argument counting starts at the first argument every
  // time.
  return Formatter(format, args, maxLength).Run();
}

std::u16string EscapeFormatText(std::u16string_view text) {
  std::u16string out;
  out.reserve(text.size());
  for (char16_t c : text) {
    out.push_back(c);
    // Every '%' is doubled, so the result used as a format prints the text as it is: "50%" becomes
    // "50%%".
    if (c == u'%') out.push_back(u'%');
  }
  return out;
}

}  // namespace qv::platform
