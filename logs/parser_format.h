#pragma once
// Characters and text rules of the raw log format, shared by the parser, the
// processed-log writer (byte-order mark) and the producers of raw logs.
//
// A raw log is UTF-16LE text. A "~" makes the next character literal,
// whatever it is; a line ends at the first unescaped CR or LF and every CR/LF
// after it belongs to the same break; a line is cut into fields at each
// unescaped "|"; each field is then unescaped by dropping every "~" and
// keeping the character after it.
#include <cstddef>
#include <string>
#include <string_view>

namespace Quarvelon::Logs {

// The format characters, in their fixed order.
inline constexpr char16_t kFormatChars[] = {u'\uFEFF', u'~', u'|', u'\r', u'\n', u'#'};
inline constexpr char16_t kByteOrderMark = kFormatChars[0];
inline constexpr char16_t kEscapeChar = kFormatChars[1];
inline constexpr char16_t kFieldSeparator = kFormatChars[2];
inline constexpr char16_t kCarriageReturn = kFormatChars[3];
inline constexpr char16_t kLineFeed = kFormatChars[4];
inline constexpr char16_t kCommentMark = kFormatChars[5];

// One line of a text: [begin, end) holds the line as written (escapes still
// in it); next is where the following line starts, meaningful only when
// hasNext (it may equal the text's length).
struct LineCut {
  size_t begin = 0;
  size_t end = 0;
  size_t next = 0;
  bool hasNext = false;
};

// Cuts the line that starts at `start`. REQUIRES: start <= text.size().
LineCut CutLine(std::u16string_view text, size_t start);

// Walks the fields of one line, escapes still in them. A line with n
// unescaped separators has n + 1 fields; an empty line has one empty field.
class FieldCursor {
 public:
  explicit FieldCursor(std::u16string_view line) : line_(line) {}

  // Stores the next field in `field` and answers true, or answers false after
  // the last field.
  bool Next(std::u16string_view& field);

 private:
  std::u16string_view line_;
  size_t pos_ = 0;
  bool done_ = false;
};

// Position of the first unescaped `c` in `s` at or after `from`, or npos.
size_t FindUnescaped(std::u16string_view s, char16_t c, size_t from = 0);

// Replaces `out` with `field` unescaped: every "~" is dropped and the
// character after it kept ("~~" gives "~", a final lone "~" disappears).
void UnescapeTo(std::u16string_view field, std::u16string& out);
std::u16string Unescape(std::u16string_view field);

// The producer's side: escapes "~", "|", CR, LF and "#" so that the value
// reads back unchanged as one field, wherever it stands in a line.
std::u16string EscapeValue(std::u16string_view value);

}  // namespace Quarvelon::Logs
