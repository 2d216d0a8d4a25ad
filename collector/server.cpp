/*
 * An HTTPS upload front end for the collector. Each accepted connection gets a Session on its own
 * strand, which runs TLS, then a loop of Beast request reads. A request is first authenticated,
 * with the bearer token naming the endpoint, and its headers are checked. Its declared body size
 * is then reserved against a byte cap shared by all sessions before the body is read. The body's
 * SHA-256 and gzip check run inline or on the WorkerPool, and the file is handed to
 * AsyncFilePublisher, whose callback posts the answer back to the session's strand. Server builds
 * the TLS context and listener, and Run drives the io_context on several threads.
 */
#include "collector/server.h"

// Boost 1.74's Asio uses std::exchange without including <utility> in C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "collector/gzip_member.h"
#include "collector/protocol.h"
#include "platform/case_fold.h"

namespace qv::collector {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using qv::platform::EqualsAsciiNoCase;
using qv::platform::StartsWithAsciiNoCase;

// A fixed set of threads taking jobs in order.
class WorkerPool {
 public:
  // Starts n threads that each run Loop until Stop. When n is zero or negative, no thread starts
  // and posted jobs never run, which is why the Server passes at least 1.
  explicit WorkerPool(int n) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { Loop(); });
  }
  ~WorkerPool() { Stop(); }
  // The job is queued under the mutex, and one waiting worker is woken after the lock is released.
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    cv.notify_one();
  }
  // Workers exit only once the queue is empty, so jobs already queued still run before the joins
  // return. A second call finds no threads to join.
  void Stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    cv.notify_all();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    threads.clear();
  }

 private:
  void Loop() {
    while (true) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex);
        cv.wait(lock, [this] { return stopping || !jobs.empty(); });
        // This return is reached only when stopping is set and nothing is queued, so pending jobs
        // are drained first.
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // The job runs outside the lock, so other workers can take jobs while it runs.
      job();
    }
  }
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::vector<std::thread> threads;
};

// One line on stderr per refused request, at most kBurst a second; lines
// beyond that are counted and the count is reported with the next line let
// through. Never given a token.
class RefusalLog {
 public:
  // Example: 25 refusals within one second print the first 20 and count 5. The first line let
  // through in a later window first prints "5 refusal lines suppressed", then itself.
  void Line(const std::string& text) {
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    if (now - windowStart >= std::chrono::seconds(1)) {
      windowStart = now;
      inWindow = 0;
    }
    if (inWindow >= kBurst) {
      ++suppressed;
      return;
    }
    ++inWindow;
    if (suppressed > 0) {
      std::fprintf(stderr, "qvcollect: %llu refusal lines suppressed\n", static_cast<unsigned long long>(suppressed));
      suppressed = 0;
    }
    std::fprintf(stderr, "qvcollect: refused %s\n", text.c_str());
  }

 private:
  static constexpr int kBurst = 20;
  std::mutex mutex;
  Clock::time_point windowStart{};
  int inWindow = 0;
  std::uint64_t suppressed = 0;
};

// close forces Connection: close, retryAfter adds a Retry-After header, authenticate adds
// WWW-Authenticate: Bearer, and json selects the content type and drops the trailing newline.
struct Answer {
  http::status status = http::status::ok;
  std::string body;
  bool json = false;
  bool close = false;
  bool retryAfter = false;
  bool authenticate = false;
};

Answer Plain(http::status status, std::string reason, bool close = false) {
  Answer a;
  a.status = status;
  a.body = std::move(reason);
  a.close = close;
  return a;
}

// Strips only spaces and tabs from both ends, as allowed around HTTP header values.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Members are destroyed bottom up: the workers first (they post into the
// io_context), then the io_context, whose pending handlers still own
// sessions that touch the counters above it.
struct Server::Impl {
  // The io_context's concurrency hint is the number of threads that Run will start, at least 1.
  Impl(ServeOptions o, const TokenTable& t, JetStream& l)
      : options(std::move(o)),
        tokens(t),
        link(l),
        ioc(std::max(1, options.threads)),
        sslContext(ssl::context::tls_server),
        acceptor(ioc) {}

  ServeOptions options;
  const TokenTable& tokens;
  JetStream& link;
  std::atomic<std::size_t> connections{0};
  // Body bytes reserved by requests not yet answered (see maxHeldBytes).
  std::atomic<std::size_t> held{0};
  RefusalLog refusals;
  std::mutex streamMutex;
  std::atomic<bool> streamReady{false};
  Clock::time_point lastStreamAttempt{};
  asio::io_context ioc;
  ssl::context sslContext;
  tcp::acceptor acceptor;
  std::unique_ptr<AsyncFilePublisher> publisher;
  std::unique_ptr<WorkerPool> pool;

  void Accept();
  // Reserves `bytes` of body when they fit under the cap, or when nothing is
  // held at all (so that a body larger than the cap is not refused forever).
  bool Hold(std::size_t bytes) {
    // Example with a cap of 100: held 60 plus bytes 50 is refused, since 50 > 40. Held 0 plus
    // bytes 500 is taken. The now > cap test keeps the unsigned subtraction from wrapping after
    // such an oversized body. A failed compare_exchange reloads now, and the test runs again.
    std::size_t now = held.load();
    do {
      if (now != 0 && (now > options.maxHeldBytes || bytes > options.maxHeldBytes - now)) return false;
    } while (!held.compare_exchange_weak(now, now + bytes));
    return true;
  }
  // Makes sure the stream exists before a publish; tries at most once a
  // second while it cannot be created.
  bool StreamReady(std::string& error) {
    // Fast path without the lock. The second check under the lock covers another thread having
    // just created the stream.
    if (streamReady.load()) return true;
    std::lock_guard lock(streamMutex);
    if (streamReady.load()) return true;
    const auto now = Clock::now();
    // Example: an attempt fails at t=0, and a request at t=0.5s gets "stream not available yet"
    // without calling EnsureStream. The next try is allowed at t=1s.
    if (now - lastStreamAttempt < std::chrono::seconds(1)) {
      error = "stream not available yet";
      return false;
    }
    lastStreamAttempt = now;
    if (!link.EnsureStream(error)) return false;
    streamReady = true;
    return true;
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, Server::Impl* server)
      : server(server), stream(std::move(socket), server->sslContext) {
    beast::error_code ec;
    const auto ep = beast::get_lowest_layer(stream).socket().remote_endpoint(ec);
    // remote stays "?" when the peer address cannot be read.
    if (!ec) remote = ep.address().to_string() + ":" + std::to_string(ep.port());
  }
  // Runs when the last handler holding this session drops it. It undoes the connection count taken
  // in Accept and any body reservation still held.
  ~Session() {
    ReleaseHold();
    server->connections.fetch_sub(1);
  }

  void Start() {
    // The handshake has its own deadline, separate from the idle and request deadlines.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(server->options.handshakeTimeoutSec));
    stream.async_handshake(ssl::stream_base::server,
                           [self = shared_from_this()](beast::error_code ec) { self->OnHandshake(ec); });
  }

 private:
  void OnHandshake(beast::error_code ec) {
    if (ec) {
      // Only time-outs are logged. Other handshake failures drop the connection silently.
      if (ec == beast::error::timeout) Refuse("TLS handshake timed out");
      return;
    }
    NextRequest();
  }

  // Waits (up to the idle time-out) for the first byte of the next request,
  // then gives the whole request one deadline.
  void NextRequest() {
    // A Beast parser serves one message, so each request gets a fresh one with the configured
    // limits.
    parser.emplace();
    parser->header_limit(static_cast<std::uint32_t>(server->options.maxHeader));
    parser->body_limit(server->options.maxBody);
    endpoint.clear();
    // Bytes left over from the previous read, such as a pipelined request, skip the idle wait.
    if (buffer.size() > 0) {
      ReadHeader();
      return;
    }
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(server->options.idleTimeoutSec));
    stream.async_read_some(buffer.prepare(4096),
                           [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                             if (ec) {
                               // An idle time-out closes TLS politely. Any other read error just
                               // lets the session be freed.
                               if (ec == beast::error::timeout) self->Shutdown();
                               return;
                             }
                             self->buffer.commit(n);
                             self->ReadHeader();
                           });
  }

  void ReadHeader() {
    // This deadline is not reset before the body read, so headers, any 100-continue and the body
    // all share it.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(server->options.requestTimeoutSec));
    http::async_read_header(stream, buffer, *parser,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return Reply(Plain(http::status::request_header_fields_too_large, "headers over the limit", true));
    // The parser refuses a Content-Length over its body limit with the header.
    if (ec == http::error::body_limit) {
      return Reply(Plain(http::status::payload_too_large,
                         "body over the limit of " + std::to_string(server->options.maxBody) + " bytes", true));
    }
    if (ec == beast::error::timeout) return Refuse("request timed out (headers)");
    // A peer closing the connection between or during requests is not logged.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == ssl::error::stream_truncated) return;
    if (ec) {
      // Other errors from Beast's HTTP parser get a 400. Socket-level errors drop the connection
      // silently.
      if (ec.category() == http::make_error_code(http::error::bad_target).category()) return Reply(Plain(http::status::bad_request, "malformed request", true));
      return;
    }
    auto& req = parser->get();
    const std::string_view target(req.target().data(), req.target().size());
    // The health check must be a GET without a body. ReadBody(false) completes the parse so that
    // keep-alive works, then answers "ok".
    if (target == "/healthz") {
      if (req.method() != http::verb::get) {
        return Reply(Plain(http::status::method_not_allowed, "method not allowed", true));
      }
      if (parser->content_length().value_or(0) != 0 || parser->chunked()) {
        return Reply(Plain(http::status::bad_request, "unexpected body", true));
      }
      return ReadBody(false);
    }
    if (target != "/v1/logs") return Reply(Plain(http::status::not_found, "no such path", true));
    if (req.method() != http::verb::post) return Reply(Plain(http::status::method_not_allowed, "method not allowed", true));

    // The token names the endpoint; a request never chooses it.
    const auto auth = req.find(http::field::authorization);
    std::optional<std::string> id;
    if (auth != req.end()) {
      const std::string_view value = Trim(std::string_view(auth->value().data(), auth->value().size()));
      // The "Bearer " prefix is matched case-insensitively and must be followed by at least one
      // character. The rest is trimmed again, so "bearer  abc " looks up "abc".
      if (value.size() > 7 && StartsWithAsciiNoCase(value, "Bearer ")) id = server->tokens.Find(Trim(value.substr(7)));
    }
    if (!id) {
      // The answer tells a missing Authorization header apart from one whose token is not found.
      Answer a = Plain(http::status::unauthorized, auth == req.end() ? "missing token" : "unknown token", true);
      a.authenticate = true;
      return Reply(std::move(a));
    }
    endpoint = *id;
    const auto claimed = req.find("X-Qv-Endpoint");
    // X-Qv-Endpoint is optional, but when present it must equal the token's endpoint exactly, byte
    // for byte.
    if (claimed != req.end() && std::string_view(claimed->value().data(), claimed->value().size()) != endpoint) {
      return Reply(Plain(http::status::forbidden, "endpoint id does not match the token", true));
    }
    // Only a declared Content-Length can be reserved under the cap, so chunked bodies get 411.
    if (parser->chunked() || !parser->content_length()) {
      return Reply(Plain(http::status::length_required, "Content-Length required", true));
    }
    if (*parser->content_length() > server->options.maxBody) {
      return Reply(Plain(http::status::payload_too_large, "body over the limit of " + std::to_string(server->options.maxBody) + " bytes", true));
    }
    const auto name = req.find("X-Qv-File-Name");
    fileName = name == req.end() ? std::string() : std::string(name->value());
    if (!IsValidFileName(fileName)) return Reply(Plain(http::status::bad_request, "missing or invalid file name", true));
    const auto sha = req.find("X-Qv-File-Sha256");
    sha256 = sha == req.end() ? std::string() : std::string(sha->value());
    if (!IsLowerHexSha256(sha256)) return Reply(Plain(http::status::bad_request, "missing or invalid SHA-256 header", true));
    // The body is only read once its bytes fit under the cap; the refusal
    // closes the connection, as the body is left unread.
    const std::size_t length = static_cast<std::size_t>(*parser->content_length());
    // The reservation happens before any body byte is read, so unread bodies never count against
    // the cap.
    if (!server->Hold(length)) {
      Answer a = Plain(http::status::service_unavailable, "too many bytes awaiting JetStream, try again later", true);
      a.retryAfter = true;
      return Reply(std::move(a));
    }
    // Remembered so that Reply or the destructor gives these bytes back exactly once.
    holding = length;

    const auto expect = req.find(http::field::expect);
    // The Expect value is trimmed and compared case-insensitively.
    if (expect != req.end() &&
        EqualsAsciiNoCase(Trim(std::string_view(expect->value().data(), expect->value().size())), "100-continue")) {
      // libcurl waits for this before sending a large body.
      continueResponse.emplace(http::status::continue_, req.version());
      http::async_write(stream, *continueResponse, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        // A failed write just drops the session, whose destructor releases the hold.
        if (ec) return;
        self->ReadBody(true);
      });
      return;
    }
    ReadBody(true);
  }

  void ReadBody(bool upload) {
    http::async_read(stream, buffer, *parser, [self = shared_from_this(), upload](beast::error_code ec, std::size_t) {
      // The parser's limit can still trip on a body that outgrows its declared length.
      if (ec == http::error::body_limit) return self->Reply(Plain(http::status::payload_too_large, "body over the limit", true));
      if (ec == beast::error::timeout) return self->Refuse("request timed out (body)");
      if (ec) return;
      if (!upload) return self->Reply(Plain(http::status::ok, "ok"));
      self->Process();
    });
  }

  // Checks the body on a worker thread and publishes it without waiting;
  // the answer comes back to this session's strand once JetStream has
  // acknowledged the file (or failed to).
  void Process() {
    // The body is moved into shared ownership so that a worker job can keep it alive after this
    // handler returns.
    auto body = std::make_shared<std::string>(std::move(parser->get().body()));
    // A small body is checked right here (tens of microseconds), which saves
    // two thread switches; a large one goes to a worker so that it does not
    // hold up the other connections of this thread.
    if (body->size() <= kInlineCheckBytes && server->streamReady.load()) return CheckAndPublish(*body);
    server->pool->Post([self = shared_from_this(), body] { self->CheckAndPublish(*body); });
  }
  static constexpr std::size_t kInlineCheckBytes = 256 * 1024;

  // Answers from any thread, on this session's strand.
  void Respond(Answer answer) {
    // The session's executor is the strand made in Accept, so Reply never runs alongside this
    // session's other handlers.
    asio::post(stream.get_executor(), [self = shared_from_this(), answer = std::move(answer)]() mutable {
      self->Reply(std::move(answer));
    });
  }

  void CheckAndPublish(const std::string& body) {
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
    // The steps run in order: hash, gzip, stream, publish. The first three refusals are 400s or a
    // 503 without close, so the connection stays usable.
    if (Sha256Hex(bytes) != sha256) return Respond(Plain(http::status::bad_request, "SHA-256 does not match the body"));
    // CheckGzipMember returns an empty string when the body passes, and otherwise a reason that
    // becomes the answer body.
    if (std::string why = CheckGzipMember(bytes); !why.empty()) return Respond(Plain(http::status::bad_request, why));
    std::string error;
    if (!server->StreamReady(error)) return Respond(Unavailable(error));
    server->publisher->Publish(endpoint, fileName, sha256, bytes, [self = shared_from_this()](PublishResult r) {
      if (!r.ok) {
        // The stream may have been lost with its server (a fresh store):
        // look for it again, and create it, before a later publish.
        if (self->server->link.IsConnected()) self->server->streamReady = false;
        return self->Respond(self->Unavailable(r.error));
      }
      Answer a;
      a.status = http::status::created;
      a.json = true;
      // A duplicate still gets 201, with duplicate:true, and the same FileId derived from the
      // endpoint, name and hash.
      a.body = "{\"id\":\"" + FileId(self->endpoint, self->fileName, self->sha256) +
               "\",\"duplicate\":" + (r.duplicate ? "true" : "false") + "}";
      self->Respond(std::move(a));
    });
  }

  Answer Unavailable(const std::string& error) {
    // Always a 503 with Retry-After, so clients resend later.
    auto a = Plain(http::status::service_unavailable, "JetStream cannot take the file: " + error);
    a.retryAfter = true;
    return a;
  }

  void ReleaseHold() {
    if (holding == 0) return;
    server->held.fetch_sub(holding);
    holding = 0;
  }

  // Reply releases the reservation first, so the cap frees as soon as an answer is decided rather
  // than after the write.
  void Reply(Answer answer) {
    ReleaseHold();
    // When the header was never parsed, the answer falls back to HTTP/1.1 and the connection is
    // closed.
    const unsigned version = parser && parser->is_header_done() ? parser->get().version() : 11;
    const bool keepAlive = !answer.close && parser && parser->is_header_done() && parser->get().keep_alive();
    // Every answer of 400 or above is logged through the rate limiter with the peer and endpoint,
    // never the token.
    if (static_cast<int>(answer.status) >= 400) {
      std::string line = remote;
      if (!endpoint.empty()) line += " endpoint " + endpoint;
      line += ": " + std::to_string(static_cast<int>(answer.status)) + " " + answer.body;
      server->refusals.Line(line);
    }
    auto res = std::make_shared<http::response<http::string_body>>(answer.status, version);
    res->set(http::field::server, "qvcollect");
    res->set(http::field::content_type, answer.json ? "application/json" : "text/plain; charset=utf-8");
    if (answer.retryAfter) res->set(http::field::retry_after, std::to_string(server->options.retryAfterSec));
    if (answer.authenticate) res->set(http::field::www_authenticate, "Bearer");
    // Text bodies get a trailing newline, while JSON bodies are sent as built.
    res->body() = answer.json ? std::move(answer.body) : std::move(answer.body) + "\n";
    res->keep_alive(keepAlive);
    res->prepare_payload();
    // Writing the answer reuses the request time-out.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(server->options.requestTimeoutSec));
    http::async_write(stream, *res, [self = shared_from_this(), res, keepAlive](beast::error_code ec, std::size_t) {
      if (ec) return;
      // Keep-alive goes back to waiting for the next request on the same TLS stream.
      if (keepAlive) {
        self->NextRequest();
      } else {
        self->Shutdown();
      }
    });
  }

  // An abrupt close, with no HTTP answer and no TLS close_notify, used when the peer is too slow.
  // The hold is released by the destructor.
  void Refuse(const std::string& reason) {
    server->refusals.Line(remote + (endpoint.empty() ? "" : " endpoint " + endpoint) + ": " + reason);
    beast::error_code ec;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(stream).close();
  }

  void Shutdown() {
    // The TLS close_notify exchange gets two seconds, and the socket is closed whatever its
    // result.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
    stream.async_shutdown([self = shared_from_this()](beast::error_code) {
      beast::get_lowest_layer(self->stream).close();
    });
  }

  // Impl owns the io_context whose handlers hold the sessions, so this pointer outlives the
  // session.
  Server::Impl* server;
  ssl::stream<beast::tcp_stream> stream;
  beast::flat_buffer buffer;
  // Re-created for each request by NextRequest.
  std::optional<http::request_parser<http::string_body>> parser;
  std::optional<http::response<http::empty_body>> continueResponse;
  std::string remote = "?";
  std::string endpoint;
  std::string fileName;
  std::string sha256;
  // Body bytes this session's current request holds under the cap.
  std::size_t holding = 0;
};

}  // namespace

// Each connection gets its own strand. The accept re-arms after every result except an abort or a
// closed acceptor.
void Server::Impl::Accept() {
  acceptor.async_accept(asio::make_strand(ioc), [self = this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      // Example with a cap of 100 and 100 open connections: fetch_add returns 100, which is not
      // below the cap, so the count is undone and the socket closed.
      if (self->connections.fetch_add(1) >= self->options.maxConnections) {
        self->connections.fetch_sub(1);
        self->refusals.Line("a connection: too many open connections");
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        std::make_shared<Session>(std::move(socket), self)->Start();
      }
    }
    self->Accept();
  });
}

// TLS below 1.2 is disabled. Certificate, key, address or listen failures throw std::runtime_error
// before any thread starts.
Server::Server(ServeOptions options, const TokenTable& tokens, JetStream& link)
    : impl(std::make_unique<Impl>(std::move(options), tokens, link)) {
  auto& ctx = impl->sslContext;
  ctx.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                  ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  beast::error_code ec;
  ctx.use_certificate_chain_file(impl->options.certFile, ec);
  if (ec) throw std::runtime_error("cannot load TLS certificate " + impl->options.certFile + ": " + ec.message());
  ctx.use_private_key_file(impl->options.keyFile, ssl::context::pem, ec);
  if (ec) throw std::runtime_error("cannot load TLS key " + impl->options.keyFile + ": " + ec.message());

  const auto address = asio::ip::make_address(impl->options.host, ec);
  if (ec) throw std::runtime_error("bad listen address " + impl->options.host);
  const tcp::endpoint ep(address, impl->options.port);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw std::runtime_error("cannot listen on " + impl->options.host + ":" + std::to_string(impl->options.port) + ": " + ec.message());
  // The publisher and pool are made only after listening succeeded, so a throw leaves none to
  // stop.
  impl->publisher = std::make_unique<AsyncFilePublisher>(link, impl->options.maxInFlight);
  impl->pool = std::make_unique<WorkerPool>(std::max(1, impl->options.workers));
  std::string error;
  // A failure here only warns. The first upload tries again through StreamReady.
  if (!impl->StreamReady(error)) std::fprintf(stderr, "qvcollect: %s (retried on the first upload)\n", error.c_str());
}

// Run must return before the pool joins. The workers finish queued checks, and then the publisher
// goes before the other Impl members.
Server::~Server() {
  Stop();
  if (impl->pool) impl->pool->Stop();
  impl->publisher.reset();
}

// Reports the bound port, which differs from options.port when that was 0.
std::uint16_t Server::Port() const { return impl->acceptor.local_endpoint().port(); }

// The acceptor already listens from the constructor, so connections arriving before onReady wait
// in the backlog. With threads set to 4, three extra threads join the calling one, and Run returns
// after all of them leave run().
void Server::Run(bool handleSignals, const std::function<void()>& onReady) {
  std::optional<asio::signal_set> signals;
  if (handleSignals) {
    signals.emplace(impl->ioc, SIGINT, SIGTERM);
    signals->async_wait([this](beast::error_code ec, int) {
      if (!ec) Stop();
    });
  }
  if (onReady) onReady();
  impl->Accept();
  std::vector<std::thread> threads;
  for (int i = 1; i < std::max(1, impl->options.threads); ++i) threads.emplace_back([this] { impl->ioc.run(); });
  impl->ioc.run();
  for (auto& t : threads) t.join();
}

// ioc.stop makes every run() return. Pending handlers, and the sessions they hold, stay until the
// io_context is destroyed.
void Server::Stop() { impl->ioc.stop(); }

}  // namespace qv::collector
