#pragma once
// The collector's tokens file: one "ENDPOINT-ID SHA256-OF-TOKEN" line per
// endpoint (the SHA-256 of the token's bytes in lower-case hex). Blank lines
// and lines starting with '#' are skipped. The collector never holds the
// tokens themselves, only their digests.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qv::collector {

class TokenTable {
 public:
  // Throws std::runtime_error naming the line of a malformed entry (bad
  // endpoint id, digest not 64 lower-case hex, duplicate digest or id).
  static TokenTable Load(const std::string& path);
  static TokenTable Parse(std::string_view text);

  // The endpoint id of `token`, or nothing. The token is hashed and the
  // digest found by look-up; the stored digest is then compared in constant
  // time, so the answer takes no longer for a near miss.
  std::optional<std::string> Find(std::string_view token) const;
  std::size_t size() const { return byDigest.size(); }

 private:
  struct DigestHash {
    std::size_t operator()(const std::array<std::uint8_t, 32>& d) const;
  };
  std::unordered_map<std::array<std::uint8_t, 32>, std::string, DigestHash> byDigest;
};

}  // namespace qv::collector
