/*
 * Converts a RegistryHive to and from a line-based text form. FormatRegistryText writes the
 * header, then for each key a bracketed path line followed by one `"name" = TYPE payload` line per
 * value. The payload is a quoted string, a decimal DWORD or hex bytes, whichever carries the data
 * exactly. ParseRegistryText reads the same form line by line, tracks the current key, and hands
 * each value line to ParseValueLine, which uses LineParser. The escapes AppendQuoted writes are
 * exactly the ones LineParser::Quoted decodes. Any parse failure empties the hive and reports the
 * line number.
 */
#include "platform/registry.h"

#include <charconv>

#include "platform/utf.h"

// The human-readable text form of a hive: the header, then each key in
// brackets followed by its values, one per line.

namespace qv::platform {

namespace {

// Starts every formatted text. When parsed back, its first line is skipped as a comment and its
// second is the version line that ParseRegistryText checks.
constexpr char kFileHeader[] =
    "# QvAgent local-machine registry. Rewritten whole on every change; edit it with qvreg.\n"
    "version 1\n";

// Used to keep valid surrogate pairs together and to escape lone halves.
bool IsHighSurrogate(char16_t c) { return c >= 0xD800 && c <= 0xDBFF; }
bool IsLowSurrogate(char16_t c) { return c >= 0xDC00 && c <= 0xDFFF; }

// Returns null for any other type number, so the caller writes such types as plain decimal
// instead.
const char* TypeName(uint32_t type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
    default: return nullptr;
  }
}

// Tries the five names first, then plain decimal. A type that FormatRegistryText wrote as, say,
// "7" reads back as 7. An empty word fails both ways.
bool TypeFromName(std::string_view name, uint32_t* type) {
  for (uint32_t t : {REG_NONE, REG_SZ, REG_EXPAND_SZ, REG_BINARY, REG_DWORD}) {
    if (name == TypeName(t)) {
      *type = t;
      return true;
    }
  }
  auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), *type);
  return ec == std::errc() && end == name.data() + name.size() && !name.empty();
}

void AppendUnitEscape(std::string& out, char16_t unit) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(unit >> shift) & 0xF];
}

// Quoted UTF-8 text; every code unit that UTF-8 cannot carry on one line
// exactly (controls, NUL, unpaired surrogates) is written as \uXXXX.
void AppendQuoted(std::string& out, std::u16string_view text) {
  out += '"';
  // Units that need no escape are gathered into a run and converted with Utf16ToUtf8 in one call.
  // flush(i) writes the pending run just before an escape, so output order is kept.
  size_t runStart = 0;
  auto flush = [&](size_t end) {
    if (end > runStart) out += Utf16ToUtf8(text.substr(runStart, end - runStart));
  };
  for (size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    if (IsHighSurrogate(c) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
      ++i;
      continue;
    }
    const char* escape = nullptr;
    switch (c) {
      case u'"': escape = "\\\""; break;
      case u'\\': escape = "\\\\"; break;
      case u'\n': escape = "\\n"; break;
      case u'\r': escape = "\\r"; break;
      case u'\t': escape = "\\t"; break;
      default: break;
    }
    // Newline, carriage return and tab also match here, but their named escape is chosen first.
    const bool needsUnitEscape = c < 0x20 || c == 0x7F || IsHighSurrogate(c) || IsLowSurrogate(c);
    if (escape == nullptr && !needsUnitEscape) continue;
    flush(i);
    if (escape != nullptr) {
      out += escape;
    } else {
      AppendUnitEscape(out, c);
    }
    // The next run starts just after the escaped unit.
    runStart = i + 1;
  }
  flush(text.size());
  out += '"';
}

// Two lowercase digits per byte, with no separators. Empty data gives just "hex:".
void AppendHex(std::string& out, const std::vector<uint8_t>& data) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "hex:";
  for (uint8_t b : data) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
}

// String data that the quoted form carries exactly: whole UTF-16 units with
// one terminating zero at the end.
bool IsQuotableString(const RegValue& value) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return false;
  const auto& d = value.data;
  // Example: "A" stored as 41 00 00 00 passes. Odd sizes, or data with no final zero unit, fall
  // through to the hex form.
  return d.size() >= 2 && d.size() % 2 == 0 && d[d.size() - 2] == 0 && d[d.size() - 1] == 0;
}

// Cursor over one line whose position only moves forward. Each reader skips spaces and tabs first,
// so tokens may be separated by any number of blanks.
class LineParser {
 public:
  explicit LineParser(std::string_view line) : line_(line) {}

  void SkipBlanks() {
    while (pos_ < line_.size() && (line_[pos_] == ' ' || line_[pos_] == '\t')) ++pos_;
  }
  bool AtEnd() {
    SkipBlanks();
    return pos_ >= line_.size();
  }
  bool Consume(char c) {
    SkipBlanks();
    if (pos_ < line_.size() && line_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // Reads up to the next blank. Returns an empty view at the end of the line.
  std::string_view Word() {
    SkipBlanks();
    const size_t start = pos_;
    while (pos_ < line_.size() && line_[pos_] != ' ' && line_[pos_] != '\t') ++pos_;
    return line_.substr(start, pos_ - start);
  }
  bool PeekIs(char c) {
    SkipBlanks();
    return pos_ < line_.size() && line_[pos_] == c;
  }

  // A quoted text (the opening quote is next). False with `*error` set.
  bool Quoted(std::u16string* text, std::string* error) {
    text->clear();
    if (!Consume('"')) {
      *error = "expected '\"'";
      return false;
    }
    // Unescaped bytes are copied as a run and converted together. ParseRegistryText has already
    // checked that the whole line is valid UTF-8.
    size_t runStart = pos_;
    auto flush = [&] {
      if (pos_ > runStart) *text += Utf8ToUtf16(line_.substr(runStart, pos_ - runStart));
    };
    while (pos_ < line_.size()) {
      const unsigned char c = static_cast<unsigned char>(line_[pos_]);
      if (c == '"') {
        flush();
        ++pos_;
        return true;
      }
      // Raw control bytes are refused. They can appear only as escapes, which is how AppendQuoted
      // writes them.
      if (c < 0x20 || c == 0x7F) {
        *error = "control character inside quoted text";
        return false;
      }
      if (c != '\\') {
        ++pos_;
        continue;
      }
      flush();
      // A backslash as the last character leaves the loop and is reported as unterminated text.
      if (pos_ + 1 >= line_.size()) break;
      const char e = line_[pos_ + 1];
      pos_ += 2;
      switch (e) {
        case '"': *text += u'"'; break;
        case '\\': *text += u'\\'; break;
        case 'n': *text += u'\n'; break;
        case 'r': *text += u'\r'; break;
        case 't': *text += u'\t'; break;
        case 'u': {
          uint16_t unit = 0;
          if (pos_ + 4 > line_.size()) {
            *error = "short \\u escape";
            return false;
          }
          auto [end, ec] = std::from_chars(line_.data() + pos_, line_.data() + pos_ + 4, unit, 16);
          if (ec != std::errc() || end != line_.data() + pos_ + 4) {
            *error = "bad \\u escape";
            return false;
          }
          *text += static_cast<char16_t>(unit);
          pos_ += 4;
          break;
        }
        default:
          *error = std::string("unknown escape \\") + e;
          return false;
      }
      runStart = pos_;
    }
    *error = "unterminated quoted text";
    return false;
  }

 private:
  std::string_view line_;
  size_t pos_ = 0;
};

// Example: "hex:0aff" gives {0x0A, 0xFF}, and "hex:" alone gives empty data. An odd digit count is
// refused before `data` is cleared.
bool ParseHexBytes(std::string_view word, std::vector<uint8_t>* data) {
  if (!word.starts_with("hex:")) return false;
  word.remove_prefix(4);
  if (word.size() % 2 != 0) return false;
  data->clear();
  data->reserve(word.size() / 2);
  for (size_t i = 0; i < word.size(); i += 2) {
    uint8_t byte = 0;
    auto [end, ec] = std::from_chars(word.data() + i, word.data() + i + 2, byte, 16);
    if (ec != std::errc() || end != word.data() + i + 2) return false;
    data->push_back(byte);
  }
  return true;
}

// Accepts decimal or 0x-prefixed hex: "0x10" gives 16. A bare "0x", or a number that does not fit
// in 32 bits, returns false.
bool ParseDword(std::string_view word, uint32_t* value) {
  int base = 10;
  if (word.starts_with("0x") || word.starts_with("0X")) {
    word.remove_prefix(2);
    base = 16;
  }
  if (word.empty()) return false;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), *value, base);
  return ec == std::errc() && end == word.data() + word.size();
}

// One value line: "name" = TYPE payload.
bool ParseValueLine(std::string_view line, RegValue* value, std::string* error) {
  LineParser p(line);
  if (!p.Quoted(&value->name, error)) return false;
  if (!p.Consume('=')) {
    *error = "expected '=' after the value name";
    return false;
  }
  uint32_t type = 0;
  const std::string_view typeWord = p.Word();
  if (!TypeFromName(typeWord, &type)) {
    *error = "unknown value type '" + std::string(typeWord) + "'";
    return false;
  }
  value->type = static_cast<RegType>(type);
  // Quoted data is allowed only for the string types. The hex form is accepted for every type, and
  // a bare number only for REG_DWORD.
  if (p.PeekIs('"')) {
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
      *error = "quoted data for a type that is not a string";
      return false;
    }
    std::u16string text;
    if (!p.Quoted(&text, error)) return false;
    value->data = StringToRegData(text);
  } else {
    const std::string_view payload = p.Word();
    if (payload.starts_with("hex:")) {
      if (!ParseHexBytes(payload, &value->data)) {
        *error = "bad hexadecimal data";
        return false;
      }
    } else if (type == REG_DWORD) {
      uint32_t number = 0;
      if (!ParseDword(payload, &number)) {
        *error = "bad REG_DWORD number '" + std::string(payload) + "'";
        return false;
      }
      value->data = DwordToRegData(number);
    } else {
      *error = "missing or bad data";
      return false;
    }
  }
  // Only one payload is allowed per line.
  if (!p.AtEnd()) {
    *error = "unexpected text after the data";
    return false;
  }
  return true;
}

// Trailing carriage returns are removed too, so text with CRLF line ends parses the same as text
// with LF.
std::string Trim(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return std::string(text);
}

}  // namespace

std::string FormatRegistryText(const RegistryHive& hive) {
  std::string out = kFileHeader;
  for (const auto& [folded, key] : hive.keys()) {
    out += "\n[";
    out += Utf16ToUtf8(key.path);
    out += "]\n";
    for (const RegValue& value : key.values) {
      AppendQuoted(out, value.name);
      out += " = ";
      const char* typeName = TypeName(value.type);
      // Types without a name are written as decimal, which TypeFromName reads back.
      out += typeName != nullptr ? typeName : std::to_string(static_cast<uint32_t>(value.type));
      out += ' ';
      if (IsQuotableString(value)) {
        std::u16string text;
        // The loop stops before the last two bytes, so the terminating zero is not written. Byte
        // pairs are little-endian: 41 00 becomes u'A'.
        for (size_t i = 0; i + 2 < value.data.size(); i += 2) {
          text += static_cast<char16_t>(value.data[i] | value.data[i + 1] << 8);
        }
        AppendQuoted(out, text);
      } else if (value.type == REG_DWORD && value.data.size() == 4) {
        const uint32_t number = static_cast<uint32_t>(value.data[0]) | static_cast<uint32_t>(value.data[1]) << 8 |
                                static_cast<uint32_t>(value.data[2]) << 16 | static_cast<uint32_t>(value.data[3]) << 24;
        out += std::to_string(number);
      } else {
        AppendHex(out, value.data);
      }
      out += '\n';
    }
  }
  return out;
}

bool ParseRegistryText(std::string_view text, RegistryHive* hive, std::string* error) {
  *hive = RegistryHive();
  RegKeyData* key = nullptr;
  bool versionSeen = false;
  size_t lineNumber = 0;
  auto fail = [&](const std::string& what) {
    *error = "line " + std::to_string(lineNumber) + ": " + what;
    *hive = RegistryHive();
    return false;
  };
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    // Every line is counted, starting at 1, including blank and comment lines, so error numbers
    // match the text.
    ++lineNumber;
    const std::string line = Trim(text.substr(start, end - start));
    start = end + 1;
    // Blank and comment lines are skipped before the UTF-8 check.
    if (line.empty() || line.front() == '#') continue;
    if (!IsValidUtf8(line)) return fail("not valid UTF-8 text");
    if (line.front() == '[') {
      if (line.back() != ']') return fail("key line without a closing ']'");
      const std::u16string path = Utf8ToUtf16(std::string_view(line).substr(1, line.size() - 2));
      if (!IsValidKeyPath(path)) return fail("bad key path");
      // The key created here receives every value line until the next key line.
      key = &hive->CreateKey(path);
      continue;
    }
    if (line.starts_with("version")) {
      // The version line may appear at most once, only before the first key, and must say 1. Text
      // with no version line is still read.
      if (versionSeen || key != nullptr) return fail("'version' must come once, before the first key");
      if (Trim(std::string_view(line).substr(7)) != "1") return fail("unsupported version (this build reads 1)");
      versionSeen = true;
      continue;
    }
    if (line.front() != '"') return fail("unrecognised line");
    if (key == nullptr) return fail("value before the first [key] line");
    RegValue value;
    std::string what;
    if (!ParseValueLine(line, &value, &what)) return fail(what);
    // A second value whose name FindValue already finds in the current key fails the whole parse.
    if (key->FindValue(value.name) != nullptr) return fail("duplicate value '" + Utf16ToUtf8(value.name) + "'");
    key->values.push_back(std::move(value));
  }
  return true;
}

}  // namespace qv::platform
