#pragma once
// The declaration of a raw log: its first line says which field id each
// column holds, as "|"-separated fields of the form "<id>" or "<id>:<label>"
// (the label is ignored).
#include <cstdint>
#include <string_view>
#include <vector>

namespace Quarvelon::Logs {

class DeclarationParser {
 public:
  DeclarationParser() = default;
  DeclarationParser(const DeclarationParser&) = default;
  DeclarationParser& operator=(const DeclarationParser&) = default;
  DeclarationParser(DeclarationParser&&) = default;
  DeclarationParser& operator=(DeclarationParser&&) = default;
  virtual ~DeclarationParser() = default;

  // Fills the declared ids from a declaration line (escapes still in it).
  // Each id is read like the C runtime's _wtoi (leading white space, optional
  // sign, decimal digits up to the first other character; no digits reads 0).
  // Fails when an id lies outside 0..38, repeats, or when id 1 ("code") or
  // id 2 ("utc") is missing. After a failure the ids read so far remain.
  bool Parse(std::u16string_view line);

  // The declared field ids in column order.
  const std::vector<int32_t>& GetFieldIds() const { return ids_; }
  size_t GetColumnCount() const { return ids_.size(); }

  // The column that holds field `id`, or -1 when it is not declared.
  int32_t FindColumn(int32_t id) const;

 private:
  std::vector<int32_t> ids_;
};

// Reads a number the way the C runtime's _wtoi does: leading white space, an
// optional sign, then decimal digits up to the first other character. No
// digits read as 0; values beyond the 32-bit range saturate.
int32_t ReadDecimalLikeWtoi(std::u16string_view text);

}  // namespace Quarvelon::Logs
