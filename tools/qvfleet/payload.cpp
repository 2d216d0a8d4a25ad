/*
 * Builds the upload files of the fleet so that equal inputs give equal bytes. MakePayload keys a
 * SplitMix64 generator from SHA-256 of seed, endpoint and file number and hands it to the log
 * writer as its random source. It writes the records into an in-memory stream, runs the
 * compression stage from one memory stream to another, and hashes the result. MakePayloads spreads
 * these builds over threads into a vector laid out endpoint-major. The small helpers give the hex,
 * digests, endpoint ids and record tags the other commands share.
 */
#include "tools/qvfleet/payload.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <mutex>
#include <thread>

#include "collector/protocol.h"
#include "logs/line_parser.h"
#include "logs/package.h"
#include "logs/writer.h"
#include "platform/utf.h"
#include "xpf/xpf_file.h"

namespace qv::fleet {
namespace {

using Quarvelon::Logs::LineParser;

// The head time stamp of every fleet file: fixed, so that files repeat
// byte for byte from run to run.
constexpr char16_t kHeadTimestamp[] = u"2026-01-01 00:00:00";

// SplitMix64: small, fast, and the same sequence everywhere for a key.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t state) : state_(state) {}
  // Each call advances the state by a fixed constant and scrambles a copy with two
  // multiply-xorshift rounds, so the output depends only on the initial key and the number of
  // calls.
  std::uint64_t Next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

// Random bytes from a generator keyed per file; real SHA-256 digests (the
// store checks them).
class SeededCrypto : public Quarvelon::Logs::RecordCrypto {
 public:
  explicit SeededCrypto(std::uint64_t key) : random_(key) {}
  void GenerateRandomBytes(std::uint8_t* buffer, std::uint32_t length) override {
    // Each generator word fills 8 bytes, least-significant byte first. A length that is not a
    // multiple of 8 uses only the low bytes of the last word: 12 bytes take two words, 4 bytes
    // from the second.
    for (std::uint32_t i = 0; i < length; i += 8) {
      const std::uint64_t word = random_.Next();
      for (std::uint32_t j = 0; j < 8 && i + j < length; ++j) buffer[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
    }
  }
  void ComputeSha256(const void* data, std::uint32_t length, std::uint8_t (&digest)[32]) override {
    SHA256(static_cast<const unsigned char*>(data), length, digest);
  }

 private:
  SplitMix64 random_;
};

// The per-file key: the first 8 bytes of SHA-256("seed/endpoint/file").
std::uint64_t FileKey(std::uint64_t seed, std::string_view endpoint, std::uint32_t file, std::string* hex16) {
  const std::string text = std::to_string(seed) + "/" + std::string(endpoint) + "/" + std::to_string(file);
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::uint64_t key = 0;
  // Bytes 0–7 of the digest are read big-endian; hex16 gets the same 8 bytes as 16 hex digits,
  // which appear in the file name.
  for (int i = 0; i < 8; ++i) key = (key << 8) | digest[i];
  if (hex16 != nullptr) *hex16 = ToHex(digest, 8);
  return key;
}

// Collects what is written to a FILE* in memory; the bytes are complete
// once the stream is closed.
class MemoryStream {
 public:
  // open_memstream grows its own buffer and updates data_ and size_ when the stream is flushed or
  // closed. The destructor only frees the buffer; closing the stream is left to whoever it is
  // attached to.
  MemoryStream() : stream_(open_memstream(&data_, &size_)) {
    if (stream_ == nullptr) throw std::runtime_error("open_memstream failed");
  }
  ~MemoryStream() { std::free(data_); }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;
  std::FILE* stream() const { return stream_; }
  // Meant for use after the stream is closed; the bytes still buffered before that are not yet in
  // data_.
  std::string Take() const { return std::string(data_ != nullptr ? data_ : "", size_); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
};

// The fields that are the same in every record of an endpoint's files; MakePayload sets fields 0
// and 15 per record.
LineParser BaseRecord(std::string_view endpoint) {
  LineParser record;
  record.SetField(1, u"1002");
  record.SetField(2, u"2026-01-01 00:00:00.000");
  record.SetField(3, u"2026-01-01 01:00:00.000");
  // The same host name the header below is given: the endpoint id plus ".fleet.test".
  record.SetField(5, qv::platform::Utf8ToUtf16(endpoint) + u".fleet.test");
  record.SetField(6, u"S-1-5-21-3623811015-3361044348-30300820-1013");
  record.SetField(11, u"C:\\Users\\alice\\AppData\\Local\\Temp\\report & notes.docx");
  record.SetField(12, u"winword.exe");
  record.SetField(17, u"File copied to removable device");
  record.SetField(18, u"15839714524");
  record.SetField(20, u"FileWrite");
  return record;
}

}  // namespace

std::string Payload::FileId() const { return collector::FileId(endpoint, name, sha256); }

std::string ToHex(const std::uint8_t* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Two digits per byte, high nibble first: byte 0x3f becomes "3f".
  std::string out(size * 2, '0');
  for (std::size_t i = 0; i < size; ++i) {
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  std::uint8_t digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  return ToHex(digest, sizeof digest);
}

std::string RecordTag(std::string_view endpoint, std::uint32_t file, std::uint32_t record) {
  return std::string(endpoint) + "-" + std::to_string(file) + "-" + std::to_string(record);
}

std::string EndpointId(std::size_t index) {
  char buffer[32];
  // %06zu pads to six digits but never truncates: index 42 gives ep000042, index 1234567 gives
  // ep1234567.
  std::snprintf(buffer, sizeof buffer, "ep%06zu", index);
  return buffer;
}

Payload MakePayload(std::uint64_t seed, std::string_view endpoint, std::uint32_t file, std::uint32_t records) {
  Payload payload;
  payload.endpoint = std::string(endpoint);
  payload.records = records;
  std::string hex16;
  // The name contains hex16, so it changes with seed, endpoint and file: file 2 of ep000003 is
  // "ep000003-2_" plus 16 hex digits plus ".cl".
  SeededCrypto crypto(FileKey(seed, endpoint, file, &hex16));
  payload.name = payload.endpoint + "-" + std::to_string(file) + "_" + hex16 + ".cl";

  // The processed log, in memory.
  std::string processed;
  {
    MemoryStream memory;
    Quarvelon::Xpf::EpsXpfFile out;
    out.Attach(memory.stream());
    Quarvelon::Logs::XmlWriter writer(&crypto);
    const std::u16string id = qv::platform::Utf8ToUtf16(endpoint);
    const std::u16string name = id + u".fleet.test";
    writer.SetHeader(id.c_str(), name.c_str(), kHeadTimestamp);
    if (writer.Open(out) != 0) throw std::runtime_error("cannot start the processed log");
    LineParser record = BaseRecord(endpoint);
    for (std::uint32_t n = 1; n <= records; ++n) {
      // Field 0 carries the record number 1..records; field 15 carries the tag that is unique
      // across the run.
      record.SetField(0, qv::platform::Utf8ToUtf16(std::to_string(n)));
      record.SetField(15, qv::platform::Utf8ToUtf16(RecordTag(endpoint, file, n)));
      writer.WriteRecord(record);
    }
    writer.Close();  // writes the end tag and closes the memory stream
    // Take comes after Close has finished the stream, so no written bytes are missed.
    processed = memory.Take();
  }

  // Compressed by the compression stage itself.
  {
    // fmemopen reads `processed` in place, so `processed` must outlive `in`; both streams are
    // closed before this block ends.
    std::FILE* input = fmemopen(processed.data(), processed.size(), "rb");
    if (input == nullptr) throw std::runtime_error("fmemopen failed");
    Quarvelon::Xpf::EpsXpfFile in;
    in.Attach(input);
    MemoryStream memory;
    Quarvelon::Xpf::EpsXpfFile out;
    out.Attach(memory.stream());
    Quarvelon::Logs::Package package(0, u".err");
    const bool ok = package.Transform(in, out);
    // out is closed before Take so that the compressed bytes reach memory; the status is checked
    // only after both streams are closed.
    out.Close();
    in.Close();
    if (!ok) throw std::runtime_error("compressing the processed log failed");
    payload.body = memory.Take();
  }
  // The digest of the compressed body, which is sent with it and forms part of its file id.
  payload.sha256 = Sha256Hex(payload.body);
  return payload;
}

std::vector<Payload> MakePayloads(std::uint64_t seed, const std::vector<std::string>& endpoints, std::uint32_t files,
                                  std::uint32_t records, unsigned threads) {
  // The slots are allocated up front, so each thread writes only its own indices, without locking:
  // with 2 threads, thread 0 builds 0, 2, 4 and thread 1 builds 1, 3, 5. Index i is file i % files
  // + 1 of endpoint i / files; with files = 3, i = 7 is file 2 of endpoint 2.
  std::vector<Payload> all(endpoints.size() * files);
  // With 0 threads no worker would start and every payload would stay empty.
  if (threads == 0) threads = 1;
  std::vector<std::thread> workers;
  std::exception_ptr failure;
  std::mutex failureLock;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        for (std::size_t i = t; i < all.size(); i += threads) {
          all[i] = MakePayload(seed, endpoints[i / files], static_cast<std::uint32_t>(i % files) + 1, records);
        }
      } catch (...) {
        std::lock_guard<std::mutex> lock(failureLock);
        // Only the first exception is kept. A thread stops its share at its first failure while
        // the others finish theirs, and the kept exception is rethrown once all have joined.
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (auto& worker : workers) worker.join();
  if (failure) std::rethrow_exception(failure);
  return all;
}

}  // namespace qv::fleet
