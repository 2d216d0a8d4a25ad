// Throughput campaign (label "long", not in the default run): files a second
// through qvcollect serve against the same payloads published straight to
// JetStream, both measured in one run on this machine.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <sstream>
#include <thread>

#include "collector/jetstream.h"
#include "collector/protocol.h"
#include "support.h"

namespace qv::collector {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A set but non-numeric value parses as 0 through atoi; only an unset variable gives the fallback.
int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::atoi(v) : fallback;
}

// The defaults give 100 endpoints × 20 files = 2000 payloads, each holding 12000 random
// characters.
TEST(CollectorCampaign, ServeThroughputAgainstDirectPublish) {
  const int endpoints = EnvInt("QV_CAMPAIGN_ENDPOINTS", 100);
  const int filesEach = EnvInt("QV_CAMPAIGN_FILES", 20);
  // One client connection per endpoint, as many endpoints do.
  const int clients = EnvInt("QV_CAMPAIGN_CLIENTS", endpoints);
  const int valueChars = EnvInt("QV_CAMPAIGN_VALUE_CHARS", 12000);
  TempDir dir;
  TestCert cert;
  std::vector<Endpoint> eps;
  // Endpoint e gets id "ep-e" and token "token-e", for example ep-7 and token-7.
  for (int e = 0; e < endpoints; ++e) eps.push_back({"ep-" + std::to_string(e), "token-" + std::to_string(e)});
  const auto tokens = WriteTokensFile(dir.fspath(), eps);
  NatsServer nats;
  // QV_CAMPAIGN_SERVE_ARGS: extra options of qvcollect serve, blank separated.
  std::vector<std::string> serveArgs;
  if (const char* extra = std::getenv("QV_CAMPAIGN_SERVE_ARGS")) {
    std::istringstream words(extra);
    // Stream extraction splits the value on any whitespace.
    for (std::string w; words >> w;) serveArgs.push_back(w);
  }
  Collector collector(cert, tokens, nats.Url(), serveArgs);

  // Distinct payloads (no two alike, so none is a duplicate).
  std::vector<std::string> payloads;
  // The fixed seed gives the same payloads in every run.
  std::mt19937 rng(1);
  std::size_t bytes = 0;
  for (int i = 0; i < endpoints * filesEach; ++i) {
    std::u16string noise;
    // Characters from '!' plus 0 to 89 span codes 33 to 122, random enough that gzip cannot shrink
    // the files much.
    for (int k = 0; k < valueChars; ++k) noise += static_cast<char16_t>(u'!' + rng() % 90);
    TestRecord rec{{1, u"7"}, {15, noise}};
    payloads.push_back(ProcessedLog({rec}));
    bytes += payloads.back().size();
  }

  // Through the collector: each endpoint one kept-alive connection.
  std::atomic<int> next{0}, acked{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      // Threads take endpoint indexes from the shared counter until it passes endpoints. With
      // clients equal to endpoints, each thread usually takes one endpoint.
      for (int e = next++; e < endpoints; e = next++) {
        HttpsClient client(collector.Port(), cert.cert);
        if (!client.Connect()) {
          // If the connection fails, all of that endpoint's files count as failed, which keeps
          // acked plus failed equal to the file count.
          failed += filesEach;
          continue;
        }
        for (int f = 0; f < filesEach; ++f) {
          // Endpoint e's files sit together in payloads. With 20 files each, endpoint 3 file 4 is
          // payloads[64].
          const auto& body = payloads[e * filesEach + f];
          const Response r = client.Exchange(
              UploadRequest(collector.Port(), eps[e].token, "f" + std::to_string(f) + ".cl", body));
          (r.status == 201 ? acked : failed)++;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  // The serve timing includes each client's connect and TLS handshake as well as the uploads.
  const double serveSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // Straight to JetStream, the same payloads under other ids.
  NatsSettings settings;
  settings.urls = nats.Url();
  JetStream link(settings);
  std::string error;
  ASSERT_TRUE(link.EnsureStream(error)) << error;
  std::atomic<int> directNext{0}, directAcked{0};
  threads.clear();
  start = std::chrono::steady_clock::now();
  // The direct run always uses 64 publishing threads, however many clients the serve run used.
  for (int c = 0; c < 64; ++c) {
    threads.emplace_back([&] {
      for (int i = directNext++; i < static_cast<int>(payloads.size()); i = directNext++) {
        const auto& body = payloads[i];
        // Index i is published as endpoint "direct-(i/filesEach)". For example, i = 64 with 20
        // files goes out as direct-3, file f64.cl.
        const auto r = PublishFile(link, "direct-" + std::to_string(i / filesEach), "f" + std::to_string(i) + ".cl",
                                   Sha256Hex(body), {reinterpret_cast<const std::uint8_t*>(body.data()), body.size()});
        if (r.ok) ++directAcked;
      }
    });
  }
  for (auto& t : threads) t.join();
  const double directSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  // The store: every file of both runs, QV_CAMPAIGN_STORES processes.
  const int stores = EnvInt("QV_CAMPAIGN_STORES", 1);
  start = std::chrono::steady_clock::now();
  // The stores start only after both runs, so the timing covers their start-up plus draining all 2
  // × 2000 files from the durable consumer.
  if (stores > 0) {
    std::vector<std::unique_ptr<Store>> running;
    // Leaving this block destroys the Store objects, and each Child's destructor kills its
    // process.
    for (int i = 0; i < stores; ++i) running.push_back(std::make_unique<Store>(nats.Url(), dir.fspath() / "out"));
    EXPECT_TRUE(nats.WaitConsumerDrained("qvstore", 600s));
  }
  const double storeSec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (stores > 0) {
    // Each payload holds one record, so each stored file gives one line, and both runs together
    // give twice the payload count.
    EXPECT_EQ(StoredLines(dir.fspath() / "out").size(), 2 * payloads.size());
  }

  const double n = static_cast<double>(payloads.size());
  // The figures go to stdout as one JSON object per line so they can be collected from the test
  // output.
  std::printf("{\"stores\":%d,\"storedFiles\":%zu,\"storeSeconds\":%.2f,\"storeFilesPerSecond\":%.0f}\n", stores,
              2 * payloads.size(), storeSec, 2 * n / storeSec);
  std::printf("{\"files\":%zu,\"avgBytes\":%zu,\"serveAcked\":%d,\"serveFailed\":%d,\"serveSeconds\":%.2f,"
              "\"serveFilesPerSecond\":%.0f,\"directAcked\":%d,\"directSeconds\":%.2f,\"directFilesPerSecond\":%.0f}\n",
              payloads.size(), bytes / payloads.size(), acked.load(), failed.load(), serveSec, n / serveSec,
              directAcked.load(), directSec, n / directSec);
  // The checks come after the printout, so the figures are printed even when uploads failed.
  EXPECT_EQ(acked.load(), static_cast<int>(payloads.size()));
  EXPECT_EQ(directAcked.load(), static_cast<int>(payloads.size()));
}

}  // namespace
}  // namespace qv::collector
