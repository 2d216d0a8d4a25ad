#pragma once
// Test support of the collector tests: child processes (nats-server,
// qvcollect), a throw-away TLS certificate, a small HTTPS client that can
// also misbehave, and processed logs made to order.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_folder.h"

namespace qv::collector::test {

namespace fs = std::filesystem;

// The shared temporary folder (fspath() gives it as a path).
using TempDir = qvtest::TempFolder;

// A child process; killed (SIGKILL) and reaped when destroyed.
class Child {
 public:
  // `stdoutPipe`: keep the child's stdout readable through ReadLine.
  Child(std::vector<std::string> argv, bool stdoutPipe, const fs::path& logFile);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // One line of stdout, or "" at end or after `timeout`.
  std::string ReadLine(std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the exit; the status as waitpid gives it, -1 after `timeout`.
  int Wait(std::chrono::milliseconds timeout);
  pid_t pid() const { return child; }

 private:
  pid_t child = -1;
  int out = -1;
  std::string pending;
};

std::uint16_t FreePort();
bool WaitForPort(std::uint16_t port, std::chrono::milliseconds timeout);

// nats-server -js on a free loopback port with its own store folder.
class NatsServer {
 public:
  // maxPayload > 0 sets the server's max_payload (bytes) through a config file.
  explicit NatsServer(std::int64_t maxPayload = 0);
  void Start();
  void Stop();
  std::string Url() const { return "nats://127.0.0.1:" + std::to_string(port); }
  // Messages in the stream, or -1 when it cannot be read.
  std::int64_t StreamMessages(const std::string& stream = "QVLOGS") const;
  // True once the durable consumer has nothing pending or unacknowledged.
  bool WaitConsumerDrained(const std::string& durable, std::chrono::milliseconds timeout,
                           const std::string& stream = "QVLOGS") const;

 private:
  TempDir dir;
  std::uint16_t port;
  std::int64_t maxPayload;
  std::unique_ptr<Child> child;
};

// A self-signed certificate for 127.0.0.1 made with the openssl tool.
struct TestCert {
  TestCert();
  TempDir dir;
  fs::path cert, key;
};

// Endpoints and tokens: writes the collector's tokens file.
struct Endpoint {
  std::string id;
  std::string token;
};
fs::path WriteTokensFile(const fs::path& dir, const std::vector<Endpoint>& endpoints);

// qvcollect serve on a free port (or on `listen`, to come back on the port
// of an earlier instance); extra arguments appended.
class Collector {
 public:
  Collector(const TestCert& cert, const fs::path& tokens, const std::string& natsUrl,
            std::vector<std::string> extra = {}, const std::string& listen = "127.0.0.1:0");
  std::uint16_t Port() const { return port; }
  void Kill();
  // SIGTERM; the exit status as waitpid gives it (0: a clean exit).
  int Stop();
  fs::path Log() const { return log.fspath(); }

 private:
  TempDir log;
  std::unique_ptr<Child> child;
  std::uint16_t port = 0;
};

// qvcollect store writing into `out`.
class Store {
 public:
  Store(const std::string& natsUrl, const fs::path& out, std::vector<std::string> extra = {});
  // SIGTERM; the exit status as waitpid gives it (0: a clean exit).
  int Stop();

 private:
  TempDir log;
  std::unique_ptr<Child> child;
};

struct Response {
  int status = 0;  // 0: no answer (connection closed or failed)
  std::string body;
  std::map<std::string, std::string> headers;  // lower-case names
};

// One kept-alive TLS connection to the collector, verifying its certificate.
class HttpsClient {
 public:
  HttpsClient(std::uint16_t port, const fs::path& caFile);
  ~HttpsClient();
  bool Connect();
  // Sends `request` (head and body, verbatim) and reads one response.
  Response Exchange(const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Writes raw bytes; false when the connection refuses them.
  bool SendRaw(const std::string& bytes);
  // Reads one response without sending.
  Response Read(std::chrono::milliseconds timeout);
  // True when the peer closed the connection within `timeout` (no data).
  bool ClosedWithin(std::chrono::milliseconds timeout);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl;
};

// The request of one upload; `headers` override or add to the usual ones
// (a value of "-" drops that header).
std::string UploadRequest(std::uint16_t port, const std::string& token, const std::string& fileName,
                          const std::string& body, const std::map<std::string, std::string>& headers = {});
// Posts one file on a new connection.
Response Upload(std::uint16_t port, const fs::path& ca, const std::string& token, const std::string& fileName,
                const std::string& body, const std::map<std::string, std::string>& headers = {});

// A processed log: records of (field id -> value), written as the writer
// does (record-line attributes, data lines with their hashes); gzip-compressed
// unless `compress` is false. `corruptHashOf` names a field id whose hash is
// written wrong.
using TestRecord = std::map<int, std::u16string>;
std::string ProcessedLog(const std::vector<TestRecord>& records, int corruptHashOf = -1);
std::string Gzip(const std::string& data);
std::string Sha256Lower(const std::string& data);

// Every JSON line under `out` (all endpoints, all days).
std::vector<std::string> StoredLines(const fs::path& out);
// Polls until `count` lines are stored (or the timeout); returns the lines.
std::vector<std::string> WaitForLines(const fs::path& out, std::size_t count, std::chrono::milliseconds timeout);

fs::path QvCollect();

}  // namespace qv::collector::test
