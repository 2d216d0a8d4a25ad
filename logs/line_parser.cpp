/*
 * Fills and edits a record of field texts keyed by declared field ids: Parse sends the i-th value
 * of a line to the i-th declared id, unescaped, and the accessors read, replace or remove fields.
 */
#include "logs/line_parser.h"

#include "logs/declaration_parser.h"
#include "logs/field_names.h"
#include "logs/parser_format.h"

namespace Quarvelon::Logs {

bool LineParser::Parse(const DeclarationParser& declaration, std::u16string_view line) {
  // Cleared first so no field of an earlier line survives into this record.
  fields_.clear();
  const auto& ids = declaration.GetFieldIds();
  FieldCursor cursor(line);
  std::u16string_view rawField;
  // Fields past the declared columns are dropped, so the walk stops there.
  for (size_t column = 0; column < ids.size() && cursor.Next(rawField); ++column) {
    // operator[] inserts the id before unescaping, so an empty value is present with empty text.
    UnescapeTo(rawField, fields_[ids[column]]);
  }
  // On false, the fields that were parsed stay in the record.
  return HasField(Field::kCode) && HasField(Field::kUtc);
}

const char16_t* LineParser::GetField(int32_t id) const {
  auto it = fields_.find(id);
  return it == fields_.end() ? nullptr : it->second.c_str();
}

void LineParser::SetField(int32_t id, const char16_t* value) {
  if (value == nullptr) {
    fields_.erase(id);
    return;
  }
  fields_[id] = value;
}

void LineParser::SetField(int32_t id, std::u16string value) { fields_[id] = std::move(value); }

}  // namespace Quarvelon::Logs
