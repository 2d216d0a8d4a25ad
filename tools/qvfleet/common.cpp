/*
 * Shared pieces of the fleet commands: making and reading token files, and the run summary that
 * any thread may update. WriteTokenFiles draws random tokens and writes two parallel files, one
 * with the hex tokens for the sender and one with their SHA-256 digests for the collector.
 * ReadTokenFile reads the first kind back and refuses it unless it is a regular file closed to
 * group and others. Summary counts acknowledged, retried and failed files under one mutex and
 * keeps every latency. Json turns these into one JSON line with rates and nearest-rank
 * percentiles.
 */
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>

#include "collector/protocol.h"
#include "platform/file_system.h"
#include "tools/qvfleet/fleet.h"

namespace qv::fleet {
namespace {

// Creates `path` afresh with `mode` (an existing file is replaced; the mode
// of the new file never depends on the old one) and writes `text`.
void WriteNewFile(const std::string& path, const std::string& text, mode_t mode) {
  // A nonzero return is treated as an errno value, so strerror can name the reason.
  if (const int rc = qv::platform::ReplaceFileAtomically(qv::platform::PosixFileSystem(), path, mode, text); rc != 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(rc));
  }
}

// Nearest-rank percentile over an ascending vector: the 1-based rank is ceil(p·n), clamped to
// 1..n. For n = 200 and p = 0.99 the rank is 198, giving sorted[197]. For n = 1 any p gives the
// only value, and an empty vector yields 0.
double Percentile(std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const std::size_t rank = static_cast<std::size_t>(std::ceil(p * static_cast<double>(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

// `digits` decimals, so that the JSON shows 12.3 rather than 12.300000000000001.
double Round(double value, int digits) {
  // Round(12.3456, 2): 1234.56 rounds to 1235, and dividing by 100 gives 12.35.
  const double scale = std::pow(10.0, digits);
  return std::round(value * scale) / scale;
}

}  // namespace

bool IsValidEndpointId(std::string_view id) { return collector::IsValidEndpointId(id); }

// Both texts are built fully in memory before anything is written, so a failing random source
// leaves no file behind. Line i of each text carries EndpointId(i), which pairs every digest with
// its token by id.
void WriteTokenFiles(std::size_t count, const std::string& tokensPath, const std::string& collectorPath) {
  std::string tokens, collector;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t raw[32];
    // RAND_bytes returns 1 only on success; the 32 bytes become a 64-digit hex token.
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("the random source failed");
    const std::string id = EndpointId(i);
    const std::string token = ToHex(raw, sizeof raw);
    tokens += id + " " + token + "\n";
    // The collector line holds the SHA-256 of the token's hex text, not of the raw bytes.
    collector += id + " " + Sha256Hex(token) + "\n";
  }
  // The tokens file is written first; if the second write throws, the tokens file already exists.
  WriteNewFile(tokensPath, tokens, 0600);
  WriteNewFile(collectorPath, collector, 0644);
}

std::vector<Endpoint> ReadTokenFile(const std::string& path) {
  // O_NOFOLLOW makes open fail when path is a symbolic link, so the mode checked below belongs to
  // the file itself.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) throw std::runtime_error("cannot open " + path + ": " + std::strerror(errno));
  struct stat st {};
  // fstat on the open descriptor checks the very file that is read, whatever the path names later.
  const bool statOk = fstat(fd, &st) == 0;
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal is retried; an error or end of file ends the loop.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  close(fd);
  // The checks run after close, so throwing never leaves the descriptor open.
  if (!statOk || !S_ISREG(st.st_mode)) throw std::runtime_error(path + " is not a regular file");
  // Any permission bit for group or others refuses the file, e.g. 0640 or 0604; 0600 and 0400
  // pass.
  if ((st.st_mode & 077) != 0) throw std::runtime_error(path + " holds tokens and is readable by group or others (chmod 600)");
  std::vector<Endpoint> endpoints;
  std::istringstream lines(text);
  std::string line;
  std::size_t number = 0;
  while (std::getline(lines, line)) {
    ++number;
    // A trailing CR is dropped so that files with CRLF line endings parse.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::istringstream fields(line);
    Endpoint endpoint;
    std::string extra;
    // Exactly two whitespace-separated fields are required: a missing token or a third field
    // fails, as does an id the collector would reject. The reported number is 1-based and counts
    // blank lines too.
    if (!(fields >> endpoint.id >> endpoint.token) || (fields >> extra) || !IsValidEndpointId(endpoint.id)) {
      throw std::runtime_error(path + ":" + std::to_string(number) + ": expected \"ENDPOINT-ID TOKEN\"");
    }
    endpoints.push_back(std::move(endpoint));
  }
  // A file of blank lines only is refused as well as an empty one.
  if (endpoints.empty()) throw std::runtime_error(path + " holds no endpoint");
  return endpoints;
}

// The record count is ignored here; each latency is kept for the percentiles.
void Summary::Acked(std::uint64_t bytes, std::uint32_t, double ms) {
  std::lock_guard<std::mutex> lock(lock_);
  ++acked_;
  bytes_ += bytes;
  latenciesMs_.push_back(ms);
}

void Summary::Failed() {
  std::lock_guard<std::mutex> lock(lock_);
  ++failed_;
}

void Summary::Retried() {
  std::lock_guard<std::mutex> lock(lock_);
  ++retried_;
}

std::uint64_t Summary::failed() const {
  std::lock_guard<std::mutex> lock(lock_);
  return failed_;
}

std::string Summary::Json(std::size_t endpoints, std::size_t files, std::uint64_t records, double seconds) const {
  std::lock_guard<std::mutex> lock(lock_);
  // A sorted copy leaves the stored latencies as they are, so Json can be called more than once.
  std::vector<double> sorted = latenciesMs_;
  std::sort(sorted.begin(), sorted.end());
  // Zero or negative seconds would break the division; 1e-9 stands in for them.
  const double safeSeconds = seconds > 0 ? seconds : 1e-9;
  nlohmann::ordered_json out;
  out["endpoints"] = endpoints;
  out["files"] = files;
  out["records"] = records;
  out["acked"] = acked_;
  out["retried"] = retried_;
  out["failed"] = failed_;
  out["seconds"] = Round(seconds, 3);
  // Rates count acknowledged files only: 500 acked in 2.5 s gives 200.0.
  out["filesPerSecond"] = Round(static_cast<double>(acked_) / safeSeconds, 1);
  // Decimal megabytes: 30,000,000 acknowledged bytes in 2 s gives 15.0.
  out["mbPerSecond"] = Round(static_cast<double>(bytes_) / 1e6 / safeSeconds, 3);
  out["p50Ms"] = Round(Percentile(sorted, 0.50), 2);
  out["p99Ms"] = Round(Percentile(sorted, 0.99), 2);
  return out.dump();
}

}  // namespace qv::fleet
