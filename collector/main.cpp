// qvcollect: the server tier of the log manager.
//   qvcollect serve  HTTPS ingest, publishes each checked file to JetStream
//   qvcollect store  durable JetStream consumer writing JSON lines
#include <CLI/CLI.hpp>
#include <nats/nats.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>
#include <string>
#include <thread>

#include "collector/jetstream.h"
#include "collector/server.h"
#include "collector/store.h"
#include "collector/tokens.h"
#include "qv_version.h"

namespace {

// "HOST:PORT" or "[v6]:PORT".
bool SplitHostPort(const std::string& text, std::string& host, std::uint16_t& port) {
  // Splitting at the last colon keeps a bracketed IPv6 host's inner colons, e.g. "[::1]:8443". A
  // colon at index 0 means an empty host and is refused.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return false;
  host = text.substr(0, colon);
  // Brackets are stripped only when both are present around at least one character, so "[::1]"
  // becomes "::1". An unbracketed "::1:80" also splits at its last colon, giving host "::1" and
  // port 80.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  try {
    std::size_t used = 0;
    const unsigned long p = std::stoul(text.substr(colon + 1), &used);
    // `used` must cover the whole rest of the text, so "host:80x" fails. Port 0 passes, which asks
    // for any free port as the --listen help says.
    if (used != text.size() - colon - 1 || p > 65535) return false;
    port = static_cast<std::uint16_t>(p);
  } catch (const std::exception&) {
    // stoul throws on text without digits (e.g. "host:") and on overflow; both become a plain
    // false.
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"qvcollect: receives endpoints' logs over HTTPS into NATS JetStream and stores them"};
  // Exactly one subcommand must be given, so when serve is not the one parsed, the code below runs
  // the store.
  app.require_subcommand(1);
  app.set_version_flag("--version", "qvcollect " QV_VERSION_TEXT, "Print the version and the commit, then exit");

  qv::collector::ServeOptions serve;
  qv::collector::NatsSettings serveNats;
  std::string listen, tokensFile;
  auto* serveCmd = app.add_subcommand("serve", "HTTPS ingest: checks each file and publishes it to JetStream");
  serveCmd->add_option("--listen", listen, "HOST:PORT to listen on (port 0: any free port)")->required();
  serveCmd->add_option("--tls-cert", serve.certFile, "PEM certificate chain")->required()->check(CLI::ExistingFile);
  serveCmd->add_option("--tls-key", serve.keyFile, "PEM private key")->required()->check(CLI::ExistingFile);
  serveCmd->add_option("--tokens", tokensFile, "tokens file: one 'ENDPOINT-ID SHA256-OF-TOKEN' line per endpoint")
      ->required()
      ->check(CLI::ExistingFile);
  serveCmd->add_option("--nats", serveNats.urls, "NATS server URL(s), comma separated")->required();
  serveCmd->add_option("--stream", serveNats.stream, "JetStream stream name")->capture_default_str();
  serveCmd->add_option("--replicas", serveNats.replicas, "stream replicas when the stream is created")
      ->capture_default_str()
      ->check(CLI::Range(1, 5));
  serveCmd->add_option("--max-body", serve.maxBody, "largest body accepted, bytes")->capture_default_str();
  serveCmd->add_option("--max-header", serve.maxHeader, "largest request header accepted, bytes")->capture_default_str();
  serveCmd->add_option("--max-held", serve.maxHeldBytes,
                       "body bytes held at most (being read, checked or awaiting JetStream); past it 503")
      ->capture_default_str();
  serveCmd->add_option("--max-connections", serve.maxConnections, "open connections at most")->capture_default_str();
  serveCmd->add_option("--threads", serve.threads, "network (Asio) threads")->capture_default_str()->check(CLI::Range(1, 256));
  serveCmd->add_option("--workers", serve.workers, "threads checking bodies before they are published")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  serveCmd->add_option("--max-inflight", serve.maxInFlight, "chunks awaiting a JetStream acknowledgement at most")
      ->capture_default_str()
      ->check(CLI::Range(1, 1000000));
  serveCmd->add_option("--handshake-timeout", serve.handshakeTimeoutSec, "TLS handshake time-out, seconds")->capture_default_str();
  serveCmd->add_option("--request-timeout", serve.requestTimeoutSec, "deadline for a request's header and body, seconds")
      ->capture_default_str();
  serveCmd->add_option("--idle-timeout", serve.idleTimeoutSec, "idle time-out between kept-alive requests, seconds")
      ->capture_default_str();
  serveCmd->add_option("--publish-timeout", serveNats.timeoutMs, "wait for a JetStream acknowledgement, ms")->capture_default_str();
  serveCmd->add_option("--retry-after", serve.retryAfterSec, "Retry-After of a 503, seconds")->capture_default_str();

  qv::collector::StoreOptions store;
  auto* storeCmd = app.add_subcommand("store", "durable consumer: verifies files and appends their records as JSON lines");
  storeCmd->add_option("--nats", store.nats.urls, "NATS server URL(s), comma separated")->required();
  storeCmd->add_option("--stream", store.nats.stream, "JetStream stream name")->capture_default_str();
  storeCmd->add_option("--durable", store.durable, "durable consumer name (shared by every store process)")->capture_default_str();
  storeCmd->add_option("--out", store.outDir, "output folder")->required();
  storeCmd->add_option("--batch", store.batch, "messages fetched at once")->capture_default_str()->check(CLI::Range(1, 10000));
  storeCmd->add_option("--ack-wait", store.ackWaitSec, "consumer ack wait when it is created, seconds")->capture_default_str();

  // On a parse error, --help or --version the macro returns from main with CLI11's exit code, so
  // nothing below runs.
  CLI11_PARSE(app, argc, argv);

  try {
    if (serveCmd->parsed()) {
      // The text is checked only after parsing because CLI11 stores it as a plain string; exit
      // code 2 marks a usage error.
      if (!SplitHostPort(listen, serve.host, serve.port)) {
        std::fprintf(stderr, "qvcollect: --listen takes HOST:PORT\n");
        return 2;
      }
      // A failure to read the tokens file throws and ends in the catch below with exit code 1.
      const auto tokens = qv::collector::TokenTable::Load(tokensFile);
      // Forced on for serve only: the store keeps the default false and leaves its
      // acknowledgements to the library's flusher.
      serveNats.sendAsap = true;
      // Declared before the server, so it is destroyed after it. With the default
      // retryFirstConnect this does not throw when no server answers.
      qv::collector::JetStream link(serveNats);
      qv::collector::Server server(serve, tokens, link);
      // The callback prints the listening line; server.Port() is used because --listen may ask for
      // port 0. fflush sends the line at once even when stdout is a pipe.
      server.Run(true, [&] {
        std::printf("qvcollect: listening on %s:%u (%zu endpoints)\n", serve.host.c_str(),
                    static_cast<unsigned>(server.Port()), tokens.size());
        std::fflush(stdout);
      });
      return 0;
    }
    // The store: SIGINT/SIGTERM end the fetch loop between batches.
    sigset_t set;
    // Blocking SIGINT and SIGTERM before any thread exists means every later thread inherits the
    // mask, so the signals stay pending for sigwait instead of ending the process.
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    // Static, so the detached thread never touches a destroyed object after main returns; as a
    // static it needs no capture.
    static std::atomic<bool> stop{false};
    std::thread signals([set] {
      int sig = 0;
      // Only the first signal is taken; a later one stays blocked and pending, so it does not kill
      // the process during the last batch.
      sigwait(&set, &sig);
      stop = true;
    });
    // Detached: returning from main ends the process whether or not a signal came.
    signals.detach();
    // RunStore's return value becomes the process's exit code.
    return qv::collector::RunStore(store, stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "qvcollect: %s\n", e.what());
    return 1;
  }
}
