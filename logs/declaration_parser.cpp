#include "logs/declaration_parser.h"

#include <bitset>
#include <limits>
#include <string>

#include "logs/field_names.h"
#include "logs/parser_format.h"

namespace Quarvelon::Logs {

int32_t ReadDecimalLikeWtoi(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == u' ' || (text[i] >= u'\t' && text[i] <= u'\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == u'+' || text[i] == u'-')) {
    negative = text[i] == u'-';
    ++i;
  }
  // Accumulate with a ceiling just past the 32-bit range, so that huge digit
  // runs neither overflow nor wrap into the accepted range.
  constexpr int64_t kCeiling = int64_t{std::numeric_limits<int32_t>::max()} + 1;
  int64_t value = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    value = value * 10 + (text[i] - u'0');
    if (value > kCeiling) value = kCeiling;
  }
  if (negative) value = -value;
  if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);  // -kCeiling is INT32_MIN
}

bool DeclarationParser::Parse(std::u16string_view line) {
  ids_.clear();
  std::bitset<kFieldCount> seen;
  FieldCursor cursor(line);
  std::u16string_view rawField;
  std::u16string field;
  while (cursor.Next(rawField)) {
    UnescapeTo(rawField, field);
    // The label after ":" never changes the id: reading stops at the first
    // character that is not a digit, and ":" is none.
    const size_t colon = FindUnescaped(field, u':');
    const int32_t id = ReadDecimalLikeWtoi(std::u16string_view(field).substr(0, colon));
    if (id < kMinFieldId || id > kMaxFieldId) return false;
    if (seen.test(static_cast<size_t>(id))) return false;
    seen.set(static_cast<size_t>(id));
    ids_.push_back(id);
  }
  return seen.test(Field::kCode) && seen.test(Field::kUtc);
}

int32_t DeclarationParser::FindColumn(int32_t id) const {
  for (size_t i = 0; i < ids_.size(); ++i) {
    if (ids_[i] == id) return static_cast<int32_t>(i);
  }
  return -1;
}

}  // namespace Quarvelon::Logs
