#pragma once
// Automation strings in the BSTR layout that filter libraries expect (see
// interfaces/log_filter.h): a 32-bit byte count in host order, the UTF-16 text and
// one NUL code unit; the handle points at the text.
#include <cstdint>
#include <string_view>

#include "interfaces/log_filter.h"

namespace Quarvelon::Logs {

// A new string holding `text` up to its first NUL; null when `text` is null
// or memory runs out. An empty text gives a valid empty string (not null).
QvBstr SysAllocString(const char16_t* text);

// A new string holding exactly `text` (embedded NULs kept); null when memory
// runs out or the byte count would not fit in 32 bits.
QvBstr SysAllocStringLen(std::u16string_view text);

// Frees a string from SysAllocString / SysAllocStringLen; null is ignored.
void SysFreeString(QvBstr text);

// Length in code units / in bytes from the count before the text; 0 for null.
uint32_t SysStringLen(const char16_t* text);
uint32_t SysStringByteLen(const char16_t* text);

}  // namespace Quarvelon::Logs
