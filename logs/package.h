#pragma once
// The compression stage: turns a processed log into one gzip member whose
// uncompressed content is the input, byte for byte. The header is always the
// ten bytes 1F 8B 08 00 00 00 00 00 00 FF (no name, no comment, time 0,
// unknown system) and deflate runs at zlib's default level, so identical
// inputs give identical outputs. Opening, locking, marking, clean-up and the
// error copy are those of FileTransformation.
#include <cstdint>

#include "logs/file_transformation.h"

namespace Quarvelon::Logs {

class Package : public FileTransformation {
 public:
  Package(std::uint8_t doneMarker, const char16_t* errorExtension);
  ~Package() override;

  // Streams the input through the compressor into the output (4096-byte
  // buffers; memory use does not grow with the input). True when the whole
  // input was compressed and written. A write that the output refuses ends
  // the copy at once (no retry) and is reported as an output fault, so that
  // TransformFile answers 8 and keeps the input; a read error of the input
  // answers false (result 7).
  bool Transform(Xpf::EpsXpfFile& input, Xpf::EpsXpfFile& output) override;
};

}  // namespace Quarvelon::Logs
