/*
 * Builds and frees strings with a 32-bit byte count stored just before the text. Each handle
 * points past that count, so the length queries read the count back and freeing steps back to the
 * start of the block.
 */
#include "logs/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace Quarvelon::Logs {
namespace {

constexpr size_t kPrefixBytes = sizeof(uint32_t);

// The allocation starts 4 bytes before the text.
unsigned char* BlockOf(const char16_t* text) {
  return reinterpret_cast<unsigned char*>(const_cast<char16_t*>(text)) - kPrefixBytes;
}

}  // namespace

QvBstr SysAllocStringLen(std::u16string_view text) {
  const size_t bytes = text.size() * sizeof(char16_t);
  // Refuses any text whose byte count would not fit the 32-bit prefix.
  if (text.size() > std::numeric_limits<uint32_t>::max() / sizeof(char16_t)) return nullptr;
  // The block holds the prefix, the text and a NUL terminator: 3 code units take 4 + 6 + 2 = 12
  // bytes.
  auto* block = static_cast<unsigned char*>(std::malloc(kPrefixBytes + bytes + sizeof(char16_t)));
  if (block == nullptr) return nullptr;
  const uint32_t count = static_cast<uint32_t>(bytes);
  std::memcpy(block, &count, kPrefixBytes);
  auto* out = reinterpret_cast<char16_t*>(block + kPrefixBytes);
  if (bytes != 0) std::memcpy(out, text.data(), bytes);
  out[text.size()] = u'\0';
  return out;
}

QvBstr SysAllocString(const char16_t* text) {
  if (text == nullptr) return nullptr;
  return SysAllocStringLen(std::u16string_view(text));
}

void SysFreeString(QvBstr text) {
  if (text != nullptr) std::free(BlockOf(text));
}

uint32_t SysStringByteLen(const char16_t* text) {
  if (text == nullptr) return 0;
  uint32_t count = 0;
  std::memcpy(&count, BlockOf(text), kPrefixBytes);
  return count;
}

// The stored count is in bytes, so 6 gives 3 code units.
uint32_t SysStringLen(const char16_t* text) { return SysStringByteLen(text) / sizeof(char16_t); }

}  // namespace Quarvelon::Logs
