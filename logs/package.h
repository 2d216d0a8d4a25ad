#pragma once
// The compression stage: turns a processed log into one gzip member whose
// uncompressed content is the input, byte for byte. The header is always the
// ten bytes 1F 8B 08 00 00 00 00 00 00 FF (no name, no comment, time 0,
// unknown system), the trailer is the CRC-32 and the size of the input, and
// identical inputs give identical outputs. Opening, locking, marking,
// clean-up and the error copy are those of FileTransformation.
//
// Two compressors make the deflate bytes between header and trailer:
//  - an input of at most the in-memory cap (kDefaultInMemoryCap) is read
//    whole and compressed in one call by libdeflate at level 6, about three
//    times zlib's speed with output no larger; memory per object is then
//    about twice the input while it runs, and is given back afterwards;
//  - a larger input, or one whose buffers cannot be had, is streamed through
//    zlib at its default level in 4096-byte buffers, so memory does not grow
//    with the input.
// Both give a member that any gzip reader turns into the same bytes.
#include <cstddef>
#include <cstdint>

#include "logs/file_transformation.h"
#include "xpf/machine_env.h"

struct libdeflate_compressor;

namespace Quarvelon::Logs {

class Package : public FileTransformation {
 public:
  // The largest input compressed in memory: 32 MiB, so that a compress
  // thread holds at most about 64 MiB of buffers.
  static constexpr std::uint64_t kDefaultInMemoryCap = 32u << 20;

  Package(std::uint8_t doneMarker, const char16_t* errorExtension, const qv::platform::Env& env = qv::MachineEnv());
  ~Package() override;

  // Inputs above `cap` bytes take the streaming path (0: every input does).
  void SetInMemoryCap(std::uint64_t cap) { inMemoryCap = cap; }

  // Compresses the input into the output by one of the two paths above.
  // True when the whole input was compressed and written. A write that the
  // output refuses ends the copy at once (no retry) and is reported as an
  // output fault, so that TransformFile answers 8 and keeps the input; a read
  // error of the input answers false (result 7).
  bool Transform(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output) override;

 private:
  // The in-memory path for an input of `size` bytes. False without touching
  // either file when the buffers cannot be had; otherwise the result of the
  // whole transformation in `copied`.
  bool TransformInMemory(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output, std::size_t size, bool& copied);
  bool TransformStreaming(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output);

  std::uint64_t inMemoryCap = kDefaultInMemoryCap;
  ::libdeflate_compressor* compressor = nullptr;  // made at the first in-memory input
};

}  // namespace Quarvelon::Logs
