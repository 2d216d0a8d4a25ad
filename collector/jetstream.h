#pragma once
// The JetStream side of the collector protocol: one connection, the stream
// the files travel in, and the publish of one file as numbered chunks.
//
// A file of `size` bytes travels as n = max(1, ceil(size / chunk)) messages
// on "qvlogs.<endpoint id>", chunk = the connection's max payload minus 4096
// bytes of header room. Message i of n carries Nats-Msg-Id "<file id>" when
// n == 1, else "<file id>#<i>", and the headers Qv-Endpoint, Qv-File,
// Qv-Sha256 (of the whole file), Qv-Chunk "<i>/<n>" and Qv-Size (the whole
// file's size). The stream de-duplicates by message id within its window, so
// a file published twice within two hours is stored once.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

struct __natsConnection;
struct __jsCtx;
struct __natsMsg;
struct jsPubAck;
struct jsPubAckErr;

namespace qv::collector {

// How many messages a file of `size` bytes travels in (at least one).
// REQUIRES: chunkSize > 0.
std::size_t ChunkCount(std::size_t size, std::int64_t chunkSize);

// Creates message `index` (1-based) of `count` of a file: its subject, its
// slice of `data` and the headers above. The result is a natsStatus (0:
// NATS_OK); on failure `*msg` is null. The caller owns the message.
// REQUIRES: chunkSize > 0, 1 <= index <= count == ChunkCount(data.size(), chunkSize).
int NewChunkMessage(__natsMsg** msg, std::string_view endpoint, std::string_view fileName,
                    std::string_view sha256Hex, std::span<const std::uint8_t> data, std::int64_t chunkSize,
                    std::size_t index, std::size_t count);

struct NatsSettings {
  // One or more server URLs separated by commas.
  std::string urls = "nats://127.0.0.1:4222";
  std::string stream = "QVLOGS";
  int replicas = 1;
  // Time-out of one publish acknowledgement and of the JetStream API calls.
  std::int64_t timeoutMs = 5000;
  // True: the connection is retried in the background when no server answers
  // at start (the collector starts, and answers 503 until one does).
  bool retryFirstConnect = true;
  // True: every publish is written to the socket by the publishing thread at
  // once, instead of waking the library's flusher thread (one thread switch
  // fewer per file for the collector's many small publishes; the store's
  // acknowledgements are better left to the flusher, which batches them).
  bool sendAsap = false;
};

class JetStream {
 public:
  // Throws std::runtime_error when the options are refused, or when no server
  // answers and retryFirstConnect is false.
  explicit JetStream(NatsSettings settings);
  ~JetStream();
  JetStream(const JetStream&) = delete;
  JetStream& operator=(const JetStream&) = delete;

  __natsConnection* Connection() const { return nc; }
  __jsCtx* Context() const { return js; }
  const NatsSettings& Settings() const { return settings; }
  bool IsConnected() const;

  // Creates the stream (subjects "qvlogs.>", file storage, the replicas
  // asked, a duplicate window of two hours) when it does not exist. An
  // existing stream is left as it is. False with `error` set when JetStream
  // cannot be reached or refuses.
  bool EnsureStream(std::string& error);

  // Chunk payload size: max payload - 4096; 0 while not connected.
  std::int64_t ChunkSize() const;

 private:
  NatsSettings settings;
  __natsConnection* nc = nullptr;
  __jsCtx* js = nullptr;
};

struct PublishResult {
  bool ok = false;         // every chunk acknowledged by the stream
  bool duplicate = false;  // every chunk was already in the stream
  std::string error;       // why not, when !ok
};

// Publishes `data` as the file `fileName` of `endpoint` whose SHA-256 (lower
// hex) is `sha256Hex`, chunk by chunk, each waiting for its acknowledgement
// (up to `timeoutMs`). Stops at the first chunk that fails. `chunkSize` as
// JetStream::ChunkSize(); must be > 0. Safe from several threads on one
// context.
PublishResult PublishFile(__jsCtx* js, std::int64_t chunkSize, std::string_view endpoint, std::string_view fileName,
                          std::string_view sha256Hex, std::span<const std::uint8_t> data, std::int64_t timeoutMs);

// Convenience: checks the connection, then publishes with the link's chunk
// size and time-out.
PublishResult PublishFile(JetStream& link, std::string_view endpoint, std::string_view fileName,
                          std::string_view sha256Hex, std::span<const std::uint8_t> data);

// Publishes files without holding a thread for the acknowledgements: every
// chunk goes out at once with js_PublishMsgAsync and `done` runs (on a NATS
// library thread) once each chunk is acknowledged or one has failed or timed
// out. Many files may be in flight from one thread. The publisher has its
// own JetStream context on the link's connection; it must be destroyed
// before the link, and is safe from several threads.
class AsyncFilePublisher {
 public:
  using Done = std::function<void(PublishResult)>;
  // `maxPending`: chunks in flight at most; a publish beyond it waits up to
  // the link's time-out for room, then fails.
  AsyncFilePublisher(JetStream& link, int maxPending = 4096);
  ~AsyncFilePublisher();
  AsyncFilePublisher(const AsyncFilePublisher&) = delete;
  AsyncFilePublisher& operator=(const AsyncFilePublisher&) = delete;

  // `data` is copied. `done` runs exactly once, possibly before Publish
  // returns.
  void Publish(std::string_view endpoint, std::string_view fileName, std::string_view sha256Hex,
               std::span<const std::uint8_t> data, Done done);

  struct Job;

 private:
  static void OnAck(__jsCtx* js, __natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure);
  void Resolve(const std::shared_ptr<Job>& job, std::size_t chunks, bool ok, bool duplicate, const std::string& error);

  JetStream& link;
  __jsCtx* js = nullptr;
  std::mutex mutex;
  std::map<__natsMsg*, std::shared_ptr<Job>> inFlight;
};

}  // namespace qv::collector
