#include "logs/parser.h"

#include <bit>
#include <cstdio>
#include <cstring>

#include "logs/parser_format.h"
#include "platform/debug_output.h"
#include "xpf/xpf_file.h"

namespace Quarvelon::Logs {

namespace {

// Diagnostics are cut at 1024 wide characters, terminator included.
constexpr size_t kDiagnosticCapacity = 1024;

void EmitDiagnostic(qv::platform::DebugOutput& diagnostics, std::u16string_view prefix, std::u16string_view line) {
  std::u16string message;
  message.reserve(kDiagnosticCapacity);
  message.append(prefix);
  message.append(line.substr(0, kDiagnosticCapacity));
  message.append(u"\r\n");
  if (message.size() > kDiagnosticCapacity - 1) {
    message.resize(kDiagnosticCapacity - 1);
    // Do not leave half of a surrogate pair at the cut.
    if (!message.empty() && message.back() >= 0xD800 && message.back() <= 0xDBFF) message.pop_back();
  }
  qv::platform::OutputDebugString(diagnostics, message);
}

void SwapToLittleEndianIfNeeded(char16_t* chars, size_t count) {
  if constexpr (std::endian::native == std::endian::big) {
    for (size_t i = 0; i < count; ++i) {
      chars[i] = static_cast<char16_t>((chars[i] >> 8) | (chars[i] << 8));
    }
  } else {
    (void)chars;
    (void)count;
  }
}

// The file form's view of an EpsXpfFile.
class XpfFileInput : public ParserInput {
 public:
  explicit XpfFileInput(Quarvelon::Xpf::EpsXpfFile& file) : file_(file) {}
  int GetSize(uint64_t& size) override { return file_.GetSize(size); }
  int SeekToStart() override { return file_.Seek(0, SEEK_SET); }
  int Read(void* buffer, size_t size, size_t& count) override { return file_.Read(buffer, size, count); }

 private:
  Quarvelon::Xpf::EpsXpfFile& file_;
};

}  // namespace

bool Parser::Parse(ParserSink& sink, Quarvelon::Xpf::EpsXpfFile& file, qv::platform::DebugOutput& diagnostics) {
  XpfFileInput input(file);
  return Parse(sink, static_cast<ParserInput&>(input), diagnostics);
}

std::u16string Parser::DecodeUtf16Le(const void* bytes, size_t size) {
  std::u16string text((size + 1) / 2, u'\0');
  if (size != 0) std::memcpy(text.data(), bytes, size);
  SwapToLittleEndianIfNeeded(text.data(), text.size());
  return text;
}

bool Parser::Parse(ParserSink& sink, ParserInput& input, qv::platform::DebugOutput& diagnostics) {
  uint64_t size = 0;
  if (input.GetSize(size) != 0) return false;
  if (size >= kMaxFileSize) return false;
  if (input.SeekToStart() != 0) return false;

  // Zero-filled, so an odd last byte becomes the low byte of a last
  // character whose high byte is 0.
  std::u16string text(static_cast<size_t>((size + 1) / 2), u'\0');
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  const size_t total = static_cast<size_t>(size);
  size_t filled = 0;
  while (filled < total) {
    size_t count = 0;
    // Never ask for more than the size measured: a file that grew meanwhile
    // cannot write past the buffer.
    if (input.Read(bytes + filled, total - filled, count) != 0) return false;
    // A file that delivers less than its size changed under us; parsing the
    // part read would pass a cut-off last line as complete.
    if (count == 0 || count > total - filled) return false;
    filled += count;
  }
  SwapToLittleEndianIfNeeded(text.data(), text.size());
  return Parse(sink, std::u16string_view(text), diagnostics);
}

bool Parser::Parse(ParserSink& sink, std::u16string_view text, qv::platform::DebugOutput& diagnostics) {
  const size_t nul = text.find(u'\0');
  if (nul != std::u16string_view::npos) text = text.substr(0, nul);
  if (text.empty()) return false;

  size_t pos = text.front() == kByteOrderMark ? 1 : 0;
  if (pos >= text.size()) return true;

  DeclarationParser declaration;
  bool first = true;
  for (;;) {
    const LineCut cut = CutLine(text, pos);
    const std::u16string_view line = text.substr(cut.begin, cut.end - cut.begin);
    if (first) {
      first = false;
      if (!declaration.Parse(line)) {
        const std::u16string written(line);
        (void)sink.OnInvalidLine(written, cut.begin);  // a notice only
        EmitDiagnostic(diagnostics, u"Parser::Parse: DeclarationParser failed to parse the line: ", written);
        return false;
      }
      sink.OnDeclaration(declaration);
    } else if (!line.empty() && line.front() != kCommentMark) {
      LineParser record;
      if (record.Parse(declaration, line)) {
        sink.OnLine(record);
      } else {
        record.Clear();  // a line may be as long as the file: one copy of it at a time
        const std::u16string written(line);
        if (!sink.OnInvalidLine(written, cut.begin)) {
          EmitDiagnostic(diagnostics, u"Parser::Parse: sink.OnInvalidLine failed to parse the line: ", written);
          return false;
        }
      }
    }
    if (!cut.hasNext || cut.next >= text.size()) return true;
    pos = cut.next;
  }
}

}  // namespace Quarvelon::Logs
