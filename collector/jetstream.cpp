/*
 * Publishes files to a NATS JetStream stream as chunked messages. JetStream owns the connection
 * and a synchronous JetStream context built from the settings, and EnsureStream finds or creates
 * the stream that covers the collector's subjects. Each file is cut into chunks no larger than the
 * server's maximum payload minus header room; each chunk travels as one message whose headers name
 * the file, its hash, the chunk's place and the whole size. PublishFile sends the chunks one after
 * another and waits for each acknowledgement. AsyncFilePublisher sends them through its own
 * asynchronous context, keeps each message in inFlight until its acknowledgement arrives, and
 * calls the job's callback once every chunk is resolved; it holds a reference to its JetStream and
 * uses it in its destructor, so the JetStream must outlive it.
 */
#include "collector/jetstream.h"

#include <nats/nats.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include "collector/protocol.h"

namespace qv::collector {
namespace {

// Used for the option calls in the constructor, so any failed setting ends construction with an
// exception naming the step.
void Check(natsStatus s, const char* what) {
  if (s != NATS_OK) throw std::runtime_error(std::string(what) + ": " + natsStatus_GetText(s));
}

// The connected callback handed over when a failed first connect is retried; it does nothing.
void OnConnected(natsConnection*, void*) {}

// The JetStream error code is appended only when one was set, so plain connection errors read as
// the bare status text.
std::string StatusText(natsStatus s, jsErrCode jerr) {
  std::string text = natsStatus_GetText(s);
  if (jerr != 0) text += " (JetStream error " + std::to_string(static_cast<int>(jerr)) + ")";
  return text;
}

}  // namespace

// The guard destroys the options whether the constructor returns or throws.
JetStream::JetStream(NatsSettings s) : settings(std::move(s)) {
  natsOptions* opts = nullptr;
  Check(natsOptions_Create(&opts), "nats options");
  struct OptsGuard {
    natsOptions* o;
    ~OptsGuard() { natsOptions_Destroy(o); }
  } guard{opts};
  std::vector<std::string> urls;
  // Splits the comma-separated URLs, skipping empty pieces; for "a,,b," the loop yields "a" then
  // "b", and running while start equals the size lets a last piece after the final comma be taken.
  for (std::size_t start = 0; start <= settings.urls.size();) {
    std::size_t comma = settings.urls.find(',', start);
    if (comma == std::string::npos) comma = settings.urls.size();
    if (comma > start) urls.push_back(settings.urls.substr(start, comma - start));
    start = comma + 1;
  }
  if (urls.empty()) throw std::runtime_error("no NATS URL given");
  std::vector<const char*> ptrs;
  for (const auto& u : urls) ptrs.push_back(u.c_str());
  Check(natsOptions_SetServers(opts, ptrs.data(), static_cast<int>(ptrs.size())), "nats servers");
  // Reconnects forever, 250 ms apart; a connect attempt gives up after 2000 ms.
  Check(natsOptions_SetMaxReconnect(opts, -1), "nats max reconnect");
  Check(natsOptions_SetReconnectWait(opts, 250), "nats reconnect wait");
  Check(natsOptions_SetTimeout(opts, 2000), "nats connect time-out");
  if (settings.sendAsap) Check(natsOptions_SetSendAsap(opts, true), "nats send asap");
  if (settings.retryFirstConnect) {
    Check(natsOptions_SetRetryOnFailedConnect(opts, true, OnConnected, nullptr), "nats retry");
  }
  const natsStatus st = natsConnection_Connect(&nc, opts);
  // NATS_NOT_YET_CONNECTED is accepted: with retry on failed connect the constructor succeeds
  // while the connection is still being retried, so callers check IsConnected before use.
  if (st != NATS_OK && st != NATS_NOT_YET_CONNECTED) {
    throw std::runtime_error(std::string("cannot connect to NATS: ") + natsStatus_GetText(st));
  }
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = settings.timeoutMs;
  const natsStatus jst = natsConnection_JetStream(&js, nc, &jo);
  if (jst != NATS_OK) {
    // A throwing constructor runs no destructor, so the connection is released here by hand.
    natsConnection_Destroy(nc);
    throw std::runtime_error(std::string("JetStream context: ") + natsStatus_GetText(jst));
  }
}

JetStream::~JetStream() {
  jsCtx_Destroy(js);
  if (nc != nullptr) {
    natsConnection_Close(nc);
    natsConnection_Destroy(nc);
  }
}

bool JetStream::IsConnected() const { return natsConnection_Status(nc) == NATS_CONN_STATUS_CONNECTED; }

// Zero means no chunk can be sent, either when disconnected or when the payload limit leaves no
// room past kChunkHeaderRoom; both publish paths treat zero as "not connected".
std::int64_t JetStream::ChunkSize() const {
  if (!IsConnected()) return 0;
  const std::int64_t max = natsConnection_GetMaxPayload(nc);
  return max > kChunkHeaderRoom ? max - kChunkHeaderRoom : 0;
}

bool JetStream::EnsureStream(std::string& error) {
  if (!IsConnected()) {
    error = "not connected to NATS";
    return false;
  }
  jsStreamInfo* info = nullptr;
  jsErrCode jerr = static_cast<jsErrCode>(0);
  natsStatus s = js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  // Only a missing stream leads to creation; any other failure is reported as it is.
  if (s != NATS_NOT_FOUND) {
    error = "stream " + settings.stream + ": " + StatusText(s, jerr);
    return false;
  }
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  // The ">" wildcard makes the stream take every subject under kSubjectPrefix.
  const std::string subjects = std::string(kSubjectPrefix) + ">";
  const char* subj[] = {subjects.c_str()};
  cfg.Name = settings.stream.c_str();
  cfg.Subjects = subj;
  cfg.SubjectsLen = 1;
  cfg.Storage = js_FileStorage;
  cfg.Replicas = settings.replicas;
  // The stream's duplicate-detection window, which sets how long republished chunks with the same
  // message id are acknowledged as duplicates.
  cfg.Duplicates = 2LL * 3600 * 1000 * 1000 * 1000;  // two hours, in nanoseconds
  jerr = static_cast<jsErrCode>(0);
  s = js_AddStream(&info, js, &cfg, nullptr, &jerr);
  if (s == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  // Another collector may have created it meanwhile.
  info = nullptr;
  // When the add failed but the stream now exists, creation counts as done; otherwise the add's
  // own error is reported.
  if (js_GetStreamInfo(&info, js, settings.stream.c_str(), nullptr, nullptr) == NATS_OK) {
    jsStreamInfo_Destroy(info);
    return true;
  }
  error = "cannot create stream " + settings.stream + ": " + StatusText(s, jerr);
  return false;
}

// Ceiling division, so a 2500-byte file with chunks of 1000 gives 3; an empty file still gives one
// (empty) chunk. chunkSize must be positive, which both callers check first.
std::size_t ChunkCount(std::size_t size, std::int64_t chunkSize) {
  const std::size_t chunk = static_cast<std::size_t>(chunkSize);
  return size == 0 ? 1 : (size + chunk - 1) / chunk;
}

int NewChunkMessage(natsMsg** msg, std::string_view endpoint, std::string_view fileName, std::string_view sha256Hex,
                    std::span<const std::uint8_t> data, std::int64_t chunkSize, std::size_t index, std::size_t count) {
  *msg = nullptr;
  // index counts from 1: with chunks of 1000 over 2500 bytes, index 3 covers bytes 2000 to 2500.
  const std::size_t begin = (index - 1) * static_cast<std::size_t>(chunkSize);
  const std::size_t end = std::min(begin + static_cast<std::size_t>(chunkSize), data.size());
  const std::string fileId = FileId(endpoint, fileName, sha256Hex);
  // A single chunk carries the bare file id; several carry "#index" after it, so each chunk has
  // its own id.
  const std::string msgId = count == 1 ? fileId : fileId + "#" + std::to_string(index);
  const std::string chunkStr = std::to_string(index) + "/" + std::to_string(count);
  // Copies give the NUL-terminated strings the header calls need; sizeStr is the whole file's
  // size, not the chunk's.
  const std::string endpointStr(endpoint), fileStr(fileName), shaStr(sha256Hex);
  const std::string sizeStr = std::to_string(data.size());
  natsMsg* created = nullptr;
  natsStatus s = natsMsg_Create(&created, Subject(endpoint).c_str(), nullptr,
                                reinterpret_cast<const char*>(data.data() + begin), static_cast<int>(end - begin));
  if (s == NATS_OK) s = natsMsgHeader_Set(created, kHdrMsgId, msgId.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(created, kHdrEndpoint, endpointStr.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(created, kHdrFile, fileStr.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(created, kHdrSha256, shaStr.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(created, kHdrChunk, chunkStr.c_str());
  if (s == NATS_OK) s = natsMsgHeader_Set(created, kHdrSize, sizeStr.c_str());
  // On any failed step the half-built message is destroyed and *msg stays null.
  if (s != NATS_OK) {
    natsMsg_Destroy(created);
    return s;
  }
  *msg = created;
  return NATS_OK;
}

// Stops at the first failed chunk with "chunk i/n" in the error; chunks already acknowledged stay
// in the stream. duplicate is true only when every chunk came back as a duplicate.
PublishResult PublishFile(jsCtx* js, std::int64_t chunkSize, std::string_view endpoint, std::string_view fileName,
                          std::string_view sha256Hex, std::span<const std::uint8_t> data, std::int64_t timeoutMs) {
  PublishResult result;
  if (chunkSize <= 0) {
    result.error = "no chunk size (not connected)";
    return result;
  }
  const std::size_t n = ChunkCount(data.size(), chunkSize);
  bool allDuplicate = true;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string chunkStr = std::to_string(i) + "/" + std::to_string(n);
    natsMsg* msg = nullptr;
    natsStatus s = static_cast<natsStatus>(
        NewChunkMessage(&msg, endpoint, fileName, sha256Hex, data, chunkSize, i, n));
    jsPubAck* ack = nullptr;
    jsErrCode jerr = static_cast<jsErrCode>(0);
    if (s == NATS_OK) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = timeoutMs;
      s = js_PublishMsg(&ack, js, msg, &po, &jerr);
    }
    natsMsg_Destroy(msg);
    if (s != NATS_OK) {
      result.error = "chunk " + chunkStr + ": " + StatusText(s, jerr);
      jsPubAck_Destroy(ack);
      return result;
    }
    // A missing acknowledgement counts as not a duplicate.
    if (ack == nullptr || !ack->Duplicate) allDuplicate = false;
    jsPubAck_Destroy(ack);
  }
  result.ok = true;
  result.duplicate = allDuplicate;
  return result;
}

PublishResult PublishFile(JetStream& link, std::string_view endpoint, std::string_view fileName,
                          std::string_view sha256Hex, std::span<const std::uint8_t> data) {
  if (!link.IsConnected()) {
    PublishResult r;
    r.error = "not connected to NATS";
    return r;
  }
  return PublishFile(link.Context(), link.ChunkSize(), endpoint, fileName, sha256Hex, data,
                     link.Settings().timeoutMs);
}

// Shared by every in-flight chunk of one file: chunks is the count expected, resolved the count
// settled so far, error keeps the first failure only, and duplicate stays true until any chunk is
// not one.
struct AsyncFilePublisher::Job {
  std::size_t chunks = 0;
  std::size_t resolved = 0;
  bool failed = false;
  bool duplicate = true;
  std::string error;
  Done done;
};

// A context of its own whose acknowledgements all reach OnAck with this publisher as closure;
// MaxPending caps unacknowledged messages, and StallWait is how long a publish waits once that cap
// is reached.
AsyncFilePublisher::AsyncFilePublisher(JetStream& l, int maxPending) : link(l) {
  jsOptions jo;
  jsOptions_Init(&jo);
  jo.Wait = link.Settings().timeoutMs;
  jo.PublishAsync.MaxPending = maxPending;
  jo.PublishAsync.AckHandler = &AsyncFilePublisher::OnAck;
  jo.PublishAsync.AckHandlerClosure = this;
  jo.PublishAsync.StallWait = link.Settings().timeoutMs;
  const natsStatus s = natsConnection_JetStream(&js, link.Connection(), &jo);
  if (s != NATS_OK) throw std::runtime_error(std::string("JetStream context: ") + natsStatus_GetText(s));
}

AsyncFilePublisher::~AsyncFilePublisher() {
  // Waits for what is in flight, so that no handler runs on a destroyed
  // publisher.
  jsPubOptions po;
  jsPubOptions_Init(&po);
  // One second beyond the publish time-out, so late acknowledgements can still land.
  po.MaxWait = link.Settings().timeoutMs + 1000;
  js_PublishAsyncComplete(js, &po);
  jsCtx_Destroy(js);
}

// The callback is moved out under the lock and called after it is released, so done may call
// Publish again without deadlocking on mutex; clearing done makes it run exactly once.
void AsyncFilePublisher::Resolve(const std::shared_ptr<Job>& job, std::size_t chunks, bool ok, bool duplicate,
                                 const std::string& error) {
  Done done;
  PublishResult result;
  {
    std::lock_guard lock(mutex);
    job->resolved += chunks;
    if (!ok && !job->failed) {
      job->failed = true;
      job->error = error;
    }
    if (!duplicate) job->duplicate = false;
    // Returns while chunks remain: with three chunks, the first two resolutions only count, and
    // the third delivers the result.
    if (job->resolved < job->chunks || !job->done) return;
    result.ok = !job->failed;
    result.duplicate = result.ok && job->duplicate;
    result.error = job->error;
    done = std::move(job->done);
    job->done = nullptr;
  }
  done(std::move(result));
}

// A message not found in inFlight is ignored for the job but still destroyed; a publish error from
// the server resolves its chunk as failed with that error.
void AsyncFilePublisher::OnAck(jsCtx*, natsMsg* msg, jsPubAck* pa, jsPubAckErr* pae, void* closure) {
  auto* self = static_cast<AsyncFilePublisher*>(closure);
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(self->mutex);
    const auto it = self->inFlight.find(msg);
    if (it != self->inFlight.end()) {
      job = std::move(it->second);
      self->inFlight.erase(it);
    }
  }
  if (job) {
    if (pae != nullptr) {
      self->Resolve(job, 1, false, false, StatusText(pae->Err, pae->ErrCode));
    } else {
      self->Resolve(job, 1, true, pa != nullptr && pa->Duplicate, {});
    }
  }
  natsMsg_Destroy(msg);
}

// Returns before any acknowledgement; done runs later on the acknowledgement thread, or before
// Publish returns when nothing could be sent.
void AsyncFilePublisher::Publish(std::string_view endpoint, std::string_view fileName, std::string_view sha256Hex,
                                 std::span<const std::uint8_t> data, Done done) {
  auto job = std::make_shared<Job>();
  job->done = std::move(done);
  const std::int64_t chunkSize = link.ChunkSize();
  if (chunkSize <= 0) {
    // Counted as one chunk so that this single failed resolution completes the job at once.
    job->chunks = 1;
    Resolve(job, 1, false, false, "not connected to NATS");
    return;
  }
  const std::size_t n = ChunkCount(data.size(), chunkSize);
  job->chunks = n;
  for (std::size_t i = 1; i <= n; ++i) {
    const std::string chunkStr = std::to_string(i) + "/" + std::to_string(n);
    natsMsg* msg = nullptr;
    natsStatus s = static_cast<natsStatus>(
        NewChunkMessage(&msg, endpoint, fileName, sha256Hex, data, chunkSize, i, n));
    if (s == NATS_OK) {
      // Known before the acknowledgement can arrive.
      std::lock_guard lock(mutex);
      inFlight.emplace(msg, job);
    }
    // The async call may clear msg once the library takes the message; sent keeps the pointer so
    // its inFlight entry can still be erased.
    natsMsg* const sent = msg;
    if (s == NATS_OK) {
      jsPubOptions po;
      jsPubOptions_Init(&po);
      po.MaxWait = link.Settings().timeoutMs;
      s = js_PublishMsgAsync(js, &msg, &po);
    }
    if (s != NATS_OK) {
      // Not taken by the library: no acknowledgement will come for this
      // chunk nor for the ones not sent.
      {
        std::lock_guard lock(mutex);
        inFlight.erase(sent);
      }
      natsMsg_Destroy(msg);
      // Settles this chunk and all later ones at once, since none will be acknowledged: with five
      // chunks failing at the third, three are resolved here and the first two by their
      // acknowledgements.
      Resolve(job, n - i + 1, false, false, "chunk " + chunkStr + ": " + natsStatus_GetText(s));
      return;
    }
  }
}

}  // namespace qv::collector
