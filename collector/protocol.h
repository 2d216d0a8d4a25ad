#pragma once
// The names and identifiers of the collector protocol, shared by the HTTPS
// front (qvcollect serve), the store (qvcollect store) and the fleet tool.
//
// A file is identified by "<endpoint id>/<file name>/<sha256 hex>": the
// same bytes sent twice by the same endpoint under the same name have the
// same identifier, which is the JetStream message id that de-duplicates them.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qv::collector {

inline constexpr std::string_view kDefaultStream = "QVLOGS";
inline constexpr std::string_view kSubjectPrefix = "qvlogs.";
inline constexpr std::string_view kDefaultDurable = "qvstore";
// Header room kept free in every chunk message.
inline constexpr std::int64_t kChunkHeaderRoom = 4096;

// Message headers of a file chunk.
inline constexpr const char* kHdrMsgId = "Nats-Msg-Id";
inline constexpr const char* kHdrEndpoint = "Qv-Endpoint";
inline constexpr const char* kHdrFile = "Qv-File";
inline constexpr const char* kHdrSha256 = "Qv-Sha256";
inline constexpr const char* kHdrChunk = "Qv-Chunk";
inline constexpr const char* kHdrSize = "Qv-Size";

// 1-128 bytes of [A-Za-z0-9_{}-].
bool IsValidEndpointId(std::string_view id);
// 1-255 bytes of [A-Za-z0-9._-], not "." or "..".
bool IsValidFileName(std::string_view name);
// 64 lower-case hex digits.
bool IsLowerHexSha256(std::string_view text);

std::string FileId(std::string_view endpoint, std::string_view fileName, std::string_view sha256Hex);
std::string Subject(std::string_view endpoint);

// SHA-256 of `data` in 64 lower-case hex digits.
std::string Sha256Hex(std::span<const std::uint8_t> data);
inline std::string Sha256Hex(std::string_view data) {
  return Sha256Hex({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
}
// 32 raw digest bytes.
void Sha256(std::span<const std::uint8_t> data, std::uint8_t (&digest)[32]);

}  // namespace qv::collector
