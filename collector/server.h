#pragma once
// qvcollect serve: the HTTPS front of the collector. Each request carries one
// file; the file is checked (token, endpoint, name, SHA-256, one whole gzip
// member) and published to JetStream, and the answer is 201 only once the
// stream has acknowledged every chunk (503 with Retry-After when it cannot).
//
// Threads: `threads` Asio threads serve every connection (one strand each);
// the checks of a body run on `workers` threads, and the publish is
// asynchronous (AsyncFilePublisher), so a slow acknowledgement holds no
// thread and many files are in flight at once.
//
// Limits against slow or hostile clients: header size (431), body size
// (413), open connections (beyond `maxConnections` a new connection is
// closed at once), a TLS handshake time-out, one deadline for the whole
// header and body of a request (a client that trickles bytes is cut off
// when it passes), an idle time-out between kept-alive requests, and a cap
// on the body bytes held in memory at once (503 past it).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "collector/jetstream.h"
#include "collector/tokens.h"

namespace qv::collector {

struct ServeOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port (see Server::Port)
  std::string certFile;
  std::string keyFile;
  std::size_t maxBody = 64u << 20;
  std::size_t maxHeader = 16u << 10;
  std::size_t maxConnections = 10000;
  // Body bytes held at once at most, from the request's header (its
  // Content-Length is reserved before the body is read) until its answer:
  // bodies being read, checked or awaiting their acknowledgement. A request
  // that would pass it is answered 503 with Retry-After, so a slow stream
  // cannot make the collector hold more and more memory. A body is always
  // taken when nothing else is held, so one larger than this still passes.
  std::size_t maxHeldBytes = 256u << 20;
  int threads = 2;
  // Threads that check bodies (SHA-256, gzip) before they are published.
  int workers = 2;
  // Chunks awaiting their JetStream acknowledgement at most.
  int maxInFlight = 4096;
  int handshakeTimeoutSec = 10;
  int requestTimeoutSec = 30;
  int idleTimeoutSec = 60;
  int retryAfterSec = 5;
};

class Server {
 public:
  // Binds and listens; throws std::runtime_error when the certificate, the
  // key or the address is refused. `tokens` and `link` must outlive the
  // server.
  Server(ServeOptions options, const TokenTable& tokens, JetStream& link);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  std::uint16_t Port() const;
  // Serves until Stop() (or SIGINT/SIGTERM when `handleSignals`). `onReady`
  // runs once the signals are taken and before the first connection.
  void Run(bool handleSignals, const std::function<void()>& onReady = {});
  // Safe from any thread.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

}  // namespace qv::collector
