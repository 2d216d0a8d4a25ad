#pragma once
// Helpers of the upload tests: UTF conversions and whole-file reads and
// writes. Temporary folders, the logging library and the queue are the
// shared ones of tests/support.
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/utf.h"
#include "tests/support/temp_folder.h"

namespace uploadtest {

using qvtest::TempFolder;

inline std::u16string W(const std::string& text) { return qv::platform::Utf8ToUtf16(text); }
inline std::string N(const std::u16string& text) { return qv::platform::Utf16ToUtf8(text); }

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace uploadtest
