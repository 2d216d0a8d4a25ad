/*
 * Builds the endpoint table from the tokens file and answers token look-ups. Load only reads the
 * file whole and hands the text to Parse. Parse takes one entry per line: it trims blanks and a
 * trailing CR, decodes the hex digest into 32 bytes, and refuses a repeated endpoint id or digest.
 * Find hashes a presented token with SHA-256 and looks the digest up in byDigest.
 */
#include "collector/tokens.h"

#include <openssl/crypto.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unordered_set>

#include "collector/protocol.h"

namespace qv::collector {

// The keys are SHA-256 digests, so their first sizeof(size_t) bytes serve as the hash without
// further mixing.
std::size_t TokenTable::DigestHash::operator()(const std::array<std::uint8_t, 32>& d) const {
  std::size_t h;
  std::memcpy(&h, d.data(), sizeof h);
  return h;
}

TokenTable TokenTable::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read tokens file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str());
}

TokenTable TokenTable::Parse(std::string_view text) {
  TokenTable table;
  std::unordered_set<std::string> ids;
  std::size_t lineNo = 0;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The last line needs no newline: once the text is used up, the loop ends.
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    // The id ends at the first space or tab, and any run of blanks may follow it before the
    // digest.
    const std::size_t sep = line.find_first_of(" \t");
    const std::string where = "tokens file line " + std::to_string(lineNo);
    if (sep == std::string_view::npos) throw std::runtime_error(where + ": expected 'ENDPOINT-ID SHA256'");
    const std::string_view id = line.substr(0, sep);
    std::string_view digestHex = line.substr(sep);
    while (!digestHex.empty() && (digestHex.front() == ' ' || digestHex.front() == '\t')) digestHex.remove_prefix(1);
    if (!IsValidEndpointId(id)) throw std::runtime_error(where + ": invalid endpoint id");
    if (!IsLowerHexSha256(digestHex)) throw std::runtime_error(where + ": digest is not 64 lower-case hex digits");
    std::array<std::uint8_t, 32> digest{};
    for (int i = 0; i < 32; ++i) {
      auto nib = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
      // Each pair of digits makes one byte, high nibble first: "a7" gives 0xa7. The digits were
      // already checked as lower-case hex, so nib sees only 0-9 and a-f.
      digest[i] = static_cast<std::uint8_t>(nib(digestHex[2 * i]) << 4 | nib(digestHex[2 * i + 1]));
    }
    // Ids and digests are checked separately, so two ids sharing one token and one id listed with
    // two tokens are both refused.
    if (!ids.insert(std::string(id)).second) throw std::runtime_error(where + ": endpoint id listed twice");
    if (!table.byDigest.emplace(digest, std::string(id)).second) {
      throw std::runtime_error(where + ": the same token digest is listed twice");
    }
  }
  return table;
}

std::optional<std::string> TokenTable::Find(std::string_view token) const {
  // An empty token is never hashed or looked up.
  if (token.empty()) return std::nullopt;
  std::array<std::uint8_t, 32> digest{};
  std::uint8_t raw[32];
  Sha256({reinterpret_cast<const std::uint8_t*>(token.data()), token.size()}, raw);
  std::memcpy(digest.data(), raw, 32);
  const auto it = byDigest.find(digest);
  if (it == byDigest.end()) return std::nullopt;
  // The map's own key equality already matched; this repeats the comparison in constant time.
  if (CRYPTO_memcmp(it->first.data(), digest.data(), 32) != 0) return std::nullopt;
  return it->second;
}

}  // namespace qv::collector
