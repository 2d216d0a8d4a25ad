// qvlog parse FILE: parses a raw log and prints one JSON object per valid
// data line, keys the field ids as decimal strings in ascending order, values
// UTF-8 (a lone surrogate prints as U+FFFD). Exit 0 when the parse succeeds,
// 1 when it fails, 2 for usage or I/O errors.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "logs/parser.h"
#include "platform/utf.h"
#include "tools/qvlog/commands.h"
#include "tools/qvlog/input_check.h"

namespace qvlog {
namespace {

// A byte-order mark, or text whose high bytes are mostly zero (Latin text in
// UTF-16LE): a raw log, maybe a malformed one. 8-bit text or binary data is
// no raw log at all.
bool LooksLikeUtf16Le(std::string_view head) {
  if (head.size() >= 2 && static_cast<unsigned char>(head[0]) == 0xFF && static_cast<unsigned char>(head[1]) == 0xFE) {
    return true;
  }
  std::size_t high = 0;
  std::size_t zeros = 0;
  for (std::size_t i = 1; i < head.size(); i += 2) {
    ++high;
    zeros += head[i] == '\0' ? 1 : 0;
  }
  return high > 0 && zeros * 2 >= high;
}

using Quarvelon::Logs::DeclarationParser;
using Quarvelon::Logs::LineParser;
using Quarvelon::Logs::Parser;
using Quarvelon::Logs::ParserInput;
using Quarvelon::Logs::ParserSink;

// Appends `text` as a JSON string literal.
void AppendJsonString(std::u16string_view text, std::string& out) {
  const std::string utf8 = qv::platform::Utf16ToUtf8(text);  // lone surrogates: U+FFFD
  out.push_back('"');
  for (unsigned char c : utf8) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A regular file read with plain POSIX calls; remembers whether the trouble
// was the file's rather than its content's.
class FileInput : public ParserInput {
 public:
  explicit FileInput(qv::platform::File& file) : file_(file) {}
  int GetSize(uint64_t& size) override {
    qv::platform::FileInfo info;
    if (const int rc = file_.Stat(&info); rc != 0) return Fail(rc);
    size = info.size;
    expected_ = size;
    return 0;
  }
  int SeekToStart() override {
    const int rc = file_.Seek(0);
    return rc == 0 ? 0 : Fail(rc);
  }
  int Read(void* buffer, size_t size, size_t& count) override {
    count = 0;
    if (const int rc = file_.Read(buffer, size, &count); rc != 0) return Fail(rc);
    delivered_ += count;
    if (count == 0 && delivered_ < expected_) ioError = "the file shrank while it was read";
    return 0;
  }
  std::string ioError;

 private:
  int Fail(int error) {
    ioError = std::strerror(error);
    return error;
  }
  qv::platform::File& file_;
  uint64_t expected_ = 0;
  uint64_t delivered_ = 0;
};

class JsonSink : public ParserSink {
 public:
  JsonSink(const std::string& path, bool skipInvalid) : path_(path), skipInvalid_(skipInvalid) {
    out_.reserve(kFlushAt + 4096);
  }
  ~JsonSink() { Flush(); }

  void OnDeclaration(const DeclarationParser&) override { declarationSeen_ = true; }

  void OnLine(LineParser& record) override {
    out_.push_back('{');
    bool first = true;
    for (const auto& [id, value] : record.GetFields()) {  // ascending ids
      if (!first) out_.push_back(',');
      first = false;
      out_ += '"' + std::to_string(id) + "\":";
      AppendJsonString(value, out_);
    }
    out_ += "}\n";
    if (out_.size() >= kFlushAt) Flush();
  }

  bool OnInvalidLine(const std::u16string& line, size_t position) override {
    Flush();  // keep stdout and stderr in file order when both go to one place
    if (!declarationSeen_ && position == 0 && !LooksLikeUtf16Le(head_)) {
      // Nothing of the file reads as a raw log: say what it is rather than
      // showing its bytes as UTF-16.
      std::fprintf(stderr,
                   "qvlog parse: %s: not a raw log (UTF-16LE text whose first line declares the fields): it "
                   "begins with %s\n",
                   path_.c_str(), DescribeHead(head_).c_str());
      ++invalidLines_;
      return false;
    }
    const std::string shown = qv::platform::Utf16ToUtf8(std::u16string_view(line).substr(0, kShownChars));
    std::fprintf(stderr, "qvlog parse: %s: invalid %s at character %zu: %s%s\n", path_.c_str(),
                 declarationSeen_ ? "line" : "declaration", position, shown.c_str(),
                 line.size() > kShownChars ? "..." : "");
    ++invalidLines_;
    return skipInvalid_;
  }

  void Flush() {
    if (!out_.empty()) std::fwrite(out_.data(), 1, out_.size(), stdout);
    out_.clear();
  }
  int invalidLines() const { return invalidLines_; }
  // The first bytes of the file, for the description of a file that is no raw log.
  void SetHead(std::string head) { head_ = std::move(head); }

 private:
  static constexpr size_t kFlushAt = 1 << 20;
  static constexpr size_t kShownChars = 200;
  std::string path_;
  bool skipInvalid_;
  std::string head_;
  bool declarationSeen_ = false;
  int invalidLines_ = 0;
  std::string out_;
};

int RunParse(const std::string& path, bool skipInvalid) {
  std::unique_ptr<qv::platform::File> file;
  if (const int rc = OpenInput(path, &file); rc != 0) {
    if (rc == EINVAL) {
      std::fprintf(stderr, "qvlog parse: %s: not a regular file\n", path.c_str());
    } else {
      std::fprintf(stderr, "qvlog parse: %s: %s\n", path.c_str(), std::strerror(rc));
    }
    return 2;
  }
  qv::platform::FileInfo info;
  if (file->Stat(&info) != 0) {
    std::fprintf(stderr, "qvlog parse: %s: not a regular file\n", path.c_str());
    return 2;
  }
  if (info.size >= Parser::kMaxFileSize) {
    std::fprintf(stderr, "qvlog parse: %s: refused, 512 MiB or larger\n", path.c_str());
    return 1;
  }
  FileInput input(*file);
  JsonSink sink(path, skipInvalid);
  {
    char head[32];
    std::size_t got = 0;
    if (file->Read(head, sizeof head, &got) == 0 && got > 0) sink.SetHead(std::string(head, got));
    file->Seek(0);
  }
  const bool ok = Parser::Parse(sink, static_cast<ParserInput&>(input));
  sink.Flush();
  file.reset();
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "qvlog parse: cannot write the output\n");
    return 2;
  }
  if (!input.ioError.empty()) {
    std::fprintf(stderr, "qvlog parse: %s: %s\n", path.c_str(), input.ioError.c_str());
    return 2;
  }
  if (!ok && sink.invalidLines() == 0) {
    std::fprintf(stderr, "qvlog parse: %s: no text (empty file or U+0000 first)\n", path.c_str());
  }
  return ok ? 0 : 1;
}

CommandRegistrar registrar([](CLI::App& app) {
  auto* cmd = app.add_subcommand("parse", "Parse a raw log; print one JSON object per valid data line");
  auto path = std::make_shared<std::string>();
  auto skipInvalid = std::make_shared<bool>(false);
  cmd->add_option("FILE", *path, "raw log (UTF-16LE)")->required();
  cmd->add_flag("--skip-invalid", *skipInvalid, "skip invalid data lines instead of stopping at the first");
  cmd->callback([path, skipInvalid] { SetExitStatus(RunParse(*path, *skipInvalid)); });
});

}  // namespace
}  // namespace qvlog
