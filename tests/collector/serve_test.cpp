// qvcollect serve and store against a real nats-server: the delivery
// contract, de-duplication, refusals, limits, chunked files, JetStream
// outages and restarts.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "collector/protocol.h"
#include "support.h"

namespace qv::collector {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Records whose field 15 carries "<tag>-<n>", the way the fleet marks them.
std::vector<TestRecord> Records(const std::string& tag, int count, const std::u16string& padding = u"") {
  std::vector<TestRecord> records;
  for (int i = 0; i < count; ++i) {
    const std::string mark = tag + "-" + std::to_string(i);
    records.push_back({{1, u"7"},
                       {2, u"2026-01-01 10:00:00.000"},
                       {5, u"HOST"},
                       {15, std::u16string(mark.begin(), mark.end())},
                       {17, u"message & <text>\r\nsecond line" + padding}});
  }
  return records;
}

// field 15 of every stored line, with how often it was stored.
std::map<std::string, int> Marks(const std::vector<std::string>& lines) {
  std::map<std::string, int> marks;
  for (const auto& line : lines) {
    const auto rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["hashOk"], true) << line;
    ++marks[rec["fields"]["15"].get<std::string>()];
  }
  return marks;
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest() : tokens(WriteTokensFile(dir.fspath(), {{"ep-1", "token-one"}, {"ep-2", "token-two"}})) {}

  // Stores everything the stream holds, then stops the store.
  std::vector<std::string> StoreAll(std::size_t expectedLines) {
    Store store(nats->Url(), out());
    auto lines = WaitForLines(out(), expectedLines, 30s);
    EXPECT_TRUE(nats->WaitConsumerDrained("qvstore", 30s));
    EXPECT_EQ(store.Stop(), 0);
    return StoredLines(out());
  }
  fs::path out() const { return dir.fspath() / "out"; }

  TempDir dir;
  TestCert cert;
  fs::path tokens;
  std::unique_ptr<NatsServer> nats = std::make_unique<NatsServer>();
};

TEST_F(CollectorTest, AnswersCreatedOnlyOnceStoredAndStoresEachFileOnce) {
  Collector collector(cert, tokens, nats->Url());
  const std::string a = ProcessedLog(Records("A", 3));
  const std::string b = ProcessedLog(Records("B", 2));

  Response r = Upload(collector.Port(), cert.cert, "token-one", "a.cl", a, {{"X-Qv-Endpoint", "ep-1"}});
  ASSERT_EQ(r.status, 201) << r.body;
  auto answer = nlohmann::json::parse(r.body);
  EXPECT_EQ(answer["id"], "ep-1/a.cl/" + Sha256Lower(a));
  EXPECT_EQ(answer["duplicate"], false);
  // The answer came after the stream's acknowledgement: the file is there.
  EXPECT_EQ(nats->StreamMessages(), 1);

  // The same file again, on a kept-alive connection with a second file.
  HttpsClient client(collector.Port(), cert.cert);
  ASSERT_TRUE(client.Connect());
  r = client.Exchange(UploadRequest(collector.Port(), "token-one", "a.cl", a));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(nlohmann::json::parse(r.body)["duplicate"], true);
  r = client.Exchange(UploadRequest(collector.Port(), "token-two", "b.cl", b));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(nats->StreamMessages(), 2);

  const auto lines = StoreAll(5);
  EXPECT_EQ(lines.size(), 5u);
  const auto marks = Marks(lines);
  EXPECT_EQ(marks, (std::map<std::string, int>{{"A-0", 1}, {"A-1", 1}, {"A-2", 1}, {"B-0", 1}, {"B-1", 1}}));
  for (const auto& line : lines) {
    const auto rec = nlohmann::json::parse(line);
    const std::string mark = rec["fields"]["15"];
    EXPECT_EQ(rec["endpoint"], mark[0] == 'A' ? "ep-1" : "ep-2");
    EXPECT_EQ(rec["file"], mark[0] == 'A' ? "a.cl" : "b.cl");
    EXPECT_EQ(rec["fields"]["17"], "message & <text>\r\nsecond line");
  }

  // A file sent once more after it was stored: the stream takes it as a
  // duplicate and the store still holds it once.
  r = Upload(collector.Port(), cert.cert, "token-one", "a.cl", a);
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(StoreAll(5).size(), 5u);
  EXPECT_EQ(collector.Stop(), 0);
}

TEST_F(CollectorTest, RefusesBadRequestsAndStoresNothing) {
  Collector collector(cert, tokens, nats->Url(), {"--max-body", "100000"});
  const std::uint16_t port = collector.Port();
  const std::string good = ProcessedLog(Records("G", 2));
  std::string badCrc = good;
  badCrc[badCrc.size() - 6] ^= 0x20;
  const std::string otherSha = Sha256Lower(good + "x");
  struct Case {
    const char* name;
    std::string body;
    std::map<std::string, std::string> headers;
    int status;
    std::string token = "token-one";
  } cases[] = {
      {"not gzip", "just text", {}, 400},
      {"wrong CRC", badCrc, {}, 400},
      {"trailing data", good + "tail", {}, 400},
      {"SHA-256 not the body's", good, {{"X-Qv-File-Sha256", otherSha}}, 400},
      {"SHA-256 missing", good, {{"X-Qv-File-Sha256", "-"}}, 400},
      {"SHA-256 upper case", good, {{"X-Qv-File-Sha256", "ABCDEF"}}, 400},
      {"file name with a slash", good, {{"X-Qv-File-Name", "../a.cl"}}, 400},
      {"file name dot-dot", good, {{"X-Qv-File-Name", ".."}}, 400},
      {"file name missing", good, {{"X-Qv-File-Name", "-"}}, 400},
      {"token missing", good, {{"Authorization", "-"}}, 401},
      {"token unknown", good, {}, 401, "token-three"},
      {"not a bearer token", good, {{"Authorization", "Basic dG9rZW4tb25l"}}, 401},
      {"another endpoint's id", good, {{"X-Qv-Endpoint", "ep-2"}}, 403},
      {"no Content-Length", good, {{"Content-Length", "-"}, {"Transfer-Encoding", "chunked"}}, 411},
      {"body over the limit", "", {{"Content-Length", "100001"}}, 413},
      {"headers over the limit", good, {{"X-Padding", std::string(20000, 'p')}}, 431},
      {"other path", good, {{":target", "POST /v1/other HTTP/1.1"}}, 404},
      {"other method", "", {{":target", "GET /v1/logs HTTP/1.1"}, {"Content-Length", "-"}}, 405},
  };
  for (const auto& c : cases) {
    Response r = Upload(port, cert.cert, c.token, "g.cl", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_FALSE(r.body.empty()) << c.name;
    if (c.status == 401) {
      EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << c.name;
    }
  }
  EXPECT_EQ(nats->StreamMessages(), 0);

  // The collector still serves.
  HttpsClient client(port, cert.cert);
  ASSERT_TRUE(client.Connect());
  const Response health = client.Exchange("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  EXPECT_EQ(client.Exchange(UploadRequest(port, "token-one", "g.cl", good)).status, 201);
  EXPECT_EQ(nats->StreamMessages(), 1);

  // The refusals are logged with their reason, the tokens never.
  std::ifstream log(collector.Log() / "serve.log");
  const std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("401 unknown token"), std::string::npos) << text;
  EXPECT_NE(text.find("wrong CRC"), std::string::npos);
  EXPECT_EQ(text.find("token-one"), std::string::npos);
  EXPECT_EQ(text.find("token-three"), std::string::npos);
}

TEST_F(CollectorTest, CutsOffSlowClientsAndExtraConnectionsWhileServingOthers) {
  Collector collector(cert, tokens, nats->Url(),
                      {"--request-timeout", "2", "--idle-timeout", "3", "--max-connections", "4"});
  const std::uint16_t port = collector.Port();
  const std::string file = ProcessedLog(Records("S", 1));

  // A client that trickles its request a byte at a time is cut off at the
  // request deadline, though it never stops sending.
  std::atomic<bool> slowCut{false};
  std::thread slow([&] {
    HttpsClient client(port, cert.cert);
    if (!client.Connect()) return;
    const std::string request = UploadRequest(port, "token-one", "slow.cl", file);
    const auto start = std::chrono::steady_clock::now();
    for (char c : request) {
      if (!client.SendRaw(std::string(1, c))) break;
      std::this_thread::sleep_for(200ms);
      if (std::chrono::steady_clock::now() - start > 15s) return;
    }
    slowCut = std::chrono::steady_clock::now() - start < 15s;
  });
  // An idle connection that sends nothing is closed after the idle time-out.
  HttpsClient idle(port, cert.cert);
  ASSERT_TRUE(idle.Connect());

  // Meanwhile others are served.
  std::this_thread::sleep_for(300ms);
  const Response r = Upload(port, cert.cert, "token-one", "fast.cl", file);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(idle.ClosedWithin(10s));
  slow.join();
  EXPECT_TRUE(slowCut);

  // Beyond --max-connections a new connection is closed at once.
  std::vector<std::unique_ptr<HttpsClient>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpsClient>(port, cert.cert));
    ASSERT_TRUE(held.back()->Connect());
  }
  HttpsClient extra(port, cert.cert);
  EXPECT_FALSE(extra.Connect());
  held.clear();
  // Once they are gone, uploads pass again.
  Response again;
  for (int i = 0; i < 50 && again.status != 201; ++i) {
    again = Upload(port, cert.cert, "token-one", "again.cl", file);
    if (again.status != 201) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(nats->StreamMessages(), 2);
}

TEST(CollectorChunks, CarriesAFileLargerThanTheMessageLimitInChunks) {
  TempDir dir;
  TestCert cert;
  const auto tokens = WriteTokensFile(dir.fspath(), {{"ep-1", "token-one"}});
  NatsServer nats(16384);  // chunks of 12288 bytes
  Collector collector(cert, tokens, nats.Url());
  // Values that do not compress much, so the file spans several chunks.
  std::mt19937 rng(7);
  std::u16string noise;
  for (int i = 0; i < 30000; ++i) noise += static_cast<char16_t>(u'!' + rng() % 90);
  const std::string big = ProcessedLog(Records("C", 3, noise));
  ASSERT_GT(big.size(), 3u * 12288);

  Response r = Upload(collector.Port(), cert.cert, "token-one", "big.cl", big);
  ASSERT_EQ(r.status, 201) << r.body;
  const std::int64_t chunks = (static_cast<std::int64_t>(big.size()) + 12287) / 12288;
  EXPECT_EQ(nats.StreamMessages(), chunks);
  r = Upload(collector.Port(), cert.cert, "token-one", "big.cl", big);
  EXPECT_EQ(nlohmann::json::parse(r.body)["duplicate"], true);
  EXPECT_EQ(nats.StreamMessages(), chunks);

  const fs::path out = dir.fspath() / "out";
  Store store(nats.Url(), out);
  const auto lines = WaitForLines(out, 3, 30s);
  ASSERT_TRUE(nats.WaitConsumerDrained("qvstore", 30s));
  EXPECT_EQ(store.Stop(), 0);
  ASSERT_EQ(StoredLines(out).size(), 3u);
  for (const auto& line : lines) {
    const auto rec = nlohmann::json::parse(line);
    EXPECT_EQ(rec["hashOk"], true);
    EXPECT_EQ(rec["fields"]["17"].get<std::string>().size(), std::string("message & <text>\r\nsecond line").size() + 30000);
  }
  EXPECT_FALSE(fs::exists(out / "rejected"));
}

TEST_F(CollectorTest, AnswersServiceUnavailableWhileJetStreamIsDownThenRecovers) {
  Collector collector(cert, tokens, nats->Url(), {"--publish-timeout", "1000", "--retry-after", "7"});
  const std::string file = ProcessedLog(Records("D", 2));
  nats->Stop();
  Response r = Upload(collector.Port(), cert.cert, "token-one", "d.cl", file);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.headers["retry-after"], "7");

  nats->Start();  // same port, same store
  for (int i = 0; i < 100 && r.status != 201; ++i) {
    std::this_thread::sleep_for(200ms);
    r = Upload(collector.Port(), cert.cert, "token-one", "d.cl", file);
    ASSERT_TRUE(r.status == 201 || r.status == 503) << r.status << " " << r.body;
  }
  EXPECT_EQ(r.status, 201);
  EXPECT_EQ(Marks(StoreAll(2)), (std::map<std::string, int>{{"D-0", 1}, {"D-1", 1}}));
}

// Body bytes held at once are capped: past the cap a request is answered 503
// with Retry-After before its body is read, and passes once the bytes held
// before it are answered.
TEST_F(CollectorTest, AnswersServiceUnavailableWhileTooManyBodyBytesAreHeld) {
  const std::string file = ProcessedLog(Records("M", 2));
  Collector collector(cert, tokens, nats->Url(),
                      {"--max-held", std::to_string(file.size()), "--retry-after", "3"});
  const std::uint16_t port = collector.Port();

  // The first request's header reserves its whole body (the cap); the
  // interim 100 answer shows the reservation is made.
  HttpsClient first(port, cert.cert);
  ASSERT_TRUE(first.Connect());
  const std::string request = UploadRequest(port, "token-one", "first.cl", file, {{"Expect", "100-continue"}});
  const std::size_t headEnd = request.find("\r\n\r\n") + 4;
  ASSERT_EQ(first.Exchange(request.substr(0, headEnd)).status, 100);

  Response r = Upload(port, cert.cert, "token-two", "second.cl", file);
  EXPECT_EQ(r.status, 503) << r.body;
  EXPECT_EQ(r.headers["retry-after"], "3");

  ASSERT_TRUE(first.SendRaw(request.substr(headEnd)));
  r = first.Read(20s);
  EXPECT_EQ(r.status, 201) << r.body;
  // Answered, it holds nothing: the refused file now passes.
  r = Upload(port, cert.cert, "token-two", "second.cl", file);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(nats->StreamMessages(), 2);
}

TEST_F(CollectorTest, LosesNothingAcrossACollectorRestartAndSharesTheStoreWork) {
  std::vector<std::string> files;
  for (int i = 0; i < 12; ++i) files.push_back(ProcessedLog(Records("R" + std::to_string(i), 3)));
  {
    Collector first(cert, tokens, nats->Url());
    for (int i = 0; i < 6; ++i) {
      ASSERT_EQ(Upload(first.Port(), cert.cert, "token-one", "r" + std::to_string(i) + ".cl", files[i]).status, 201);
    }
    first.Kill();
  }
  Collector second(cert, tokens, nats->Url());
  // The sender did not know whether its last file arrived: it sends it again.
  for (int i = 5; i < 12; ++i) {
    ASSERT_EQ(Upload(second.Port(), cert.cert, "token-two", "r" + std::to_string(i) + ".cl", files[i]).status, 201);
  }
  // Two store processes share the durable consumer.
  Store one(nats->Url(), out()), two(nats->Url(), out());
  const auto lines = WaitForLines(out(), 39, 30s);
  ASSERT_TRUE(nats->WaitConsumerDrained("qvstore", 30s));
  EXPECT_EQ(one.Stop(), 0);
  EXPECT_EQ(two.Stop(), 0);
  // File 5 came from both endpoints: two distinct files of the same bytes.
  const auto marks = Marks(StoredLines(out()));
  EXPECT_EQ(StoredLines(out()).size(), 39u);
  for (int i = 0; i < 12; ++i) {
    for (int k = 0; k < 3; ++k) {
      EXPECT_EQ(marks.at("R" + std::to_string(i) + "-" + std::to_string(k)), i == 5 ? 2 : 1);
    }
  }
}

}  // namespace
}  // namespace qv::collector
