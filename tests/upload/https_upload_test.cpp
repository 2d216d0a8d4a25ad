// The upload service's HTTPS delivery against a stand-in collector
// (collector_stub.py) on a free loopback port, with a self-signed
// certificate made for the suite.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/broker/message_broker.h"
#include "agent/host/host_service.h"
#include "agent/host/https_uploader.h"
#include "agent/host/upload_service.h"
#include "module/event_signal.h"
#include "platform/registry.h"
#include "test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"
#include "xpf/machine_env.h"

extern char** environ;

namespace {

using uploadtest::ReadFile;
using uploadtest::TempFolder;
using uploadtest::W;
using uploadtest::WriteFile;

constexpr uint32_t kWaitMs = 20000;  // bound for a failing test, never a pause
constexpr char kToken[] = "tok-3f9a7c1e.secret_value";
constexpr char kEndpoint[] = "{7E1B2C3D-0000-4000-8000-00000000ABCD}";
const std::string kStub = std::string(QV_TEST_DATA_DIR) + "/upload/collector_stub.py";

// Runs a command of the test's own making (fixed arguments, paths under a
// mkdtemp folder): in the background, or to its end with its output
// dropped and true when it exits 0.
bool Run(const std::vector<std::string>& args, pid_t* background = nullptr) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (background == nullptr) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  if (background != nullptr) {
    *background = pid;
    return true;
  }
  int status = 0;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A self-signed certificate for 127.0.0.1 and its key.
struct Certificate {
  std::string cert;
  std::string key;
};

Certificate MakeCertificate(const TempFolder& folder, const std::string& name) {
  Certificate made{folder / (name + ".pem"), folder / (name + ".key")};
  const bool ok = Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                       "-nodes", "-days", "2", "-subj", "/CN=" + name, "-addext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost", "-keyout", made.key, "-out", made.cert});
  if (!ok) throw std::runtime_error("openssl could not make a certificate");
  return made;
}

// The stand-in collector, started with its steps (and, when asked, a
// CONNECT proxy in front of it) and stopped at the end.
class CollectorStub {
 public:
  CollectorStub(const TempFolder& folder, const Certificate& certificate, const std::string& steps,
                bool proxy = false)
      : record_(folder / "requests.jsonl"), proxyRecord_(folder / "proxy.jsonl"), portFile_(folder / "port") {
    const std::string proxyPortFile = folder / "proxy-port";
    for (const std::string& file : {record_, proxyRecord_, portFile_, proxyPortFile}) std::filesystem::remove(file);
    std::vector<std::string> args = {"python3",     kStub,   "--cert",   certificate.cert, "--key", certificate.key,
                                     "--port-file", portFile_, "--record", record_,          "--steps", steps};
    if (proxy) args.insert(args.end(), {"--proxy-port-file", proxyPortFile, "--proxy-record", proxyRecord_});
    Run(args, &pid_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (!std::filesystem::exists(portFile_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    port_ = std::stoi(ReadFile(portFile_).value_or("0"));
    if (proxy) proxyPort_ = std::stoi(ReadFile(proxyPortFile).value_or("0"));
  }
  ~CollectorStub() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  int ProxyPort() const { return proxyPort_; }
  // What the collector got, one object per request.
  std::vector<nlohmann::json> Requests() const { return Lines(record_); }
  // What the proxy got, one object per CONNECT.
  std::vector<nlohmann::json> ProxyRequests() const { return Lines(proxyRecord_); }

 private:
  static std::vector<nlohmann::json> Lines(const std::string& file) {
    std::vector<nlohmann::json> objects;
    std::istringstream lines(ReadFile(file).value_or(""));
    for (std::string line; std::getline(lines, line);) objects.push_back(nlohmann::json::parse(line));
    return objects;
  }

  std::string record_;
  std::string proxyRecord_;
  std::string portFile_;
  pid_t pid_ = -1;
  int port_ = 0;
  int proxyPort_ = 0;
};

// A subscriber of the confirmations.
class Confirmations {
 public:
  explicit Confirmations(MessageBroker& broker) : broker_(broker) { broker_.RegisterEvent(kName, signal_ptr_); }
  ~Confirmations() { broker_.UnregisterEvent(kName, signal_ptr_); }
  // The next batch confirmed, waiting up to the bound; empty when none.
  std::u16string Next() {
    for (;;) {
      if (EventData* pulled = broker_.PullEvent(signal_ptr_)) {
        std::u16string batch = pulled->dataText;
        broker_.ReleaseEvent(pulled);
        return batch;
      }
      if (!signal_.Wait(kWaitMs)) return {};
    }
  }
  bool Empty() {
    EventData* pulled = broker_.PullEvent(signal_ptr_);
    if (pulled != nullptr) broker_.ReleaseEvent(pulled);
    return pulled == nullptr;
  }

 private:
  static constexpr char16_t kName[] = u"SystemManagement.Monitor.EPS.LogReceived";
  MessageBroker& broker_;
  xplat::WinEventSignal signal_{u"confirmations"};
  xplat::EventSignal* signal_ptr_ = &signal_;
};

// Moves `clock` on, a millisecond at a time, while a wait on it has a
// deadline ahead: the upload service's back-offs take no real time, and the
// clock then reads how long they were in all.
class ClockPump {
 public:
  explicit ClockPump(qv::platform::FakeClock& clock)
      : thread_([this, &clock] {
          while (!stop_) {
            if (clock.WaitersAhead() > 0) {
              clock.AdvanceMs(1);
            } else {
              std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
          }
        }) {}
  ~ClockPump() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

EventData SendLog(const std::u16string& batch, const std::vector<std::string>& paths) {
  EventData event(u"SystemManagement.Monitor.EPS", u"SendLog", batch);
  for (const std::string& path : paths) event.attachments.push_back(Attachment::FromPath(W(path)));
  return event;
}

class HttpsUploadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certs_ = new TempFolder;
    server_ = new Certificate(MakeCertificate(*certs_, "collector"));
    stranger_ = new Certificate(MakeCertificate(*certs_, "stranger"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete stranger_;
    delete certs_;
  }

  HttpsUploadTest() {
    qv::platform::RegistryKey key(&registry_);
    key.Create(u"Software\\Quarvelon\\QvAgent");
    key.SetValue(u"EndpointId", qv::platform::REG_SZ, qv::platform::StringToRegData(W(kEndpoint)));
    WriteFile(tokenFile_, std::string(kToken) + "\n");
    chmod(tokenFile_.c_str(), 0600);
    std::filesystem::create_directory(folder_ / "log");
  }

  qvagent::HttpsUploadOptions Options(const std::string& url) const {
    qvagent::HttpsUploadOptions options;
    options.url = url;
    options.caFile = server_->cert;
    options.tokenFile = tokenFile_;
    options.firstBackoff = std::chrono::milliseconds(10);
    options.stallTimeout = std::chrono::seconds(1);
    return options;
  }
  std::string LogFile(const std::string& name, const std::string& bytes) const {
    const std::string path = folder_ / ("log/" + name);
    WriteFile(path, bytes);
    return path;
  }

  static TempFolder* certs_;
  static Certificate* server_;
  static Certificate* stranger_;
  qv::platform::MemoryRegistryStore registry_;
  MessageBroker broker_{registry_};
  TempFolder folder_;
  const std::string tokenFile_ = folder_ / "upload.token";
};

TempFolder* HttpsUploadTest::certs_ = nullptr;
Certificate* HttpsUploadTest::server_ = nullptr;
Certificate* HttpsUploadTest::stranger_ = nullptr;

// Each case sends one batch, then a one-file batch that the stub's last step
// (201) confirms: its confirmation shows the first batch was handled.
TEST_F(HttpsUploadTest, ABatchIsConfirmedOnlyWhenEveryFileGotA2xx) {
  struct Case {
    const char* what;
    std::string steps;
    std::size_t files;
    unsigned tries;
    bool confirmed;
    std::size_t requests;      // for the first batch
    const char* errorOnce;     // on standard error exactly once, or null for no error
    uint64_t minBackoffMs;     // the back-offs in all, on the service's clock
    uint64_t maxBackoffMs;
  };
  // Back-offs: the collector's Retry-After when above zero; else the first
  // is drawn between half of firstBackoff (10 ms here) and all of it, and
  // each later one between half of twice the one before and all of it.
  const Case cases[] = {
      {"every file 201", "201", 2, 4, true, 2, nullptr, 0, 0},
      {"the second file refused", "201,400:body is not one whole gzip member,201", 2, 4, false, 2,
       "body is not one whole gzip member", 0, 0},
      {"403 is not retried either", "403:endpoint mismatch,201", 1, 4, false, 1, "endpoint mismatch", 0, 0},
      {"503 with Retry-After, then 201", "503:1,201", 1, 4, true, 2, nullptr, 1000, 1000},
      {"dropped connection, then 201", "drop,201", 1, 4, true, 2, nullptr, 5, 10},
      {"503 on every try", "503:0,503:0,503:0,201", 1, 3, false, 3, "failed 3 times", 15, 30},
      {"a collector that never answers", "hang,hang,201", 1, 2, false, 2, "failed 2 times", 5, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CollectorStub stub(folder_, *server_, c.steps);
    ASSERT_NE(stub.Port(), 0);
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < c.files; ++i) {
      paths.push_back(LogFile("f" + std::to_string(i) + ".cl", std::string(1000 + 70000 * i, char('a' + i))));
    }
    const std::string last = LogFile("last.cl", "last");
    qvagent::HttpsUploadOptions options = Options(stub.Url());
    options.tries = c.tries;
    qv::platform::FakeClock clock;
    ClockPump pump(clock);
    qvagent::UploadService service(options, qv::MachineEnv().WithClock(clock));
    Confirmations confirmations(broker_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(service.Start(broker_));
    EventData first = SendLog(u"{FIRST}", paths);
    EventData second = SendLog(u"{LAST}", {last});
    ASSERT_TRUE(broker_.PostEvent(&first));
    ASSERT_TRUE(broker_.PostEvent(&second));
    const std::u16string confirmed = confirmations.Next();
    const std::u16string then = c.confirmed ? confirmations.Next() : u"";
    service.Stop();
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(confirmed, c.confirmed ? u"{FIRST}" : u"{LAST}");
    if (c.confirmed) {
      EXPECT_EQ(then, u"{LAST}");
    }
    EXPECT_TRUE(confirmations.Empty());
    EXPECT_GE(clock.MonotonicMs(), c.minBackoffMs);
    EXPECT_LE(clock.MonotonicMs(), c.maxBackoffMs);
    const std::vector<nlohmann::json> requests = stub.Requests();
    EXPECT_EQ(requests.size(), c.requests + 1);
    if (c.errorOnce == nullptr) {
      EXPECT_EQ(err, "");
    } else {
      const std::size_t at = err.find(c.errorOnce);
      EXPECT_NE(at, std::string::npos) << err;
      EXPECT_EQ(err.find(c.errorOnce, at + 1), std::string::npos) << err;
      EXPECT_NE(err.find("{FIRST} not delivered"), std::string::npos) << err;
    }
    EXPECT_EQ((out + err).find(kToken), std::string::npos) << out << err;
    for (const std::string& path : paths) {
      EXPECT_TRUE(std::filesystem::exists(path)) << path;
    }
    // Every request says who sends which file with which content.
    for (const nlohmann::json& request : requests) {
      const std::string name = request["headers"]["x-qv-file-name"];
      EXPECT_EQ(request["path"], "/v1/logs");
      EXPECT_EQ(request["headers"]["authorization"], std::string("Bearer ") + kToken);
      EXPECT_EQ(request["headers"]["content-type"], "application/gzip");
      EXPECT_EQ(request["headers"]["x-qv-endpoint"], kEndpoint);
      EXPECT_EQ(request["headers"]["x-qv-file-sha256"], request["sha256"]);
      EXPECT_EQ(request["sha256"], qvagent::HttpsUploader::Sha256Hex(*ReadFile(folder_ / ("log/" + name))));
    }
    // Answered requests keep their connection.
    if (c.steps == "201") {
      EXPECT_EQ(requests[0]["connection"], requests[2]["connection"]);
      EXPECT_EQ(requests[1]["headers"]["x-qv-file-name"], "f1.cl");
      EXPECT_EQ(requests[1]["size"], 71000);
    }
  }
}

TEST_F(HttpsUploadTest, AStopCutsAHangingTransferAndABackOffShort) {
  for (const char* steps : {"hang", "503:3600"}) {
    SCOPED_TRACE(steps);
    CollectorStub stub(folder_, *server_, steps);
    qvagent::HttpsUploadOptions options = Options(stub.Url());
    options.stallTimeout = std::chrono::seconds(3600);
    options.maxRetryAfter = std::chrono::seconds(3600);
    // Nobody moves this clock: only the stop can end the back-off.
    qv::platform::FakeClock clock;
    qvagent::UploadService service(options, qv::MachineEnv().WithClock(clock));
    Confirmations confirmations(broker_);
    ASSERT_TRUE(service.Start(broker_));
    EventData batch = SendLog(u"{STUCK}", {LogFile("a.cl", "a")});
    ASSERT_TRUE(broker_.PostEvent(&batch));
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (stub.Requests().empty() && std::chrono::steady_clock::now() < bound) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(stub.Requests().size(), 1u);
    const auto stopAsked = std::chrono::steady_clock::now();
    service.Stop();
    // Far below the hour the service would otherwise wait: a liveness bound.
    EXPECT_LT(std::chrono::steady_clock::now() - stopAsked, std::chrono::seconds(30));
    EXPECT_TRUE(confirmations.Empty());
  }
}

TEST_F(HttpsUploadTest, ACollectorWhoseCertificateDoesNotVerifyIsRefusedWithoutRetry) {
  // The stub presents the "stranger" certificate; the agent trusts only the
  // collector's CA (and, in the second case, the system's store).
  CollectorStub stub(folder_, *stranger_, "201");
  for (const std::string& ca : {server_->cert, std::string()}) {
    qvagent::HttpsUploadSettings settings;
    settings.url = stub.Url();
    settings.caFile = ca;
    settings.token = kToken;
    std::string error;
    auto uploader = qvagent::HttpsUploader::Create(settings, error);
    ASSERT_TRUE(uploader) << error;
    const auto answer = uploader->Post(kEndpoint, "a.cl", "data", [] { return false; });
    EXPECT_EQ(answer.outcome, qvagent::HttpsUploader::Outcome::kRefused);
    EXPECT_EQ(answer.status, 0);
    EXPECT_NE(answer.reason.find("certificate"), std::string::npos) << answer.reason;
  }
  EXPECT_TRUE(stub.Requests().empty());
}

TEST(HttpsUploaderTest, OnlyAnHttpsAddressOfAHostIsACollector) {
  struct Case {
    const char* url;
    const char* normalized;  // empty when refused
  };
  const Case cases[] = {
      {"https://127.0.0.1:8443", "https://127.0.0.1:8443"},
      {"https://collector.example/", "https://collector.example:443"},
      {"HTTPS://[::1]:9", "https://[::1]:9"},
      {"http://127.0.0.1:8443", ""},
      {"ftp://127.0.0.1:21", ""},
      {"https://user:pass@127.0.0.1:8443", ""},
      {"https://127.0.0.1:8443/v2", ""},
      {"https://127.0.0.1:8443/?x=1", ""},
      {"https://127.0.0.1:8443#x", ""},
      {"https://", ""},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(qvagent::HttpsUploader::NormalizeUrl(c.url, error), c.normalized) << c.url;
    EXPECT_EQ(error.empty(), *c.normalized != '\0') << c.url << ": " << error;
  }
}

TEST_F(HttpsUploadTest, TheTokenFileMustBeThisAccountsAlone) {
  struct Case {
    const char* what;
    std::string content;
    mode_t mode;
    const char* refusal;  // null when accepted
  };
  const Case cases[] = {
      {"owner only, newline stripped", "abc.DEF-123\n", 0600, nullptr},
      {"owner read-only, CRLF stripped", "abc.DEF-123\r\n", 0400, nullptr},
      {"readable by all", "abc.DEF-123\n", 0644, "open to group or others (mode 0644)"},
      {"writable by group", "abc.DEF-123\n", 0620, "open to group or others (mode 0620)"},
      {"empty", "\n", 0600, "is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = folder_ / "token";
    std::filesystem::remove(file);
    WriteFile(file, c.content);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    std::string token;
    const std::string error = qvagent::UploadService::ReadToken(file, &token);
    if (c.refusal == nullptr) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(token, "abc.DEF-123");
    } else {
      EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
      EXPECT_EQ(error.find("abc"), std::string::npos) << error;
      EXPECT_EQ(token, "");
    }
  }
  std::filesystem::create_symlink(tokenFile_, folder_ / "link");
  std::string token;
  EXPECT_NE(qvagent::UploadService::ReadToken(folder_ / "link", &token), "");
  EXPECT_NE(qvagent::UploadService::ReadToken(folder_ / "log", &token), "");
  EXPECT_NE(qvagent::UploadService::ReadToken(folder_ / "missing", &token), "");

  // The service refuses to start on a refused token.
  chmod(tokenFile_.c_str(), 0644);
  qvagent::UploadService service(Options("https://127.0.0.1:9"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(service.Start(broker_));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("chmod 600"), std::string::npos);
}

// --upload-to server: the host's options, the agent configuration file under
// QV_ROOT, the stub as its server (directly, or through its proxy).
TEST_F(HttpsUploadTest, TheServerOfTheAgentConfigurationIsUsedOnlyWithSsl) {
  CollectorStub stub(folder_, *server_, "201", /*proxy=*/true);
  const std::string root = folder_ / "root";
  const std::string persist = root + "/var/lib/Quarvelon/QvAgent/data/persist";
  std::filesystem::create_directories(persist);
  const char* before = getenv("QV_ROOT");
  const std::string saved = before != nullptr ? before : "";
  setenv("QV_ROOT", root.c_str(), 1);
  qvagent::ServiceOptions options;
  options.uploadTo = "server";
  options.uploadCa = server_->cert;
  options.uploadTokenFile = tokenFile_;
  options.uploadStallTimeout = 5;
  const std::string port = std::to_string(stub.Port());
  const std::string proxy = "<proxy address=\"127.0.0.1\" port=\"" + std::to_string(stub.ProxyPort()) +
                            "\" username=\"agent\" password=\"pr0xy-s3cret\"/>";
  struct Case {
    const char* what;
    std::string server;
    const char* refusal;
  };
  const Case cases[] = {
      {"SSL on", "address=\"127.0.0.1\" port=\"80\" secureport=\"" + port + "\"/>", nullptr},
      {"through the proxy", "address=\"127.0.0.1\" secureport=\"" + port + "\">" + proxy + "</server>", nullptr},
      {"SSL turned off", "address=\"127.0.0.1\" secureport=\"" + port + "\" usesssl=\"FALSE\"/>", "turns SSL off"},
      {"not a host", "address=\"evil.example/x?\" secureport=\"" + port + "\"/>", "not a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(persist + "/EPSConfig.xml", "<configuration><server " + c.server + "</configuration>");
    std::vector<std::unique_ptr<qvagent::HostService>> services = qvagent::CreateServices(options);
    ASSERT_EQ(services.size(), 1u);
    Confirmations confirmations(broker_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool started = services[0]->Start(broker_);
    std::u16string confirmed;
    if (started) {
      EventData batch = SendLog(u"{CONF}", {LogFile("c.cl", "configured")});
      EXPECT_TRUE(broker_.PostEvent(&batch));
      confirmed = confirmations.Next();
      services[0]->Stop();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(started, c.refusal == nullptr) << err;
    if (c.refusal == nullptr) {
      EXPECT_EQ(confirmed, u"{CONF}");
    } else {
      EXPECT_NE(err.find(c.refusal), std::string::npos) << err;
    }
    EXPECT_EQ((out + err).find("pr0xy-s3cret"), std::string::npos) << out << err;
  }
  EXPECT_EQ(stub.Requests().size(), 2u);
  // The proxy tunnelled one of them, with the configured credentials.
  const std::vector<nlohmann::json> tunnelled = stub.ProxyRequests();
  ASSERT_EQ(tunnelled.size(), 1u);
  EXPECT_EQ(tunnelled[0]["method"], "CONNECT");
  EXPECT_EQ(tunnelled[0]["target"], "127.0.0.1:" + port);
  EXPECT_EQ(tunnelled[0]["authorization"], "Basic YWdlbnQ6cHIweHktczNjcmV0");  // agent:pr0xy-s3cret
  if (before != nullptr) {
    setenv("QV_ROOT", saved.c_str(), 1);
  } else {
    unsetenv("QV_ROOT");
  }
}

}  // namespace
