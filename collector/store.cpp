/*
 * Consumes the collector's stream and turns each message into stored records. RunStore retries
 * until the stream exists and a durable pull consumer binds. It then fetches batches and passes
 * each message to HandleMessage, acknowledging it unless the outcome is Failed. HandleMessage
 * checks the file headers and skips files the store already holds. It spools chunks until a file
 * is whole, then checks the size, the SHA-256, the gzip member and the processed log before
 * appending the records. For a chunked file, SpoolDone is called once the file is rejected or
 * appended.
 */
#include "collector/store.h"

#include <nats/nats.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "collector/gzip_member.h"
#include "collector/processed_log.h"
#include "collector/protocol.h"

namespace qv::collector {
namespace {

// Empty when the header is absent or the lookup fails, so callers see a missing header and an
// empty one alike.
std::string Header(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return {};
  return value;
}

// Parses "INDEX/COUNT": "2/5" gives index 2 of 5. Each part must be consumed whole by stoull (used
// must reach the slash, then the end), so "2x/5" fails. "0/5", "6/5" and any count above one
// million fail the final range check.
bool ParseChunk(const std::string& text, std::size_t& index, std::size_t& count) {
  const std::size_t slash = text.find('/');
  // Refuses a text with no slash, an empty index ("/5") or an empty count ("2/").
  if (slash == std::string::npos || slash == 0 || slash + 1 >= text.size()) return false;
  try {
    std::size_t used = 0;
    index = std::stoull(text.substr(0, slash), &used);
    if (used != slash) return false;
    count = std::stoull(text.substr(slash + 1), &used);
    if (used != text.size() - slash - 1) return false;
  } catch (const std::exception&) {
    // stoull throws on a part with no digits or one too large for unsigned long long; both become
    // a parse failure.
    return false;
  }
  return index >= 1 && index <= count && count <= 1000000;
}

}  // namespace

MessageOutcome HandleMessage(RecordStore& store, natsMsg* msg, std::size_t maxDecompressed, std::string& detail) {
  const std::string endpoint = Header(msg, kHdrEndpoint);
  const std::string file = Header(msg, kHdrFile);
  const std::string sha = Header(msg, kHdrSha256);
  const std::string chunk = Header(msg, kHdrChunk);
  const std::string sizeText = Header(msg, kHdrSize);
  // A null data pointer is replaced by an empty literal, so the view never holds null.
  const std::string_view data(natsMsg_GetData(msg) != nullptr ? natsMsg_GetData(msg) : "",
                              static_cast<std::size_t>(natsMsg_GetDataLength(msg)));
  std::size_t index = 0, count = 0;
  if (!IsValidEndpointId(endpoint) || !IsValidFileName(file) || !IsLowerHexSha256(sha) ||
      !ParseChunk(chunk, index, count)) {
    const std::string msgId = Header(msg, kHdrMsgId);
    detail = "message without valid file headers";
    // Without a valid file id, the rejected bytes are keyed by the message-id header, or by their
    // own SHA-256 when that header is empty.
    store.Reject(msgId.empty() ? Sha256Hex(data) : msgId, data, detail);
    return MessageOutcome::Rejected;
  }
  const std::string fileId = FileId(endpoint, file, sha);
  detail = fileId;
  // Checked before spooling, so a redelivered chunk of a file that is already stored is
  // acknowledged without being spooled again.
  if (store.IsStored(endpoint, fileId)) return MessageOutcome::Duplicate;

  std::string assembled;
  std::string_view whole = data;
  if (count > 1) {
    // SpoolChunk yields the assembled file only when this chunk completes it. A file of one chunk
    // skips the spool and uses the body as it is.
    auto complete = store.SpoolChunk(fileId, index, count, data);
    if (!complete) return MessageOutcome::ChunkKept;
    assembled = std::move(*complete);
    whole = assembled;
  }
  // Every later rejection records the whole file under its file id and calls SpoolDone for a
  // chunked file.
  auto reject = [&](const std::string& why) {
    detail = fileId + ": " + why;
    store.Reject(fileId, whole, why);
    if (count > 1) store.SpoolDone(fileId);
    return MessageOutcome::Rejected;
  };
  // Compared as text with the decimal length, so "100" matches a 100-byte file but "0100" does
  // not.
  if (sizeText != std::to_string(whole.size())) return reject("size does not match Qv-Size");
  if (Sha256Hex(whole) != sha) return reject("SHA-256 does not match the file");
  std::string document, why;
  if (!GunzipMember({reinterpret_cast<const std::uint8_t*>(whole.data()), whole.size()}, document, why,
                    maxDecompressed)) {
    return reject(why);
  }
  const ReadResult read = ReadProcessedLog(document, endpoint, file);
  if (!read.ok) return reject(read.reason);
  // A false return from Append is reported as Duplicate, not Stored.
  const bool appended = store.Append(endpoint, fileId, RecordStore::UtcDay(), read.lines);
  if (count > 1) store.SpoolDone(fileId);
  // Records with a hash mismatch do not reject the file; their count is only added to the detail.
  if (read.badHashes > 0) detail += " (" + std::to_string(read.badHashes) + " records with a hash mismatch)";
  return appended ? MessageOutcome::Stored : MessageOutcome::Duplicate;
}

int RunStore(const StoreOptions& options, const std::atomic<bool>& stop) {
  RecordStore store(options.outDir);
  JetStream link(options.nats);
  natsSubscription* sub = nullptr;
  // Waits for the server and the stream, then binds the durable consumer.
  while (!stop.load()) {
    std::string error;
    if (link.EnsureStream(error)) {
      jsSubOptions so;
      jsSubOptions_Init(&so);
      so.Stream = options.nats.stream.c_str();
      so.Config.Durable = options.durable.c_str();
      so.Config.AckPolicy = js_AckExplicit;
      // AckWait is in nanoseconds. The product is computed in 64 bits because ackWaitSec is int64,
      // so 60 s gives 60,000,000,000.
      so.Config.AckWait = options.ackWaitSec * 1000 * 1000 * 1000;
      so.Config.MaxAckPending = options.maxAckPending;
      so.Config.DeliverPolicy = js_DeliverAll;
      jsErrCode jerr = static_cast<jsErrCode>(0);
      // The filter takes every subject under the collector's prefix.
      const std::string filter = std::string(kSubjectPrefix) + ">";
      const natsStatus s = js_PullSubscribe(&sub, link.Context(), filter.c_str(), options.durable.c_str(), nullptr,
                                            &so, &jerr);
      if (s == NATS_OK) break;
      error = std::string("cannot bind consumer ") + options.durable + ": " + natsStatus_GetText(s) +
              (jerr != 0 ? " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")" : "");
    }
    // Reached both when the stream cannot be ensured and when the bind fails; the loop tries again
    // after one second.
    std::fprintf(stderr, "qvcollect store: %s; retrying\n", error.c_str());
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // sub stays null only when stop was set before any bind succeeded, which counts as a clean exit.
  if (sub == nullptr) return 0;
  std::printf("qvcollect store: consuming %s as %s into %s\n", options.nats.stream.c_str(), options.durable.c_str(),
              store.OutDir().c_str());
  std::fflush(stdout);

  int exitCode = 0;
  while (!stop.load()) {
    natsMsgList list{nullptr, 0};
    jsErrCode jerr = static_cast<jsErrCode>(0);
    const natsStatus s = natsSubscription_Fetch(&list, sub, options.batch, options.fetchWaitMs, &jerr);
    // A fetch that delivers nothing just loops, so stop is checked again about every fetchWaitMs.
    if (s == NATS_TIMEOUT) continue;
    if (s != NATS_OK) {
      // Only a lost subscription or a closed connection ends the run, with code 1. Other errors
      // are retried after 200 ms.
      if (s == NATS_INVALID_SUBSCRIPTION || s == NATS_CONNECTION_CLOSED) {
        std::fprintf(stderr, "qvcollect store: subscription lost: %s\n", natsStatus_GetText(s));
        exitCode = 1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    for (int i = 0; i < list.Count; ++i) {
      natsMsg* msg = list.Msgs[i];
      std::string detail;
      MessageOutcome outcome = MessageOutcome::Failed;
      try {
        // An exception leaves the outcome Failed, so the message stays unacknowledged like any
        // other failure.
        outcome = HandleMessage(store, msg, options.maxDecompressed, detail);
      } catch (const std::exception& e) {
        detail = e.what();
      }
      if (outcome == MessageOutcome::Failed) {
        // Left unacknowledged: the stream offers it again after the ack wait.
        std::fprintf(stderr, "qvcollect store: cannot store %s\n", detail.c_str());
        continue;
      }
      if (outcome == MessageOutcome::Rejected) std::fprintf(stderr, "qvcollect store: rejected %s\n", detail.c_str());
      // Every outcome but Failed is acknowledged, Rejected included: the store has already kept
      // the rejected file.
      natsMsg_Ack(msg, nullptr);
    }
    natsMsgList_Destroy(&list);
  }
  natsSubscription_Destroy(sub);
  return exitCode;
}

}  // namespace qv::collector
