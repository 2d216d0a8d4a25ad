/*
 * Builds one libcurl handle per uploader, fixed to HTTPS and to the collector's /v1/logs. Over it,
 * Post sends gzip bodies with headers for a bearer token, the endpoint id, the file name and the
 * body's SHA-256. Create checks the URL, token and proxy port before any handle exists and sets
 * every fixed option once. Post sets only the per-call options, clears them after the transfer,
 * and sorts the result into delivered, retry or refused. Secrets in Impl and in the sent headers
 * are wiped with OPENSSL_cleanse before their memory is freed.
 */
#include "agent/host/https_uploader.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace qvagent {
namespace {

// The part of an answer's body kept for its reason.
constexpr std::size_t kMaxAnswerBytes = 4096;
constexpr std::size_t kMaxReasonBytes = 300;

// ASCII letters and digits always pass; any other character passes only if it occurs in extra.
bool InSet(char c, const char* extra) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr(extra, c) != nullptr;
}

bool AllInSet(const std::string& text, const char* extra) {
  // The explicit '\0' test is needed because strchr also finds the terminator of extra, which
  // would let a NUL byte through.
  return std::all_of(text.begin(), text.end(), [extra](char c) { return c != '\0' && InSet(c, extra); });
}

size_t KeepAnswer(char* data, size_t size, size_t count, void* user) {
  auto* answer = static_cast<std::string*>(user);
  const size_t bytes = size * count;
  // Keeps at most 4096 bytes across all calls, but reports every byte as taken: returning less
  // would make libcurl abort the transfer with a write error.
  if (answer->size() < kMaxAnswerBytes) answer->append(data, std::min(bytes, kMaxAnswerBytes - answer->size()));
  return bytes;
}

int Progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancelled = static_cast<const std::function<bool()>*>(user);
  // An empty function means not cancelled; a non-zero return makes libcurl abort the transfer.
  return *cancelled && (*cancelled)() ? 1 : 0;
}

// The first line of the collector's answer, printable and short: it goes
// into the agent's log.
std::string Reason(const std::string& answer) {
  // find_first_of returns npos when there is no line break, and substr then takes the whole
  // answer.
  std::string line = answer.substr(0, answer.find_first_of("\r\n"));
  // A 500-byte line becomes its first 300 bytes followed by "...".
  if (line.size() > kMaxReasonBytes) line = line.substr(0, kMaxReasonBytes) + "...";
  for (char& c : line) {
    // Control bytes and DEL become '?'; bytes of 0x80 and above pass unchanged.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return line;
}

// Wipes the header texts (the token is among them) before freeing them.
void FreeHeaders(curl_slist* list) {
  for (curl_slist* item = list; item != nullptr; item = item->next) OPENSSL_cleanse(item->data, std::strlen(item->data));
  curl_slist_free_all(list);
}

}  // namespace

struct HttpsUploader::Impl {
  HttpsUploadSettings settings;
  std::string endpoint;  // url + "/v1/logs"
  std::string authorization;
  CURL* curl = nullptr;
  // libcurl writes its text for a failed transfer here; Post clears it before each transfer, so an
  // old message is never reported.
  char error[CURL_ERROR_SIZE] = {};

  // The handle is cleaned up first; then both token copies (the header and the settings) and the
  // proxy password are wiped.
  ~Impl() {
    if (curl != nullptr) curl_easy_cleanup(curl);
    OPENSSL_cleanse(authorization.data(), authorization.size());
    OPENSSL_cleanse(settings.token.data(), settings.token.size());
    OPENSSL_cleanse(settings.proxyPassword.data(), settings.proxyPassword.size());
  }
};

HttpsUploader::HttpsUploader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpsUploader::~HttpsUploader() = default;

bool HttpsUploader::IsPlainFileName(const std::string& name) {
  // Allows up to 255 letters, digits, '.', '_' and '-', and refuses "." and "..", so the name
  // holds no path separator and cannot name a folder reference.
  return !name.empty() && name.size() <= 255 && name != "." && name != ".." && AllInSet(name, "._-");
}

bool HttpsUploader::IsEndpointId(const std::string& id) {
  return !id.empty() && id.size() <= 128 && AllInSet(id, "_{}-");
}

std::string HttpsUploader::Sha256Hex(const std::string& bytes) {
  // EVP_MAX_MD_SIZE fits any digest; SHA-256 fills 32 bytes, which give 64 hex characters. A
  // failed digest returns an empty string.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first, so byte 0x3a becomes "3a".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return hex;
}

std::string HttpsUploader::NormalizeUrl(const std::string& url, std::string& error) {
  CURLU* parsed = curl_url();
  if (parsed == nullptr) {
    error = "out of memory";
    return {};
  }
  std::string result;
  char* part = nullptr;
  // take returns an empty string for a part the URL lacks, so a missing user, query or fragment
  // compares as empty.
  auto take = [&](CURLUPart which, unsigned flags) {
    part = nullptr;
    if (curl_url_get(parsed, which, &part, flags) != CURLUE_OK) return std::string();
    std::string text = part;
    curl_free(part);
    return text;
  };
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    error = "not a URL: " + url;
  } else if (take(CURLUPART_SCHEME, 0) != "https") {
    error = "only https:// addresses are accepted (the token must not travel in the clear): " + url;
  } else if (!take(CURLUPART_USER, 0).empty() || !take(CURLUPART_QUERY, 0).empty() ||
             !take(CURLUPART_FRAGMENT, 0).empty() || (take(CURLUPART_PATH, 0) != "/" && !take(CURLUPART_PATH, 0).empty())) {
    error = "give the collector as https://HOST:PORT, without path, user or query: " + url;
  } else {
    result = "https://" + take(CURLUPART_HOST, 0) + ":" + take(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  }
  curl_url_cleanup(parsed);
  return result;
}

std::unique_ptr<HttpsUploader> HttpsUploader::Create(HttpsUploadSettings settings, std::string& error) {
  static std::once_flag once;
  static CURLcode globalInit = CURLE_OK;
  // libcurl's global initialisation runs once per process; its result is kept, so a failure is
  // reported on every later Create as well.
  std::call_once(once, [] { globalInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (globalInit != CURLE_OK) {
    error = std::string("cannot initialise libcurl: ") + curl_easy_strerror(globalInit);
    return nullptr;
  }
  const std::string base = NormalizeUrl(settings.url, error);
  // NormalizeUrl has already set error when it returns empty.
  if (base.empty()) return nullptr;
  if (settings.token.empty() || !AllInSet(settings.token, "-._~+/=")) {
    error = "the upload token is empty or holds characters a bearer token cannot hold";
    return nullptr;
  }
  const bool portDigits = std::all_of(settings.proxyPort.begin(), settings.proxyPort.end(),
                                      [](char c) { return c >= '0' && c <= '9'; });
  if (!settings.proxyPort.empty() &&
      (!portDigits || settings.proxyPort.size() > 5 || std::stol(settings.proxyPort) > 65535)) {
    error = "the proxy port is not a port number: " + settings.proxyPort;
    return nullptr;
  }

  auto impl = std::make_unique<Impl>();
  impl->settings = std::move(settings);
  impl->endpoint = base + "/v1/logs";
  impl->authorization = "Authorization: Bearer " + impl->settings.token;
  impl->curl = curl_easy_init();
  if (impl->curl == nullptr) {
    error = "cannot create a libcurl handle";
    // Returning here destroys impl, whose destructor wipes the token copies already made.
    return nullptr;
  }
  CURL* c = impl->curl;
  const HttpsUploadSettings& s = impl->settings;
  bool ok = true;
  // Every setopt still runs after one fails; ok only records whether all of them succeeded.
  auto set = [&ok](CURLcode rc) { ok = ok && rc == CURLE_OK; };
  set(curl_easy_setopt(c, CURLOPT_URL, impl->endpoint.c_str()));
  set(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  set(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  set(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  set(curl_easy_setopt(c, CURLOPT_VERBOSE, 0L));
  set(curl_easy_setopt(c, CURLOPT_ERRORBUFFER, impl->error));
  set(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1)));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  // Without a CA file, libcurl verifies against its default store.
  if (!s.caFile.empty()) set(curl_easy_setopt(c, CURLOPT_CAINFO, s.caFile.c_str()));
  set(curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L));
  set(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connectTimeout.count() * 1000)));
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L));
  set(curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(s.stallTimeout.count())));
  // An empty proxy turns off the proxies of the environment: the agent's
  // configuration alone says where its logs go.
  set(curl_easy_setopt(c, CURLOPT_PROXY, s.proxyAddress.c_str()));
  if (!s.proxyAddress.empty()) {
    // stol cannot fail here: Create already checked the port to be one to five digits.
    if (!s.proxyPort.empty()) set(curl_easy_setopt(c, CURLOPT_PROXYPORT, std::stol(s.proxyPort)));
    if (!s.proxyUserName.empty()) {
      set(curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, s.proxyUserName.c_str()));
      set(curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, s.proxyPassword.c_str()));
    }
  }
  set(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  set(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress));
  set(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, KeepAnswer));
  if (!ok) {
    error = "libcurl refused a setting";
    return nullptr;
  }
  return std::unique_ptr<HttpsUploader>(new HttpsUploader(std::move(impl)));
}

HttpsUploader::Answer HttpsUploader::Post(const std::string& endpointId, const std::string& name,
                                          const std::string& body, const std::function<bool()>& cancelled) {
  CURL* c = impl_->curl;
  curl_slist* headers = nullptr;
  auto add = [&headers](const std::string& line) { headers = curl_slist_append(headers, line.c_str()); };
  add(impl_->authorization);
  add("Content-Type: application/gzip");
  if (!endpointId.empty()) add("X-Qv-Endpoint: " + endpointId);
  add("X-Qv-File-Name: " + name);
  add("X-Qv-File-Sha256: " + Sha256Hex(body));
  add("Expect:");  // the whole body at once, no 100-continue round trip
  std::string received;
  Answer answer;
  // curl_slist_append returns null when it cannot allocate; with no list, no transfer is tried.
  if (headers == nullptr) {
    answer.reason = "out of memory";
    return answer;
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &received);
  // The caller's function is reached only from the progress callback, so only during
  // curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &cancelled);
  impl_->error[0] = '\0';
  const CURLcode rc = curl_easy_perform(c);
  // Per-call pointers are cleared after the transfer, so once Post returns the handle keeps no
  // pointer to this call's body, answer buffer or cancel function.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  FreeHeaders(headers);

  if (rc != CURLE_OK) {
    answer.reason = impl_->error[0] != '\0' ? impl_->error : curl_easy_strerror(rc);
    // A peer that does not verify will not verify on the next try either.
    const bool trust = rc == CURLE_PEER_FAILED_VERIFICATION || rc == CURLE_SSL_CACERT_BADFILE ||
                       rc == CURLE_SSL_CERTPROBLEM || rc == CURLE_SSL_PINNEDPUBKEYNOTMATCH;
    // A transfer cancelled through the progress callback ends with a libcurl error and is classed
    // as retry.
    answer.outcome = trust ? Outcome::kRefused : Outcome::kRetry;
    return answer;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  // Any 2xx status counts as delivered; the answer's body is not examined.
  if (answer.status >= 200 && answer.status < 300) {
    answer.outcome = Outcome::kDelivered;
    return answer;
  }
  answer.reason = Reason(received);
  // 408, 429 and 5xx are worth retrying; any other status, such as 400 or 413, is refused.
  const bool transient = answer.status == 408 || answer.status == 429 || answer.status >= 500;
  answer.outcome = transient ? Outcome::kRetry : Outcome::kRefused;
  curl_off_t retryAfter = 0;
  // Retry-After is read only for retryable answers and only when positive; otherwise
  // answer.retryAfter keeps its default.
  if (transient && curl_easy_getinfo(c, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
    answer.retryAfter = std::chrono::seconds(retryAfter);
  }
  return answer;
}

}  // namespace qvagent
