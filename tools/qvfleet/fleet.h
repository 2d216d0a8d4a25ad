#pragma once
// qvfleet's commands and the pieces they share.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "tools/qvfleet/payload.h"

namespace qv::fleet {

// True for 1-128 bytes of [A-Za-z0-9_{}-], the endpoint ids the collector
// accepts.
bool IsValidEndpointId(std::string_view id);

// Writes `count` endpoints with fresh 32-byte random tokens (hex) to
// `tokensPath` (lines "ID TOKEN", created with mode 0600, never widened)
// and their SHA-256 digests to `collectorPath` (lines "ID SHA256-HEX").
// Throws std::runtime_error with the reason.
void WriteTokenFiles(std::size_t count, const std::string& tokensPath, const std::string& collectorPath);

// Reads a tokens file written by WriteTokenFiles. Refuses a file readable
// by group or others (it holds secrets), a malformed line or a bad id.
std::vector<Endpoint> ReadTokenFile(const std::string& path);

// The counts and latencies of one run, printed as one JSON line.
class Summary {
 public:
  void Acked(std::uint64_t bytes, std::uint32_t records, double ms);
  void Failed();
  void Retried();
  std::uint64_t failed() const;
  // `seconds`: the measured wall time of the sending phase.
  std::string Json(std::size_t endpoints, std::size_t files, std::uint64_t records, double seconds) const;

 private:
  mutable std::mutex lock_;
  std::uint64_t acked_ = 0, failed_ = 0, retried_ = 0, bytes_ = 0;
  std::vector<double> latenciesMs_;
};

struct RunOptions {
  std::string url;
  std::string caFile;
  std::string tokensFile;
  std::uint32_t files = 1;
  std::uint32_t records = 100;
  std::uint32_t concurrency = 100;
  std::uint64_t seed = 1;
  unsigned threads = 2;
  unsigned tries = 5;
  double timeoutSeconds = 30;
};
// "qvfleet run": exit status (0 when no file failed).
int Run(const RunOptions& options);

struct DirectOptions {
  std::string natsUrl;
  std::string stream = "QVLOGS";
  std::uint32_t endpoints = 1;
  std::uint32_t files = 1;
  std::uint32_t records = 100;
  std::uint64_t size = 0;
  std::uint32_t inflight = 64;
  std::uint64_t seed = 1;
  int replicas = 1;
  unsigned threads = 2;
};
// "qvfleet direct": exit status (0 when no file failed).
int Direct(const DirectOptions& options);

}  // namespace qv::fleet
