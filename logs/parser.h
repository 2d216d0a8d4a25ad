#pragma once
// Reads one raw log and hands it, line by line, to a ParserSink.
//
// Format: UTF-16LE; an optional byte-order mark first; the text ends at the
// end of the file or at the first U+0000. The first line declares the columns
// (DeclarationParser); later lines starting with "#" are comments; every other
// line is one record (LineParser). See logs/parser_format.h for escapes, line
// and field cutting.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "logs/declaration_parser.h"
#include "logs/line_parser.h"
#include "platform/debug_output.h"

namespace Quarvelon::Xpf {
class EpsXpfFile;
}

namespace Quarvelon::Logs {

// Receiver of one parse. All calls are made on the parsing thread, in file
// order. Not owned through this interface (no virtual destructor).
class ParserSink {
 public:
  // Called once, after the first line parsed as a valid declaration.
  virtual void OnDeclaration(const DeclarationParser& declaration) = 0;
  // Called for each valid data line. The record lives only for the call; a
  // receiver that keeps it takes a copy.
  virtual void OnLine(LineParser& record) = 0;
  // Called for an invalid line: `line` as written (escapes still in it),
  // `position` the index in characters of the text (a byte-order mark
  // included) where it starts. For a data line, true skips it and goes on,
  // false stops the parse. For an invalid declaration the answer is ignored.
  virtual bool OnInvalidLine(const std::u16string& line, size_t position) = 0;

 protected:
  ~ParserSink() = default;
};

// What the file form of Parser::Parse needs from an open file. Each call
// answers 0 or an errno value.
class ParserInput {
 public:
  // The size in bytes; the current position is left where it was.
  virtual int GetSize(uint64_t& size) = 0;
  virtual int SeekToStart() = 0;
  // Reads up to `size` bytes; `count` is what was delivered. 0 with count 0
  // means end of file.
  virtual int Read(void* buffer, size_t size, size_t& count) = 0;

 protected:
  ~ParserInput() = default;
};

class Parser {
 public:
  // Files of this many bytes or more are refused unread.
  static constexpr uint64_t kMaxFileSize = 0x20000000;

  // Reads the whole open file from its start and parses it. False when the
  // file cannot be sized, positioned or read, is too large, delivers fewer
  // bytes than its size, or when the text form answers false. The caller
  // opens and closes the file. Memory exhaustion raises std::bad_alloc.
  // Invalid lines are reported to `diagnostics` (the debugger output of the
  // caller's environment).
  static bool Parse(ParserSink& sink, Quarvelon::Xpf::EpsXpfFile& file,
                    qv::platform::DebugOutput& diagnostics = qv::platform::SystemDebugOutput());
  static bool Parse(ParserSink& sink, ParserInput& input,
                    qv::platform::DebugOutput& diagnostics = qv::platform::SystemDebugOutput());

  // Parses a whole text (up to its first U+0000). True when it was consumed
  // to its end; false for an empty text, an invalid declaration, or a data
  // line the sink refused. Callbacks already made stand.
  static bool Parse(ParserSink& sink, std::u16string_view text,
                    qv::platform::DebugOutput& diagnostics = qv::platform::SystemDebugOutput());

  // Decodes raw file bytes as UTF-16LE: an odd last byte becomes the low byte
  // of a last character whose high byte is 0.
  static std::u16string DecodeUtf16Le(const void* bytes, size_t size);
};

}  // namespace Quarvelon::Logs
