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

#include <cerrno>
#include <ios>
#include <stdexcept>

#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

using Xpf::EpsXpfFile;

namespace {

namespace io = boost::iostreams;

constexpr std::streamsize kBufferSize = 4096;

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

Package::Package(std::uint8_t doneMarker, const char16_t* errorExtension)
    : FileTransformation(doneMarker, errorExtension) {}

Package::~Package() = default;

bool Package::Transform(EpsXpfFile& input, EpsXpfFile& output) {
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
