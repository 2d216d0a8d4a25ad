#pragma once
// qvcollect store: a durable pull consumer on the collector's stream. Every
// store process bound to the same durable name shares the work. A file is
// acknowledged only once its records are appended and fsynced (or it is
// kept in DIR/rejected/, or it was stored already), so a store that dies
// loses nothing: the stream delivers the file again and the index of
// RecordStore keeps it from being stored twice.
#include <atomic>
#include <cstdint>
#include <string>

#include "collector/jetstream.h"
#include "collector/record_store.h"

struct __natsMsg;

namespace qv::collector {

struct StoreOptions {
  NatsSettings nats;
  std::string durable = "qvstore";
  std::string outDir;
  int batch = 64;
  std::int64_t fetchWaitMs = 1000;
  std::int64_t ackWaitSec = 60;
  std::int64_t maxAckPending = 20000;
  std::size_t maxDecompressed = std::size_t(1) << 30;
};

// What became of one message.
enum class MessageOutcome { Stored, Duplicate, Rejected, ChunkKept, Failed };

// Handles one message of the stream (no acknowledgement: the caller acks
// unless the outcome is Failed). Exposed for tests.
MessageOutcome HandleMessage(RecordStore& store, __natsMsg* msg, std::size_t maxDecompressed, std::string& detail);

// Runs until `stop` becomes true. Returns a process exit code.
int RunStore(const StoreOptions& options, const std::atomic<bool>& stop);

}  // namespace qv::collector
