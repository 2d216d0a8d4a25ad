#pragma once
// A crypto provider of known bytes for the writer's tests: the n-th random
// byte handed out is n (mod 256), so the first record guid reads
// 000102...0F and the second 101112...1F; digests are the real SHA-256
// (OpenSSL), so a test can recompute what the writer must have hashed. With
// `failing` set it leaves every buffer as it got it (zeroed by the writer).
#include <openssl/sha.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "logs/kry_dynamic.h"
#include "logs/writer.h"
#include "platform/utf.h"

namespace qvtest {

class FakeCrypto : public Quarvelon::Logs::RecordCrypto {
 public:
  void GenerateRandomBytes(std::uint8_t* buffer, std::uint32_t length) override {
    if (failing) return;
    for (std::uint32_t i = 0; i < length; ++i) buffer[i] = next++;
  }
  void ComputeSha256(const void* data, std::uint32_t length, std::uint8_t (&digest)[32]) override {
    if (failing) return;
    SHA256(static_cast<const unsigned char*>(data), length, digest);
  }

  bool failing = false;
  std::uint8_t next = 0;
};

// Upper-case hex SHA-256 of `text` as UTF-16LE code units.
inline std::u16string Sha256Hex(std::u16string_view text) {
  const std::string bytes = qv::platform::Utf16ToLeBytes(text);
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  return Quarvelon::Logs::CKryDynamic::ToHex(digest, 32, false, false);
}

// The guid the FakeCrypto hands out for its `index`-th record (0-based).
inline std::u16string FakeGuid(int index) {
  std::uint8_t bytes[16];
  for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(index * 16 + i);
  return Quarvelon::Logs::CKryDynamic::ToHex(bytes, 16, false, false);
}

}  // namespace qvtest
