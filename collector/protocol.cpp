/*
 * Checks the collector's identifiers against fixed ASCII character sets, builds file ids and
 * subjects from them, and hashes bytes with OpenSSL's SHA-256. Sha256Hex goes through Sha256,
 * which reuses one fetched digest and one context per thread.
 */
#include "collector/protocol.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace qv::collector {

bool IsValidEndpointId(std::string_view id) {
  // The set has no '.', '*', '>', '/' or space, so Subject() always yields exactly one subject
  // token after the prefix, and FileId's '/' separators cannot occur inside an endpoint id.
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '{' || c == '}' || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool IsValidFileName(std::string_view name) {
  // "." and ".." pass the character set, so they are refused by name. No '/' is allowed, so a name
  // is always a single path component.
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

// The digest is looked up in the providers once, and each thread keeps one
// context: EVP_Digest with EVP_sha256() repeats both on every call, which
// costs more than hashing a token or a small file.
void Sha256(std::span<const std::uint8_t> data, std::uint8_t (&digest)[32]) {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);  // kept for the process's life
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  thread_local const std::unique_ptr<EVP_MD_CTX, Free> ctx(EVP_MD_CTX_new());
  unsigned int len = 0;
  // Init_ex resets the reused per-thread context on each call. If the fetch failed once, every
  // later call throws.
  if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1 || EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1 ||
      len != 32) {
    throw std::runtime_error("SHA-256 failed");
  }
}

std::string Sha256Hex(std::span<const std::uint8_t> data) {
  std::uint8_t digest[32];
  Sha256(data, digest);
  static constexpr char kHex[] = "0123456789abcdef";
  // Each byte becomes two digits, high nibble first, e.g. 0xA5 gives "a5".
  std::string out(64, '0');
  for (int i = 0; i < 32; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

}  // namespace qv::collector
