/*
 * Opens the input of a qvlog command and judges the first bytes of a file. CheckProcessedLogHead
 * answers as a head grows: it looks for a UTF-16LE byte-order mark, at most 16 white-space units,
 * then a "<logs" element, and stays undecided while too few bytes are in. DescribeHead words what
 * a refused head holds instead, for error messages. A caller keeps appending to one head until the
 * verdict is decided, then may pass that same head to DescribeHead.
 */
#include "tools/qvlog/input_check.h"

#include <cstdio>
#include <filesystem>

#include "platform/env.h"
#include "platform/utf.h"
#include "xpf/machine_env.h"

namespace qvlog {

int OpenInput(const std::string& path, std::unique_ptr<qv::platform::File>* file) {
  std::error_code ec;
  // When canonical fails, for instance on a missing path, the path is opened as given, so the open
  // itself reports the error.
  const std::filesystem::path resolved = std::filesystem::canonical(path, ec);
  return qv::MachineEnv().fileSystem().Open(ec ? path : resolved.string(), qv::platform::OpenMode::kRead,
                                                        0, file);
}
namespace {

constexpr std::size_t kShownChars = 24;
constexpr std::size_t kShownBytes = 8;
// White space allowed between the byte-order mark and the root element.
constexpr std::size_t kMaxLeadingSpaceUnits = 16;

bool Printable(unsigned char c) { return (c >= 0x20 && c < 0x7f) || c == '\t' || c == '\n' || c == '\r'; }

// Only newline, carriage return, tab, quote and backslash are escaped; every other byte is copied
// unchanged.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool IsSpace(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

}  // namespace

std::string DescribeHead(std::string_view head) {
  if (head.empty()) return "an empty file";
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  if (head.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xFE) {
    // The mask drops an odd last byte: 7 bytes after the mark give 3 whole characters.
    std::u16string text = qv::platform::Utf16FromLeBytes(head.data() + 2, (head.size() - 2) & ~std::size_t{1});
    if (text.size() > kShownChars) text.resize(kShownChars);
    return "UTF-16LE text " + Quoted(qv::platform::Utf16ToUtf8(text));
  }
  std::size_t printable = 0;
  const std::size_t looked = std::min(head.size(), kShownChars);
  for (std::size_t i = 0; i < looked; ++i) printable += Printable(byte(i)) ? 1 : 0;
  // A printable head of 30 bytes is shown by its first 24 only.
  if (printable == looked) return "8-bit text " + Quoted(head.substr(0, looked));
  std::string out = "bytes";
  for (std::size_t i = 0; i < std::min(head.size(), kShownBytes); ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, " %02x", byte(i));
    out += hex;
  }
  return out;
}

HeadVerdict CheckProcessedLogHead(std::string_view head) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(head[i]); };
  // Each byte of the mark is checked only once present, so a lone 0xFF stays undecided.
  if (head.size() >= 1 && byte(0) != 0xFF) return HeadVerdict::kNotProcessedLog;
  if (head.size() >= 2 && byte(1) != 0xFE) return HeadVerdict::kNotProcessedLog;
  const std::u16string text = qv::platform::Utf16FromLeBytes(head.data() + std::min<std::size_t>(2, head.size()),
                                                              head.size() < 2 ? 0 : (head.size() - 2) & ~std::size_t{1});
  std::size_t at = 0;
  while (at < text.size() && IsSpace(text[at])) {
    // Sixteen leading white-space units pass; the seventeenth refuses the head.
    if (++at > kMaxLeadingSpaceUnits) return HeadVerdict::kNotProcessedLog;
  }
  static constexpr std::u16string_view kRoot = u"<logs";
  for (std::size_t i = 0; i < kRoot.size(); ++i) {
    if (at + i >= text.size()) return HeadVerdict::kUndecided;
    if (text[at + i] != kRoot[i]) return HeadVerdict::kNotProcessedLog;
  }
  const std::size_t after = at + kRoot.size();
  // The character after "<logs" must be white space, '>' or '/', so "<logsX" is refused; until it
  // arrives the head stays undecided.
  if (after >= text.size()) return HeadVerdict::kUndecided;
  const char16_t next = text[after];
  return IsSpace(next) || next == u'>' || next == u'/' ? HeadVerdict::kProcessedLog : HeadVerdict::kNotProcessedLog;
}

}  // namespace qvlog
