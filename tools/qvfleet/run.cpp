// "qvfleet run": the simulated endpoints. Each endpoint is one coroutine with
// its own TLS connection, kept alive across its files; `concurrency` of them
// are active at once, spread over a few threads that each run their own
// io_context (so one endpoint's socket, timer and coroutine never meet
// another thread, and no strand is needed).
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/resource.h>

#include <atomic>
#include <utility>  // before Boost.Asio: its awaitable uses std::exchange
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <chrono>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>

#include "tools/qvfleet/fleet.h"

namespace qv::fleet {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using Stream = beast::ssl_stream<beast::tcp_stream>;
using Request = http::request<http::span_body<const char>>;

struct Target {
  std::string host;  // as written, brackets removed
  std::string port;
  std::string hostHeader;
};

// https://HOST:PORT with an optional trailing "/": the token must never
// travel in the clear, so plain http is refused.
Target ParseUrl(const std::string& url) {
  const std::string scheme = "https://";
  if (url.rfind(scheme, 0) != 0) throw std::runtime_error("--url must start with https://");
  std::string rest = url.substr(scheme.size());
  if (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.find('/') != std::string::npos) throw std::runtime_error("--url takes no path (the upload path is /v1/logs)");
  Target target;
  std::size_t colon;
  if (!rest.empty() && rest[0] == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string::npos) throw std::runtime_error("--url: unclosed [");
    target.host = rest.substr(1, close - 1);
    colon = close + 1 < rest.size() && rest[close + 1] == ':' ? close + 1 : std::string::npos;
  } else {
    colon = rest.rfind(':');
    target.host = rest.substr(0, colon);
  }
  target.port = colon == std::string::npos ? "443" : rest.substr(colon + 1);
  if (target.host.empty() || target.port.empty()) throw std::runtime_error("--url: expected https://HOST:PORT");
  target.hostHeader = rest;
  return target;
}

// What one answer or failure means for the file.
enum class Outcome { kAcked, kRetry, kFailed };

struct Shared {
  const RunOptions& options;
  const std::vector<Endpoint>& endpoints;
  const std::vector<Payload>& payloads;
  Target target;
  tcp::resolver::results_type addresses;
  ssl::context tls{ssl::context::tls_client};
  Summary summary;
  std::atomic<std::size_t> next{0};
  std::atomic<int> reportsLeft{20};  // failures described on stderr, then silence

  Shared(const RunOptions& o, const std::vector<Endpoint>& e, const std::vector<Payload>& p)
      : options(o), endpoints(e), payloads(p) {}

  void Report(const std::string& text) {
    if (reportsLeft.fetch_sub(1) > 0) std::cerr << "qvfleet: " << text << "\n";
  }
};

// A fresh TLS stream that checks the server's certificate against --ca and
// its name (or IP address) against the URL's host.
std::unique_ptr<Stream> NewStream(Shared& shared, const asio::any_io_executor& executor) {
  auto stream = std::make_unique<Stream>(executor, shared.tls);
  SSL* handle = stream->native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(shared.target.host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(handle), shared.target.host.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, shared.target.host.c_str());
    SSL_set1_host(handle, shared.target.host.c_str());
  }
  return stream;
}

// The back-off before try `attempt + 1`: 250 ms doubling, capped at 8 s,
// times a jitter in [0.5, 1.5); a Retry-After of the server is a floor.
std::chrono::milliseconds Backoff(unsigned attempt, double retryAfterSeconds, std::mt19937_64& random) {
  const double base = std::min(8000.0, 250.0 * static_cast<double>(1u << std::min(attempt - 1, 10u)));
  std::uniform_real_distribution<double> jitter(0.5, 1.5);
  double ms = base * jitter(random);
  if (retryAfterSeconds > 0) ms = std::max(ms, std::min(retryAfterSeconds, 30.0) * 1000.0 * jitter(random));
  return std::chrono::milliseconds(static_cast<long>(ms));
}

asio::awaitable<void> CloseQuietly(std::unique_ptr<Stream>& stream) {
  if (!stream) co_return;
  boost::system::error_code ec;
  beast::get_lowest_layer(*stream).expires_after(std::chrono::seconds(2));
  co_await stream->async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  beast::get_lowest_layer(*stream).close();
  stream.reset();
}

asio::awaitable<void> RunEndpoint(Shared& shared, std::size_t index) {
  const auto executor = co_await asio::this_coro::executor;
  const Endpoint& endpoint = shared.endpoints[index];
  const auto timeout = std::chrono::milliseconds(static_cast<long>(shared.options.timeoutSeconds * 1000));
  std::mt19937_64 random(shared.options.seed * 1000003u + index);
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buffer;
  asio::steady_timer pause(executor);

  for (std::uint32_t k = 0; k < shared.options.files; ++k) {
    const Payload& payload = shared.payloads[index * shared.options.files + k];
    Request request{http::verb::post, "/v1/logs", 11};
    request.set(http::field::host, shared.target.hostHeader);
    request.set(http::field::authorization, "Bearer " + endpoint.token);
    request.set(http::field::content_type, "application/gzip");
    request.set("X-Qv-Endpoint", endpoint.id);
    request.set("X-Qv-File-Name", payload.name);
    request.set("X-Qv-File-Sha256", payload.sha256);
    request.keep_alive(true);
    request.body() = beast::span<const char>(payload.body.data(), payload.body.size());
    request.prepare_payload();

    const auto start = Clock::now();
    for (unsigned attempt = 1;; ++attempt) {
      Outcome outcome = Outcome::kRetry;
      double retryAfter = 0;
      std::string why;
      try {
        if (!stream) {
          stream = NewStream(shared, executor);
          beast::get_lowest_layer(*stream).expires_after(timeout);
          co_await beast::get_lowest_layer(*stream).async_connect(shared.addresses, asio::use_awaitable);
          // A request leaves as a header record and a body record: with
          // Nagle's algorithm the second waits for the peer's delayed ACK.
          beast::get_lowest_layer(*stream).socket().set_option(tcp::no_delay(true));
          co_await stream->async_handshake(ssl::stream_base::client, asio::use_awaitable);
        }
        beast::get_lowest_layer(*stream).expires_after(timeout);
        co_await http::async_write(*stream, request, asio::use_awaitable);
        http::response<http::string_body> response;
        co_await http::async_read(*stream, buffer, response, asio::use_awaitable);
        const unsigned status = response.result_int();
        if (status >= 200 && status < 300) {
          outcome = Outcome::kAcked;
        } else {
          why = std::to_string(status) + " " + response.body();
          while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
          if (status >= 500) {
            const auto header = response.find(http::field::retry_after);
            if (header != response.end()) retryAfter = std::atof(std::string(header->value()).c_str());
          } else {
            outcome = Outcome::kFailed;  // the server refused this file: sending it again changes nothing
          }
        }
        if (!response.keep_alive()) co_await CloseQuietly(stream);
      } catch (const boost::system::system_error& error) {
        why = error.code().message();
        if (stream) beast::get_lowest_layer(*stream).close();
        stream.reset();
        buffer.clear();
      }
      if (outcome == Outcome::kAcked) {
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        shared.summary.Acked(payload.body.size(), payload.records, ms);
        break;
      }
      if (outcome == Outcome::kFailed || attempt >= shared.options.tries) {
        shared.summary.Failed();
        shared.Report(endpoint.id + " " + payload.name + ": " + why + (outcome == Outcome::kRetry ? " (gave up)" : ""));
        break;
      }
      shared.summary.Retried();
      pause.expires_after(Backoff(attempt, retryAfter, random));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_await CloseQuietly(stream);
}

// One of `concurrency` lanes: takes the next endpoint until none is left.
asio::awaitable<void> Lane(Shared& shared) {
  for (;;) {
    const std::size_t index = shared.next.fetch_add(1);
    if (index >= shared.endpoints.size()) co_return;
    co_await RunEndpoint(shared, index);
  }
}

// Thousands of connections need more descriptors than the usual soft limit.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int Run(const RunOptions& options) {
  RaiseDescriptorLimit();
  const std::vector<Endpoint> endpoints = ReadTokenFile(options.tokensFile);
  std::vector<std::string> ids;
  for (const auto& endpoint : endpoints) ids.push_back(endpoint.id);
  // Every file is made before the clock starts: the run measures delivery.
  const std::vector<Payload> payloads = MakePayloads(options.seed, ids, options.files, options.records, options.threads);

  Shared shared(options, endpoints, payloads);
  shared.target = ParseUrl(options.url);
  shared.tls.set_verify_mode(ssl::verify_peer);
  shared.tls.load_verify_file(options.caFile);
  {
    asio::io_context resolving;
    tcp::resolver resolver(resolving);
    shared.addresses = resolver.resolve(shared.target.host, shared.target.port);
  }

  const unsigned threads = std::max(1u, options.threads);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned t = 0; t < threads; ++t) contexts.push_back(std::make_unique<asio::io_context>(1));
  const std::size_t lanes = std::min<std::size_t>(std::max(1u, options.concurrency), endpoints.size());
  std::atomic<bool> crashed{false};
  for (std::size_t lane = 0; lane < lanes; ++lane) {
    asio::co_spawn(*contexts[lane % threads], Lane(shared), [&](std::exception_ptr failure) {
      if (!failure) return;
      crashed = true;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        shared.Report(std::string("a lane stopped: ") + e.what());
      }
    });
  }
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) workers.emplace_back([&contexts, t] { contexts[t]->run(); });
  for (auto& worker : workers) worker.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::uint64_t records = 0;
  for (const auto& payload : payloads) records += payload.records;
  std::cout << shared.summary.Json(endpoints.size(), payloads.size(), records, seconds) << std::endl;
  return shared.summary.failed() == 0 && !crashed ? 0 : 1;
}

}  // namespace qv::fleet
