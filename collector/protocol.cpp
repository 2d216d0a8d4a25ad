#include "collector/protocol.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace qv::collector {

bool IsValidEndpointId(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '{' || c == '}' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsValidFileName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name == "." || name == "..") return false;
  for (char c : name) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsLowerHexSha256(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string FileId(std::string_view endpoint, std::string_view fileName, std::string_view sha256Hex) {
  std::string id;
  id.reserve(endpoint.size() + fileName.size() + sha256Hex.size() + 2);
  id.append(endpoint).append("/").append(fileName).append("/").append(sha256Hex);
  return id;
}

std::string Subject(std::string_view endpoint) {
  std::string s(kSubjectPrefix);
  s.append(endpoint);
  return s;
}

void Sha256(std::span<const std::uint8_t> data, std::uint8_t (&digest)[32]) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[32];
  Sha256(data, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace qv::collector
