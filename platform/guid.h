#pragma once
// GUIDs: 16 random bytes from the kernel's crypto-grade source in the
// version-4 layout, and their registry text form
// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (38 characters, upper case).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qv::platform {

// The Windows GUID fields; the text form prints data1, data2, data3 as
// numbers and data4 byte by byte.
struct Guid {
  uint32_t data1 = 0;
  uint16_t data2 = 0;
  uint16_t data3 = 0;
  std::array<uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
};

// A new random GUID (version nibble 4, variant bits 10). nullopt only when the
// system has no random source (getrandom and /dev/urandom both failing).
std::optional<Guid> NewGuid();

std::u16string GuidToString(const Guid& guid);
std::string GuidToNarrowString(const Guid& guid);

// Parses the registry text form; hexadecimal digits of either case. False on
// anything else (no braces, wrong length, a stray character).
bool ParseGuid(std::u16string_view text, Guid* guid);
bool ParseGuid(std::string_view text, Guid* guid);

}  // namespace qv::platform
