/*
 * Makes random GUIDs and converts them to and from the 38-character braced text form. NewGuid
 * fills 16 bytes through FillRandom, packs them big-endian into data1, data2 and data3 and byte by
 * byte into data4, then stamps the version and variant bits. GuidToNarrowString prints those
 * fields in upper-case hex, and ParseGuidText reverses this for narrow or UTF-16 text.
 */
#include "platform/guid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace qv::platform {

namespace {

// Calls getrandom until it stops making progress. If bytes are still missing, /dev/urandom
// continues from `done` rather than starting over, and false means neither source filled the
// buffer.
bool FillRandom(uint8_t* bytes, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = getrandom(bytes + done, size - done, 0);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  if (done == size) return true;
  // Kernels without getrandom: the same source through its device.
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (done < size) {
    const ssize_t n = ::read(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  return done == size;
}

int HexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

template <typename Char>
bool ParseGuidText(std::basic_string_view<Char> text, Guid* guid) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  if (guid == nullptr || text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
  uint8_t bytes[16] = {};
  size_t byte = 0;
  // Walks the 36 characters between the braces. Dashes must sit at 9, 14, 19 and 24, and every
  // other pair of characters is one byte, which fills exactly 16 bytes.
  for (size_t i = 1; i < 37;) {
    if (i == 9 || i == 14 || i == 19 || i == 24) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    const int high = HexValue(static_cast<char32_t>(text[i]));
    const int low = HexValue(static_cast<char32_t>(text[i + 1]));
    if (high < 0 || low < 0) return false;
    bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  // Each field is read big-endian, in printed order, so text starting "{01020304-" gives data1
  // 0x01020304.
  guid->data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
                static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid->data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  for (size_t i = 0; i < 8; ++i) guid->data4[i] = bytes[8 + i];
  return true;
}

}  // namespace

std::optional<Guid> NewGuid() {
  uint8_t bytes[16];
  if (!FillRandom(bytes, sizeof bytes)) return std::nullopt;
  Guid guid;
  guid.data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
               static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  guid.data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  // Version 4 (random) in the top nibble of data3, variant 10 in data4[0].
  guid.data3 = static_cast<uint16_t>(((bytes[6] << 8 | bytes[7]) & 0x0FFF) | 0x4000);
  for (size_t i = 0; i < 8; ++i) guid.data4[i] = bytes[8 + i];
  // Random bytes 0xAB 0xCD become data3 0x4BCD, and a first data4 byte of 0xFF becomes 0xBF.
  guid.data4[0] = static_cast<uint8_t>((guid.data4[0] & 0x3F) | 0x80);
  return guid;
}

std::string GuidToNarrowString(const Guid& guid) {
  // 38 characters plus the terminator. The field widths always produce exactly 38 characters.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", guid.data1, guid.data2,
                guid.data3, guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5],
                guid.data4[6], guid.data4[7]);
  return std::string(text, 38);
}

std::u16string GuidToString(const Guid& guid) {
  const std::string narrow = GuidToNarrowString(guid);
  // Widens each ASCII byte to one UTF-16 unit.
  return std::u16string(narrow.begin(), narrow.end());
}

bool ParseGuid(std::u16string_view text, Guid* guid) { return ParseGuidText(text, guid); }

bool ParseGuid(std::string_view text, Guid* guid) { return ParseGuidText(text, guid); }

}  // namespace qv::platform
