// Fuzz target for the raw log parser. Input: one option byte (bit 0: the
// sink's answer to invalid lines), then the bytes of a raw log file.
// Besides memory errors it checks the parser's contract and traps on any
// breach: call order, record contents, invalid-line positions, and that the
// file form and the text form agree.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "logs/field_names.h"
#include "logs/parser.h"

namespace {

using namespace Quarvelon::Logs;

// Traps at once, so the fuzzer records a breach as a crash at the failing check.
void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// Records every callback as one transcript entry, so that the text parse and the file parse can be
// compared entry by entry. It also checks call order: the declaration comes first and once, lines
// come only after a declaration, and nothing comes after a stop.
class CheckingSink : public ParserSink {
 public:
  CheckingSink(std::u16string_view text, bool skip) : text_(text), skip_(skip) {}

  void OnDeclaration(const DeclarationParser& declaration) override {
    Check(!stopped_ && transcript.empty());
    declared_ = declaration.GetFieldIds();
    for (int32_t id : declared_) Check(id >= kMinFieldId && id <= kMaxFieldId);
    transcript.push_back(u"D");
  }

  void OnLine(LineParser& record) override {
    Check(!stopped_ && !declared_.empty());
    Check(record.GetField(Field::kCode) != nullptr && record.GetField(Field::kUtc) != nullptr);
    // An entry is "L", then for each field the character u'0'+id, the value and a 0x1F separator.
    // For example, field 1 with value "7" gives "L17\x1F".
    std::u16string entry = u"L";
    for (const auto& [id, value] : record.GetFields()) {
      Check(std::find(declared_.begin(), declared_.end(), id) != declared_.end());
      entry += static_cast<char16_t>(u'0' + id);
      entry += value;
      entry += u'\x1F';
    }
    transcript.push_back(entry);
  }

  // The position must point at this exact line inside the text before any NUL. After the first
  // entry, positions must grow. An invalid declaration always stops the parse. An invalid line
  // stops it unless skip is set, and skip is also the sink's answer.
  bool OnInvalidLine(const std::u16string& line, size_t position) override {
    Check(!stopped_);
    Check(position <= text_.size() && text_.substr(position, line.size()) == line);
    Check(transcript.empty() || position > lastPosition_);
    lastPosition_ = position;
    const bool isDeclaration = declared_.empty();
    transcript.push_back(u"I" + line);
    if (isDeclaration || !skip_) stopped_ = true;
    return skip_;
  }

  bool stopped() const { return stopped_; }
  std::vector<std::u16string> transcript;

 private:
  std::u16string_view text_;
  bool skip_;
  bool stopped_ = false;
  std::vector<int32_t> declared_;
  size_t lastPosition_ = 0;
};

// The file bytes in reads of varying length.
class MemoryInput : public ParserInput {
 public:
  MemoryInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int GetSize(uint64_t& size) override {
    size = size_;
    return 0;
  }
  int SeekToStart() override {
    pos_ = 0;
    return 0;
  }
  // The parser must never ask for more than what is left. Each read returns about a third of the
  // rest plus one, capped by the request: with 10 bytes left and a request of 8, it returns min(8,
  // 10/3+1) = 4.
  int Read(void* buffer, size_t size, size_t& count) override {
    Check(size <= size_ - pos_);
    count = std::min(size, std::max<size_t>(1, (size_ - pos_) / 3 + 1));
    count = std::min(count, size_ - pos_);
    if (count) std::memcpy(buffer, data_ + pos_, count);
    pos_ += count;
    return 0;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte is the option byte. With empty input the file is empty too.
  const bool skip = size > 0 && (data[0] & 1) != 0;
  const uint8_t* file = size > 0 ? data + 1 : data;
  const size_t fileSize = size > 0 ? size - 1 : 0;

  const std::u16string text = Parser::DecodeUtf16Le(file, fileSize);
  // The parser is taken to see the text only up to the first NUL. When there is none, find gives
  // npos and min keeps the whole size.
  const std::u16string_view seen(text.data(), std::min(text.size(), text.find(u'\0')));
  CheckingSink textSink(seen, skip);
  const bool textResult = Parser::Parse(textSink, std::u16string_view(text));
  // A stopped parse must report failure, and an empty text must fail with no callbacks.
  if (textSink.stopped()) Check(!textResult);
  if (seen.empty()) Check(!textResult && textSink.transcript.empty());

  MemoryInput input(file, fileSize);
  CheckingSink fileSink(seen, skip);
  const bool fileResult = Parser::Parse(fileSink, static_cast<ParserInput&>(input));
  // The file form, read in uneven pieces, must give the same result and the same callbacks as the
  // text form.
  Check(fileResult == textResult && fileSink.transcript == textSink.transcript);
  return 0;
}
