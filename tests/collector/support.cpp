/*
 * Starts the external processes these tests drive (nats-server, openssl and qvcollect serve and
 * store) as Child processes, waits until each is ready, then talks to serve over TLS and reads
 * back what store wrote. NatsServer comes first, since Collector and Store take its URL; Collector
 * also needs a TestCert and a tokens file from WriteTokensFile. ProcessedLog builds gzip'd
 * UTF-16LE XML upload bodies, and UploadRequest wraps them in raw HTTP that HttpsClient sends and
 * parses. StoredLines and WaitForLines read the .jsonl lines that store writes under its out
 * directory.
 */
#include "support.h"

// Boost 1.74's Asio uses std::exchange without including <utility> in C++20.
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "collector/jetstream.h"
#include "collector/protocol.h"

// Passed to posix_spawnp, so each child gets this process's environment, including the PATH it
// searches for nats-server and openssl.
extern char** environ;

namespace qv::collector::test {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// When stdoutPipe is set, the child's stdout goes to a pipe that ReadLine reads. Otherwise it is
// appended to logFile. stderr is always appended to logFile.
Child::Child(std::vector<std::string> argv, bool stdoutPipe, const fs::path& logFile) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int fds[2] = {-1, -1};
  if (stdoutPipe) {
    // O_CLOEXEC keeps both pipe ends out of later children. The dup2 onto fd 1 gives the child a
    // copy without the flag.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::vector<char*> args;
  // The char pointers point into argv's strings, which outlive the spawn call because argv is this
  // constructor's parameter.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const int rc = ::posix_spawnp(&child, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (stdoutPipe) {
    ::close(fds[1]);
    out = fds[0];
  }
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
}

// Wait sets child to -1 once it has reaped the process, so a child that already exited is neither
// signalled nor waited for again.
Child::~Child() {
  if (child > 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  if (out >= 0) ::close(out);
}

// Returns the next line without its '\n', keeping any bytes after it in pending for the next call.
// For example, pending "a\nb" returns "a" and leaves "b". Returns an empty string on timeout,
// end-of-file, a read error or when there is no pipe.
std::string Child::ReadLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const std::size_t nl = pending.find('\n');
    if (nl != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || out < 0) return {};
    pollfd p{out, POLLIN, 0};
    // A poll that times out or is interrupted loops back, and the loop returns once the remaining
    // time reaches zero.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    const ssize_t n = ::read(out, buf, sizeof buf);
    if (n <= 0) return {};
    pending.append(buf, static_cast<std::size_t>(n));
  }
}

void Child::Signal(int sig) {
  if (child > 0) ::kill(child, sig);
}

// Polls waitpid every 20 ms and returns the raw wait status, which is 0 for a normal exit with
// code 0. Returns -1 at the deadline or when the child was already reaped.
int Child::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (child > 0) {
    int status = 0;
    const pid_t r = ::waitpid(child, &status, WNOHANG);
    if (r == child) {
      child = -1;
      return status;
    }
    if (std::chrono::steady_clock::now() > deadline) return -1;
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

// Binding port 0 on loopback lets the kernel pick an unused port; getsockname reads it back before
// the socket is closed.
std::uint16_t FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(addr.sin_port);
}

// Retries a plain TCP connect every 50 ms. A connect that succeeds only shows the port is open,
// not that the service behind it is ready.
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The port is fixed here, so Stop followed by Start brings the server back on the same port and
// the same JetStream store_dir.
NatsServer::NatsServer(std::int64_t maxPayload) : port(FreePort()), maxPayload(maxPayload) { Start(); }

// The config is rewritten on each Start. A maxPayload of zero or less leaves the server's own
// message size limit in place.
void NatsServer::Start() {
  const fs::path conf = dir.fspath() / "nats.conf";
  {
    std::ofstream c(conf);
    c << "listen: 127.0.0.1:" << port << "\n";
    c << "jetstream {\n  store_dir: \"" << (dir.fspath() / "js").string() << "\"\n}\n";
    if (maxPayload > 0) c << "max_payload: " << maxPayload << "\n";
  }
  child = std::make_unique<Child>(std::vector<std::string>{"nats-server", "-c", conf.string()}, false,
                                  dir.fspath() / "nats.log");
  if (!WaitForPort(port, 10s)) throw std::runtime_error("nats-server did not start");
  // JetStream answers a little after the port opens.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The server counts as ready only when a JetStream account-info request succeeds, because the
  // port opens before JetStream answers.
  while (std::chrono::steady_clock::now() < deadline) {
    natsConnection* nc = nullptr;
    if (natsConnection_ConnectTo(&nc, Url().c_str()) == NATS_OK) {
      jsCtx* js = nullptr;
      jsAccountInfo* info = nullptr;
      bool ready = natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
                   js_GetAccountInfo(&info, js, nullptr, nullptr) == NATS_OK;
      jsAccountInfo_Destroy(info);
      jsCtx_Destroy(js);
      natsConnection_Destroy(nc);
      if (ready) return;
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("JetStream did not become ready");
}

// Sends SIGTERM and waits up to 10 s. Resetting child then destroys the Child, which sends SIGKILL
// if the process is still running.
void NatsServer::Stop() {
  if (!child) return;
  child->Signal(SIGTERM);
  child->Wait(10s);
  child.reset();
}

// Returns -1 when the connection or the stream lookup fails, so a failure is not mistaken for an
// empty stream.
std::int64_t NatsServer::StreamMessages(const std::string& stream) const {
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, Url().c_str()) != NATS_OK) return -1;
  jsCtx* js = nullptr;
  jsStreamInfo* info = nullptr;
  std::int64_t n = -1;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK &&
      js_GetStreamInfo(&info, js, stream.c_str(), nullptr, nullptr) == NATS_OK) {
    n = static_cast<std::int64_t>(info->State.Msgs);
  }
  jsStreamInfo_Destroy(info);
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return n;
}

// Polls the durable consumer every 100 ms until no message is waiting for delivery and none is
// waiting for acknowledgement. Returns false at the deadline or when the connection fails.
bool NatsServer::WaitConsumerDrained(const std::string& durable, std::chrono::milliseconds timeout,
                                     const std::string& stream) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  natsConnection* nc = nullptr;
  if (natsConnection_ConnectTo(&nc, Url().c_str()) != NATS_OK) return false;
  jsCtx* js = nullptr;
  bool drained = false;
  if (natsConnection_JetStream(&js, nc, nullptr) == NATS_OK) {
    while (!drained && std::chrono::steady_clock::now() < deadline) {
      jsConsumerInfo* ci = nullptr;
      if (js_GetConsumerInfo(&ci, js, stream.c_str(), durable.c_str(), nullptr, nullptr) == NATS_OK) {
        drained = ci->NumPending == 0 && ci->NumAckPending == 0;
      }
      jsConsumerInfo_Destroy(ci);
      if (!drained) std::this_thread::sleep_for(100ms);
    }
  }
  jsCtx_Destroy(js);
  natsConnection_Destroy(nc);
  return drained;
}

TestCert::TestCert() {
  cert = dir.fspath() / "cert.pem";
  key = dir.fspath() / "key.pem";
  Child openssl({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                 "-keyout", key.string(), "-out", cert.string(), "-days", "2", "-subj", "/CN=127.0.0.1", "-addext",
                 "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                false, dir.fspath() / "openssl.log");
  const int status = openssl.Wait(30s);
  // A status of 0 means openssl exited with code 0.
  if (status != 0 || !fs::exists(cert)) throw std::runtime_error("openssl could not make a test certificate");
}

// Writes one line per endpoint: its id and the lowercase SHA-256 of its token, so the file holds
// no token in plain text.
fs::path WriteTokensFile(const fs::path& dir, const std::vector<Endpoint>& endpoints) {
  const fs::path path = dir / "tokens";
  std::ofstream f(path);
  for (const auto& e : endpoints) f << e.id << " " << Sha256Lower(e.token) << "\n";
  return path;
}

fs::path QvCollect() { return fs::path(QV_BIN_DIR) / "qvcollect"; }

Collector::Collector(const TestCert& cert, const fs::path& tokens, const std::string& natsUrl,
                     std::vector<std::string> extra, const std::string& listen) {
  std::vector<std::string> argv{QvCollect().string(), "serve",  "--listen", listen, "--tls-cert",
                                cert.cert.string(),    "--tls-key", cert.key.string(), "--tokens", tokens.string(),
                                "--nats",              natsUrl};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child = std::make_unique<Child>(argv, true, log.fspath() / "serve.log");
  const std::string line = child->ReadLine(30s);
  const std::size_t colon = line.rfind(':');
  if (line.find("listening on") == std::string::npos || colon == std::string::npos) {
    throw std::runtime_error("qvcollect serve did not start: " + line);
  }
  port = static_cast<std::uint16_t>(std::stoi(line.substr(colon + 1)));
}

// Returns the wait status, so tests that expect 0 are checking that SIGTERM led to a normal exit
// with code 0.
int Collector::Stop() {
  child->Signal(SIGTERM);
  return child->Wait(15s);
}

// SIGKILL ends serve without a graceful shutdown, which lets the restart test see what survives a
// crash.
void Collector::Kill() {
  child->Signal(SIGKILL);
  child->Wait(10s);
}

Store::Store(const std::string& natsUrl, const fs::path& out, std::vector<std::string> extra) {
  std::vector<std::string> argv{QvCollect().string(), "store", "--nats", natsUrl, "--out", out.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child = std::make_unique<Child>(argv, true, log.fspath() / "store.log");
  // Store counts as started only once its first stdout line contains "consuming".
  if (child->ReadLine(30s).find("consuming") == std::string::npos) throw std::runtime_error("qvcollect store did not start");
}

int Store::Stop() {
  child->Signal(SIGTERM);
  return child->Wait(15s);
}

// buffer lives here rather than per read, so bytes that arrive after one response stay for the
// next Read on a kept-alive connection.
struct HttpsClient::Impl {
  Impl(std::uint16_t port, const fs::path& ca) : ctx(ssl::context::tls_client), stream(ioc, ctx), port(port) {
    ctx.load_verify_file(ca.string());
    ctx.set_verify_mode(ssl::verify_peer);
    stream.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
  }
  // Runs the io_context until `done` or the timeout; on timeout the socket is
  // closed, so the pending operation ends.
  void RunFor(std::chrono::milliseconds timeout) {
    // restart is needed because a previous run leaves the io_context stopped, and run_for would
    // then return at once.
    ioc.restart();
    ioc.run_for(timeout);
    // If handlers are still pending at the timeout, closing the socket cancels them, and the
    // following run() lets their callbacks fire before the caller's captured locals go out of
    // scope.
    if (!ioc.stopped()) {
      beast::error_code ec;
      stream.next_layer().close(ec);
      ioc.restart();
      ioc.run();
    }
  }
  asio::io_context ioc;
  ssl::context ctx;
  ssl::stream<tcp::socket> stream;
  beast::flat_buffer buffer;
  std::uint16_t port;
};

HttpsClient::HttpsClient(std::uint16_t port, const fs::path& caFile) : impl(std::make_unique<Impl>(port, caFile)) {}
HttpsClient::~HttpsClient() = default;

// Blocking connect and TLS handshake. Either failure returns false, which is how a connection the
// server closes at once shows up.
bool HttpsClient::Connect() {
  beast::error_code ec;
  impl->stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), impl->port), ec);
  if (ec) return false;
  impl->stream.handshake(ssl::stream_base::client, ec);
  return !ec;
}

bool HttpsClient::SendRaw(const std::string& bytes) {
  beast::error_code ec;
  asio::write(impl->stream, asio::buffer(bytes), ec);
  return !ec;
}

// Caps the body at 1 MiB. On timeout or a read error it returns a default-constructed Response. A
// 100 Continue interim reply is parsed and returned like any other response.
Response HttpsClient::Read(std::chrono::milliseconds timeout) {
  Response r;
  http::response_parser<http::string_body> parser;
  parser.body_limit(1 << 20);
  beast::error_code result;
  bool done = false;
  http::async_read(impl->stream, impl->buffer, parser, [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl->RunFor(timeout);
  if (!done || result) return r;
  const auto& msg = parser.get();
  r.status = static_cast<int>(msg.result_int());
  r.body = msg.body();
  for (const auto& f : msg) {
    std::string name(f.name_string());
    // Header names are lowercased, so tests look up "retry-after" whatever case the server sent.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(f.value());
  }
  return r;
}

Response HttpsClient::Exchange(const std::string& request, std::chrono::milliseconds timeout) {
  if (!SendRaw(request)) return {};
  return Read(timeout);
}

// Waits for a one-byte read and returns true only if that read completed with an error within the
// time given.
bool HttpsClient::ClosedWithin(std::chrono::milliseconds timeout) {
  char byte;
  beast::error_code result;
  bool done = false;
  impl->stream.async_read_some(asio::buffer(&byte, 1), [&](beast::error_code ec, std::size_t) {
    result = ec;
    done = true;
  });
  impl->RunFor(timeout);
  return done && result;
}

// Starts from a valid upload and merges the caller's headers over it. A value of "-" drops that
// header, and a ":target" entry replaces the request line. Headers come out in the map's
// alphabetical order.
std::string UploadRequest(std::uint16_t port, const std::string& token, const std::string& fileName,
                          const std::string& body, const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> h{
      {"Host", "127.0.0.1:" + std::to_string(port)},
      {"Authorization", "Bearer " + token},
      {"Content-Type", "application/gzip"},
      {"Content-Length", std::to_string(body.size())},
      {"X-Qv-File-Name", fileName},
      {"X-Qv-File-Sha256", Sha256Lower(body)},
  };
  for (const auto& [k, v] : headers) h[k] = v;
  std::string req = "POST /v1/logs HTTP/1.1\r\n";
  auto it = headers.find(":target");
  if (it != headers.end()) req = it->second + "\r\n";
  for (const auto& [k, v] : h) {
    if (v == "-" || k[0] == ':') continue;
    req += k + ": " + v + "\r\n";
  }
  req += "\r\n";
  // The body is appended as given even when Content-Length was overridden. For example, the
  // over-limit case sends an empty body with Content-Length 100001.
  req += body;
  return req;
}

Response Upload(std::uint16_t port, const fs::path& ca, const std::string& token, const std::string& fileName,
                const std::string& body, const std::map<std::string, std::string>& headers) {
  HttpsClient client(port, ca);
  if (!client.Connect()) return {};
  return client.Exchange(UploadRequest(port, token, fileName, body, headers));
}

std::string Sha256Lower(const std::string& data) { return Sha256Hex(data); }

// windowBits 16 + MAX_WBITS makes zlib write a gzip header and trailer. A single Z_FINISH call is
// enough because the output is sized to deflateBound plus 32 bytes.
std::string Gzip(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflate");
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

namespace {

// Indexed directly by field id, so kNames[id] is the XML name written for field id.
const char* const kNames[] = {"id",           "code",        "utc",          "local",          "transferred",
                              "machine",      "user",        "devicetype",   "devicename",     "label",
                              "strongid",     "path",        "processname",  "other",          "reason",
                              "uniqueid",     "modelid",     "message",      "filesize",       "filenameonly",
                              "auditevent",   "targetuser",  "targetcomputer", "target",       "audittype",
                              "ntuser",       "aduser"};

// These ids become attributes of the log element; every other id becomes a data child element.
bool IsAttribute(int id) { return (id >= 1 && id <= 6) || id == 25 || id == 26; }

// Escapes the five XML special characters so values such as "message & <text>" survive as
// attribute text.
std::u16string Escape(const std::u16string& v) {
  std::u16string out;
  for (char16_t c : v) {
    switch (c) {
      case u'&': out += u"&amp;"; break;
      case u'<': out += u"&lt;"; break;
      case u'>': out += u"&gt;"; break;
      case u'"': out += u"&quot;"; break;
      case u'\'': out += u"&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// Widens each byte to one UTF-16 unit, so it is correct only for ASCII input.
std::u16string Ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Writes each UTF-16 unit low byte first, which makes the result UTF-16LE.
std::string Utf16Le(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  return out;
}

}  // namespace

// Builds a BOM-prefixed XML document with one log element per record; each record gets the guid
// GUID0, GUID1 and so on, in order. Each data element carries the uppercase SHA-256 hex of its
// value's UTF-16LE bytes. The document is then encoded to UTF-16LE and gzip'd.
std::string ProcessedLog(const std::vector<TestRecord>& records, int corruptHashOf) {
  std::u16string doc = u"\uFEFF\r\n<logs version=\"1\" endpointid=\"E\" endpoint=\"host\" timestamp=\"2026-01-01 00:00:00\">\r\n";
  int n = 0;
  for (const auto& rec : records) {
    const std::u16string guid = Ascii("GUID" + std::to_string(n++));
    doc += u"  <log guid=\"" + guid + u"\" ";
    for (const auto& [id, value] : rec) {
      if (IsAttribute(id)) doc += Ascii(kNames[id]) + u"=\"" + Escape(value) + u"\" ";
    }
    doc += u">\r\n";
    for (const auto& [id, value] : rec) {
      if (IsAttribute(id)) continue;
      // For the field whose id equals corruptHashOf, the hash is taken of the value plus "x", so
      // that field's stored hash no longer matches its value.
      std::string hash = Sha256Hex(Utf16Le(id == corruptHashOf ? value + u"x" : value));
      for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      doc += u"    <data guid=\"" + guid + u"\" id=\"" + Ascii(std::to_string(id)) + u"\" hash=\"" + Ascii(hash) +
             u"\" value=\"" + Escape(value) + u"\" />\r\n";
    }
    doc += u"  </log>\r\n";
  }
  doc += u"</logs>";
  return Gzip(Utf16Le(doc));
}

// Collects every line of every .jsonl file under out, at any depth. The error_code overloads make
// a directory that does not exist yet yield an empty list instead of throwing.
std::vector<std::string> StoredLines(const fs::path& out) {
  std::vector<std::string> lines;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() != ".jsonl") continue;
    std::ifstream f(it->path());
    std::string line;
    while (std::getline(f, line)) lines.push_back(line);
  }
  return lines;
}

// Re-reads every 100 ms and returns whatever it has at the deadline, which may be fewer than count
// lines.
std::vector<std::string> WaitForLines(const fs::path& out, std::size_t count, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto lines = StoredLines(out);
  while (lines.size() < count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
    lines = StoredLines(out);
  }
  return lines;
}

}  // namespace qv::collector::test
