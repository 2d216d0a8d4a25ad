// "qvfleet direct": the fleet's files published straight to JetStream, as
// the collector publishes them (subject, chunks, message ids, headers), with
// `inflight` asynchronous publishes outstanding: the engine's own rate on
// this machine, the yardstick for the collector. The connection, the stream
// and the chunk size come from the collector's own JetStream link; only the
// publishing is asynchronous here (the collector publishes one file per
// request and waits for its acknowledgement).
#include <nats/nats.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <unordered_map>

#include "collector/jetstream.h"
#include "collector/protocol.h"
#include "tools/qvfleet/fleet.h"

namespace qv::fleet {
namespace {

using Clock = std::chrono::steady_clock;

// Throws with the status text and the library's last error text, so any setup step that fails
// aborts Direct.
void Check(natsStatus status, const char* what) {
  if (status != NATS_OK) {
    throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(status) + " " + nats_GetLastError(nullptr));
  }
}

// Names one message: the payload's index in the payload vector, the chunk's position and the
// file's chunk count.
struct Chunk {
  std::size_t file;
  int index;  // 1-based
  int count;
};

// Per-file progress, shared by the publishing loop and OnAck, hence atomic: chunks still
// unacknowledged, whether the file was already counted as failed, and when its first chunk was
// sent.
struct FileState {
  std::atomic<int> remaining{0};
  std::atomic<bool> failed{false};
  Clock::time_point start;
};

// Everything OnAck reaches through its closure. chunks is filled before the first publish and only
// looked up afterwards. retry is appended from both sides, so it has its own mutex.
struct State {
  const std::vector<Payload>* payloads = nullptr;
  std::vector<std::unique_ptr<FileState>> files;
  std::unordered_map<std::string, Chunk> chunks;  // by message id; read-only while publishing
  Summary summary;
  std::mutex retryLock;
  std::vector<Chunk> retry;
  std::int64_t chunkSize = 0;
};

std::string MessageId(const Payload& payload, int index, int count) {
  // A single-chunk file travels under its file id itself; chunk 2 of 3 gets the file id plus "#2".
  return count == 1 ? payload.FileId() : payload.FileId() + "#" + std::to_string(index);
}

// Finds the chunk by its message-id header. A positive ack decrements the file's remaining count,
// and the ack that brings it to zero records the whole file with the latency since its first chunk
// was sent. An error puts the chunk on the retry list, and an unknown id is ignored. The message
// is destroyed in every case.
void OnAck(jsCtx*, natsMsg* msg, jsPubAck* ack, jsPubAckErr* error, void* closure) {
  auto* state = static_cast<State*>(closure);
  const char* id = nullptr;
  if (natsMsgHeader_Get(msg, collector::kHdrMsgId, &id) == NATS_OK && id != nullptr) {
    const auto found = state->chunks.find(id);
    if (found != state->chunks.end()) {
      const Chunk chunk = found->second;
      if (ack != nullptr && error == nullptr) {
        FileState& file = *state->files[chunk.file];
        // fetch_sub returns the previous value; 1 means this ack answered the file's last
        // outstanding chunk.
        if (file.remaining.fetch_sub(1) == 1) {
          const Payload& payload = (*state->payloads)[chunk.file];
          state->summary.Acked(payload.body.size(), payload.records,
                               std::chrono::duration<double, std::milli>(Clock::now() - file.start).count());
        }
      } else {
        std::lock_guard<std::mutex> lock(state->retryLock);
        state->retry.push_back(chunk);
      }
    }
  }
  natsMsg_Destroy(msg);
}

natsStatus PublishChunk(jsCtx* js, State& state, const Chunk& chunk) {
  const Payload& payload = (*state.payloads)[chunk.file];
  natsMsg* msg = nullptr;
  const std::span<const std::uint8_t> body(reinterpret_cast<const std::uint8_t*>(payload.body.data()),
                                           payload.body.size());
  // NewChunkMessage cuts chunk `index` of `count` out of the body by chunkSize and sets the
  // headers; its status is cast to a natsStatus.
  natsStatus status = static_cast<natsStatus>(collector::NewChunkMessage(
      &msg, payload.endpoint, payload.name, payload.sha256, body, state.chunkSize,
      static_cast<std::size_t>(chunk.index), static_cast<std::size_t>(chunk.count)));
  if (status != NATS_OK) return status;
  status = js_PublishMsgAsync(js, &msg, nullptr);
  natsMsg_Destroy(msg);  // no effect when the library took it
  return status;
}

// Waits for outstanding acknowledgments; what stays unanswered joins the
// retry list.
void Drain(jsCtx* js, State& state) {
  jsPubOptions wait;
  jsPubOptions_Init(&wait);
  wait.MaxWait = 30000;
  // Waits up to 30 s for every outstanding ack. On success, the retry list holds only what OnAck
  // reported.
  if (js_PublishAsyncComplete(js, &wait) == NATS_OK) return;
  natsMsgList pending{};
  // On timeout, each message still pending is traced back to its chunk by the id header and queued
  // for another try.
  if (js_PublishAsyncGetPendingList(&pending, js) != NATS_OK) return;
  for (int i = 0; i < pending.Count; ++i) {
    const char* id = nullptr;
    if (natsMsgHeader_Get(pending.Msgs[i], collector::kHdrMsgId, &id) == NATS_OK && id != nullptr) {
      const auto found = state.chunks.find(id);
      if (found != state.chunks.end()) {
        std::lock_guard<std::mutex> lock(state.retryLock);
        state.retry.push_back(found->second);
      }
    }
  }
  natsMsgList_Destroy(&pending);
}

// The publishing context on the link's connection: asynchronous, with its
// own acknowledgement handler and window.
struct AsyncContext {
  jsCtx* js = nullptr;
  // Destroying the context here also covers the case where Direct throws after the context was
  // made.
  ~AsyncContext() { jsCtx_Destroy(js); }
};

}  // namespace

int Direct(const DirectOptions& options) {
  std::vector<std::string> ids;
  // These ids match those that "qvfleet tokens" makes: ep000000, ep000001 and so on.
  for (std::uint32_t i = 0; i < options.endpoints; ++i) ids.push_back(EndpointId(i));
  std::uint32_t records = options.records;
  if (options.size > 0) {
    // Enough records for files of about `size` bytes.
    const Payload sample = MakePayload(options.seed, ids.front(), 1, 100);
    const double perRecord = static_cast<double>(sample.body.size()) / 100.0;
    records = std::max<std::uint32_t>(1, static_cast<std::uint32_t>(static_cast<double>(options.size) / perRecord + 0.5));
  }
  const std::vector<Payload> payloads = MakePayloads(options.seed, ids, options.files, records, options.threads);

  State state;
  state.payloads = &payloads;
  collector::NatsSettings settings;
  settings.urls = options.natsUrl;
  settings.stream = options.stream;
  settings.replicas = options.replicas;
  settings.retryFirstConnect = false;
  collector::JetStream link(settings);
  std::string error;
  if (!link.EnsureStream(error)) throw std::runtime_error("stream " + options.stream + ": " + error);
  AsyncContext nats;
  jsOptions jsOpts;
  jsOptions_Init(&jsOpts);
  // MaxPending caps the publishes awaiting an ack at inflight, which is at least 1.
  jsOpts.PublishAsync.MaxPending = static_cast<int64_t>(std::max(1u, options.inflight));
  jsOpts.PublishAsync.AckHandler = OnAck;
  jsOpts.PublishAsync.AckHandlerClosure = &state;
  jsOpts.Wait = 10000;
  Check(natsConnection_JetStream(&nats.js, link.Connection(), &jsOpts), "JetStream context");
  state.chunkSize = link.ChunkSize();
  // A chunk size of zero or less would make chunking impossible, so the run stops before
  // publishing.
  if (state.chunkSize <= 0) throw std::runtime_error("the server's maximum payload leaves no room for data");
  // Every chunk is registered under its message id and queued in file order before the first
  // publish, so OnAck only ever reads the map.
  std::vector<Chunk> order;
  for (std::size_t f = 0; f < payloads.size(); ++f) {
    const int count = static_cast<int>(collector::ChunkCount(payloads[f].body.size(), state.chunkSize));
    auto file = std::make_unique<FileState>();
    file->remaining = count;
    state.files.push_back(std::move(file));
    for (int i = 1; i <= count; ++i) {
      const Chunk chunk{f, i, count};
      state.chunks.emplace(MessageId(payloads[f], i, count), chunk);
      order.push_back(chunk);
    }
  }

  constexpr unsigned kTries = 5;
  std::mt19937_64 random(options.seed);
  const auto start = Clock::now();
  // Each round publishes `order`, drains, then takes the retry list as the next order. After the
  // fifth round, every file with a chunk still left counts as failed.
  for (unsigned attempt = 1; !order.empty(); ++attempt) {
    for (const Chunk& chunk : order) {
      FileState& file = *state.files[chunk.file];
      // A file's latency runs from the first send of its first chunk, so retries lengthen it.
      if (attempt == 1 && chunk.index == 1) file.start = Clock::now();
      if (PublishChunk(nats.js, state, chunk) != NATS_OK) {
        std::lock_guard<std::mutex> lock(state.retryLock);
        state.retry.push_back(chunk);
      }
    }
    Drain(nats.js, state);
    {
      std::lock_guard<std::mutex> lock(state.retryLock);
      // The swap happens under retryLock because a late ack may still append to the list.
      order.swap(state.retry);
      state.retry.clear();
    }
    if (order.empty()) break;
    if (attempt >= kTries) {
      for (const Chunk& chunk : order) {
        // exchange(true) counts a file once, even when several of its chunks remain.
        if (!state.files[chunk.file]->failed.exchange(true)) state.summary.Failed();
      }
      break;
    }
    // Retries are counted per chunk, not per file.
    for (std::size_t i = 0; i < order.size(); ++i) state.summary.Retried();
    std::uniform_real_distribution<double> jitter(0.5, 1.5);
    // The back-off before the next round is 250 ms doubled per round, times a jitter in [0.5,
    // 1.5): after round 3 it is 1000 ms times that factor. The generator is seeded with --seed, so
    // the pauses repeat.
    std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(250.0 * (1u << (attempt - 1)) * jitter(random))));
  }
  // The measured time covers publishing, retries and pauses, but neither payload building nor
  // stream setup.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::uint64_t total = 0;
  for (const auto& payload : payloads) total += payload.records;
  std::cout << state.summary.Json(ids.size(), payloads.size(), total, seconds) << std::endl;
  // Exit status 1 when any file failed.
  return state.summary.failed() == 0 ? 0 : 1;
}

}  // namespace qv::fleet
