#pragma once
// The files a simulated endpoint uploads, and the identities they travel
// under. Everything here is a pure function of its inputs: the same seed,
// endpoint, file number and record count give the same bytes on every run
// and every machine, so that a second run sends the very files of the first
// (the collector must then store them once).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::fleet {

// One endpoint of the fleet: its id and its bearer token (as in the --out
// file of "qvfleet tokens").
struct Endpoint {
  std::string id;
  std::string token;
};

// One compressed processed log ready to send.
struct Payload {
  std::string endpoint;  // endpoint id
  std::string name;      // file name, "<endpoint>-<k>_<16 hex>.cl"
  std::string sha256;    // 64 lower-case hex digits of body
  std::string body;      // one gzip member
  std::uint32_t records = 0;

  // "<endpoint>/<name>/<sha256>": the file's identity everywhere (JetStream
  // message id, the collector's answer).
  std::string FileId() const;
};

// Lower-case hex of SHA-256 over `data`.
std::string Sha256Hex(std::string_view data);
std::string ToHex(const std::uint8_t* bytes, std::size_t size);

// The text field 15 of record `record` (1-based) of file `file` (1-based)
// of `endpoint` carries: "ENDPOINT-FILE-N". Unique across a fleet run, so
// that a store can be checked for every record exactly once.
std::string RecordTag(std::string_view endpoint, std::uint32_t file, std::uint32_t record);

// The id "qvfleet tokens" gives endpoint `index` (0-based): "ep" and six or
// more decimal digits.
std::string EndpointId(std::size_t index);

// File `file` (1-based) of `endpoint`: `records` records written by the
// processed-log writer (record guids from a generator keyed by seed,
// endpoint and file; a fixed head time stamp), compressed by the project's
// compressor.
Payload MakePayload(std::uint64_t seed, std::string_view endpoint, std::uint32_t file, std::uint32_t records);

// Every file of a run, endpoint-major (endpoint 0's files 1..K, then
// endpoint 1's, ...), built on `threads` threads.
std::vector<Payload> MakePayloads(std::uint64_t seed, const std::vector<std::string>& endpoints, std::uint32_t files,
                                  std::uint32_t records, unsigned threads);

}  // namespace qv::fleet
