#pragma once
// The log record: one event of a raw log as an ordered map from field id to
// wide text, at most one entry per id, iterated in ascending id order. The
// parser fills it from a data line; processors, filters and the processed-log
// writer read and change it. Copies are deep.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace Quarvelon::Logs {

class DeclarationParser;

class LineParser {
 public:
  using FieldMap = std::map<int32_t, std::u16string>;

  LineParser() = default;
  LineParser(const LineParser&) = default;
  LineParser& operator=(const LineParser&) = default;
  LineParser(LineParser&&) = default;
  LineParser& operator=(LineParser&&) = default;
  virtual ~LineParser() = default;

  // Replaces the record with the fields of a data line (escapes still in it):
  // value i goes to the i-th declared id, values beyond the declared columns
  // are dropped, a column the line does not reach stays absent, an empty value
  // is present with empty text. True when the record holds fields 1 and 2.
  bool Parse(const DeclarationParser& declaration, std::u16string_view line);

  // The field's text, NUL-terminated, or null when the field is absent. The
  // pointer stays valid until that field is changed or the record destroyed.
  const char16_t* GetField(int32_t id) const;

  // Replaces or inserts the field's text; a null value removes the field (no
  // effect when it is absent).
  void SetField(int32_t id, const char16_t* value);
  // Replaces or inserts the field's text (embedded U+0000 kept as is).
  void SetField(int32_t id, std::u16string value);

  // The field's text to change in place, or null when the field is absent.
  // Valid until the field is removed or the record destroyed.
  std::u16string* MutableField(int32_t id) {
    const auto it = fields_.find(id);
    return it == fields_.end() ? nullptr : &it->second;
  }
  bool HasField(int32_t id) const { return fields_.count(id) != 0; }

  // All fields in ascending id order.
  const FieldMap& GetFields() const { return fields_; }

  void Clear() { fields_.clear(); }

  friend bool operator==(const LineParser& a, const LineParser& b) { return a.fields_ == b.fields_; }

 private:
  FieldMap fields_;
};

}  // namespace Quarvelon::Logs
