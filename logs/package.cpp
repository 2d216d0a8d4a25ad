#include "logs/package.h"

// GCC 12 at -O2 reports a -Wrestrict false positive inside the standard
// string code that the gzip compressor's trailer writer inlines here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wrestrict"
#endif

#include <boost/iostreams/categories.hpp>
#include <boost/iostreams/copy.hpp>
#include <boost/iostreams/filter/gzip.hpp>
#include <boost/iostreams/filtering_streambuf.hpp>

#include <libdeflate.h>

#include <cerrno>
#include <ios>
#include <memory>
#include <new>
#include <stdexcept>

#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

using Xpf::EpsXpfFile;

namespace {

namespace io = boost::iostreams;

constexpr std::streamsize kBufferSize = 4096;
// libdeflate's level matching zlib's default: same ratio class, no larger
// output on processed logs.
constexpr int kInMemoryLevel = 6;
constexpr unsigned char kGzipHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

void PutLe32(std::uint32_t value, unsigned char* out) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Hands every byte to the output or throws: a short write is a refusal.
void WriteAll(EpsXpfFile& file, const void* data, std::size_t size) {
  std::size_t put = 0;
  const int err = file.Write(data, size, put);
  if (err != 0 || put != size) throw OutputWriteError(err != 0 ? err : EIO, "writing the compressed output failed");
}

// Uninitialised bytes: the buffers are written over before they are read.
std::unique_ptr<unsigned char[]> TryAllocate(std::size_t size) {
  return std::unique_ptr<unsigned char[]>(new (std::nothrow) unsigned char[size == 0 ? 1 : size]);
}

// Reads the open input file; does not own it. A read error ends the copy.
class InputSource {
 public:
  using char_type = char;
  using category = io::source_tag;

  explicit InputSource(EpsXpfFile& file) : file_(&file) {}

  std::streamsize read(char* s, std::streamsize n) {
    std::size_t got = 0;
    const int err = file_->Read(s, static_cast<std::size_t>(n), got);
    if (got > 0) return static_cast<std::streamsize>(got);
    if (err != 0) throw std::runtime_error("reading the input failed");
    return -1;  // end of input
  }

 private:
  EpsXpfFile* file_;
};

// Writes to the open output file; does not own it. A write the file refuses
// throws at once: returning a short count would make the copy retry forever.
class OutputSink {
 public:
  using char_type = char;
  using category = io::sink_tag;

  explicit OutputSink(EpsXpfFile& file) : file_(&file) {}

  std::streamsize write(const char* s, std::streamsize n) {
    std::size_t put = 0;
    const int err = file_->Write(s, static_cast<std::size_t>(n), put);
    if (err != 0 || put != static_cast<std::size_t>(n)) {
      throw OutputWriteError(err != 0 ? err : EIO, "writing the compressed output failed");
    }
    return n;
  }

 private:
  EpsXpfFile* file_;
};

// zlib's default level, deflate, 15-bit window, memory level 8, default
// strategy; no name, no comment, time 0: the header is always
// 1F 8B 08 00 00 00 00 00 00 FF.
io::gzip_params CompressorParams() {
  io::gzip_params params;
  params.level = io::gzip::default_compression;
  params.method = io::gzip::deflated;
  params.window_bits = io::gzip::default_window_bits;
  params.mem_level = io::gzip::default_mem_level;
  params.strategy = io::gzip::default_strategy;
  params.file_name.clear();
  params.comment.clear();
  params.mtime = 0;
  return params;
}

}  // namespace

Package::Package(std::uint8_t doneMarker, const char16_t* errorExtension, const qv::platform::Env& env)
    : FileTransformation(doneMarker, errorExtension, env) {}

Package::~Package() {
  if (compressor != nullptr) libdeflate_free_compressor(compressor);
}

bool Package::Transform(EpsXpfFile& input, EpsXpfFile& output) {
  std::uint64_t size = 0;
  if (inMemoryCap != 0 && input.GetSize(size) == 0 && size <= inMemoryCap) {
    bool copied = false;
    if (TransformInMemory(input, output, static_cast<std::size_t>(size), copied)) return copied;
  }
  return TransformStreaming(input, output);
}

bool Package::TransformInMemory(EpsXpfFile& input, EpsXpfFile& output, std::size_t size, bool& copied) {
  if (compressor == nullptr) compressor = libdeflate_alloc_compressor(kInMemoryLevel);
  if (compressor == nullptr) return false;
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, size);
  std::unique_ptr<unsigned char[]> in = TryAllocate(size);
  std::unique_ptr<unsigned char[]> out = in != nullptr ? TryAllocate(bound) : nullptr;
  if (out == nullptr) return false;  // the streaming path needs no large buffer

  copied = false;
  // Exactly the size seen at the start: an input that grows or shrinks
  // meanwhile was written without its lock, and the frame discards this
  // output when it sees the new size.
  std::size_t got = 0;
  if (input.Read(in.get(), size, got) != 0) return true;  // a read error counts against the input
  try {
    const std::size_t deflated =
        got == 0 ? 0 : libdeflate_deflate_compress(compressor, in.get(), got, out.get(), bound);
    if (got != 0 && deflated == 0) return true;  // cannot happen within the bound
    unsigned char trailer[8];
    PutLe32(libdeflate_crc32(0, in.get(), got), trailer);
    PutLe32(static_cast<std::uint32_t>(got), trailer + 4);  // ISIZE: the size modulo 2^32
    WriteAll(output, kGzipHeader, sizeof kGzipHeader);
    if (got == 0) {
      // The empty deflate stream: one final fixed-Huffman block with no data.
      const unsigned char empty[2] = {0x03, 0x00};
      WriteAll(output, empty, sizeof empty);
    } else {
      WriteAll(output, out.get(), deflated);
    }
    WriteAll(output, trailer, sizeof trailer);
    copied = true;
  } catch (const OutputWriteError& e) {
    ReportOutputFault(e.code().value());
  }
  return true;
}

bool Package::TransformStreaming(EpsXpfFile& input, EpsXpfFile& output) {
  bool copied = false;
  try {
    io::filtering_istreambuf compressed;
    compressed.push(io::gzip_compressor(CompressorParams(), kBufferSize), kBufferSize);
    compressed.push(InputSource(input), kBufferSize);
    io::copy(compressed, OutputSink(output), kBufferSize);
    copied = true;
  } catch (const OutputWriteError& e) {
    ReportOutputFault(e.code().value());
  } catch (...) {
  }
  return copied;
}

}  // namespace Quarvelon::Logs
