#include "logs/parser_format.h"

namespace Quarvelon::Logs {

namespace {
inline bool IsLineBreak(char16_t c) { return c == kCarriageReturn || c == kLineFeed; }
}  // namespace

LineCut CutLine(std::u16string_view text, size_t start) {
  const char16_t* const data = text.data();
  const size_t size = text.size();
  LineCut cut;
  cut.begin = start;
  size_t i = start;
  while (i < size) {
    const char16_t c = data[i];
    if (c == kEscapeChar) {
      i += 2;  // the escaped character is stepped over whatever it is
      continue;
    }
    if (IsLineBreak(c)) break;
    ++i;
  }
  if (i >= size) {  // an escape as the very last character may overshoot
    cut.end = size;
    return cut;
  }
  cut.end = i;
  while (i < size && IsLineBreak(data[i])) ++i;
  cut.next = i;
  cut.hasNext = true;
  return cut;
}

size_t FindUnescaped(std::u16string_view s, char16_t c, size_t from) {
  const size_t size = s.size();
  size_t i = from;
  while (i < size) {
    const char16_t ch = s[i];
    if (ch == kEscapeChar) {
      i += 2;
      continue;
    }
    if (ch == c) return i;
    ++i;
  }
  return std::u16string_view::npos;
}

bool FieldCursor::Next(std::u16string_view& field) {
  if (done_) return false;
  const size_t sep = FindUnescaped(line_, kFieldSeparator, pos_);
  if (sep == std::u16string_view::npos) {
    field = line_.substr(pos_);
    done_ = true;
  } else {
    field = line_.substr(pos_, sep - pos_);
    pos_ = sep + 1;
  }
  return true;
}

void UnescapeTo(std::u16string_view field, std::u16string& out) {
  const size_t firstEscape = field.find(kEscapeChar);
  if (firstEscape == std::u16string_view::npos) {
    out.assign(field);
    return;
  }
  // Room for the whole field at once: the text only shrinks, and growing by
  // doubling would hold up to three times a long value while it is copied.
  out.reserve(field.size());
  out.assign(field.substr(0, firstEscape));
  for (size_t i = firstEscape; i < field.size(); ++i) {
    if (field[i] == kEscapeChar) {
      if (++i == field.size()) break;
    }
    out.push_back(field[i]);
  }
}

std::u16string Unescape(std::u16string_view field) {
  std::u16string out;
  UnescapeTo(field, out);
  return out;
}

std::u16string EscapeValue(std::u16string_view value) {
  std::u16string out;
  out.reserve(value.size());
  for (char16_t c : value) {
    if (c == kEscapeChar || c == kFieldSeparator || c == kCarriageReturn || c == kLineFeed ||
        c == kCommentMark) {
      out.push_back(kEscapeChar);
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace Quarvelon::Logs
