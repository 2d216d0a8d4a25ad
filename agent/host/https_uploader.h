#pragma once
// HttpsUploader: one file at a time to the collector's POST /v1/logs over a
// kept-alive, always verified TLS connection (one libcurl easy handle, used
// by one thread only).
//
// Each request carries the bearer token, the sender's endpoint id, the file's
// plain name and the SHA-256 of its bytes, so the collector stores a file
// once however often it arrives. The answer is sorted into what the caller
// does next: done (2xx), try again later in the batch (no answer, 408, 429,
// 5xx; with the collector's Retry-After when it gave one), or give up on the
// batch (any other answer, or a TLS peer that does not verify).
//
// Secrets (the token, the proxy password) are handed to libcurl and never
// logged; verbose output of libcurl is never turned on.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qvagent {

struct HttpsUploadSettings {
  // Base address "https://HOST[:PORT]"; requests go to its /v1/logs.
  std::string url;
  // PEM file of the CA that signs the collector's certificate; empty uses the
  // system's store.
  std::string caFile;
  // Bearer token (secret).
  std::string token;
  // HTTP proxy (host name or address) and port; empty: no proxy, whatever
  // the environment says.
  std::string proxyAddress;
  std::string proxyPort;
  std::string proxyUserName;
  std::string proxyPassword;  // secret
  std::chrono::seconds connectTimeout{15};
  // A transfer that moves no byte for this long (waiting for the answer
  // included) fails.
  std::chrono::seconds stallTimeout{60};
};

class HttpsUploader {
 public:
  enum class Outcome { kDelivered, kRetry, kRefused };
  struct Answer {
    Outcome outcome = Outcome::kRetry;
    long status = 0;  // HTTP status; 0 when there was no answer
    // Why it failed: the collector's reason (first line of its answer,
    // control characters replaced) or the transport's error.
    std::string reason;
    // The collector's Retry-After; negative when it gave none.
    std::chrono::seconds retryAfter{-1};
  };

  // Null with `error` set when the settings cannot be used.
  static std::unique_ptr<HttpsUploader> Create(HttpsUploadSettings settings, std::string& error);
  ~HttpsUploader();
  HttpsUploader(const HttpsUploader&) = delete;
  HttpsUploader& operator=(const HttpsUploader&) = delete;

  // Sends `body` as the file `name` of endpoint `endpointId` (left out of
  // the request when empty). `cancelled` is polled during the transfer; when
  // it returns true the transfer ends as kRetry.
  // REQUIRES: `name` and `endpointId` are valid header values (IsPlainFileName,
  // IsEndpointId).
  Answer Post(const std::string& endpointId, const std::string& name, const std::string& body,
              const std::function<bool()>& cancelled);

  // [A-Za-z0-9._-], 1 to 255 bytes, not "." or "..".
  static bool IsPlainFileName(const std::string& name);
  // [A-Za-z0-9_{}-], 1 to 128 bytes.
  static bool IsEndpointId(const std::string& id);
  // Lower-case hexadecimal SHA-256 of `bytes`.
  static std::string Sha256Hex(const std::string& bytes);
  // "https://HOST:PORT" of a --upload-to value, or empty with `error` set
  // when it is not an https address of a host with nothing after it but
  // "/".
  static std::string NormalizeUrl(const std::string& url, std::string& error);

 private:
  struct Impl;
  explicit HttpsUploader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace qvagent
