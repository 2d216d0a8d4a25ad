#pragma once
// Raw log files for the service tests, and the shared temporary folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "logs/parser_sample.h"
#include "tests/support/temp_folder.h"

namespace logmgr_test {

using qvtest::TempFolder;

// A raw log of `lines` data lines, deterministic for `seed` (UTF-16LE).
inline std::string RawLog(uint64_t seed, int lines) {
  Quarvelon::Logs::SampleLogGenerator generator(seed);
  std::string bytes;
  Quarvelon::Logs::SampleLogGenerator::AppendUtf16Le(generator.Head(), bytes);
  for (int i = 0; i < lines; ++i) Quarvelon::Logs::SampleLogGenerator::AppendUtf16Le(generator.NextLine(), bytes);
  return bytes;
}

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes a raw log the way a producer must: under another name, then renamed
// to its ".raw" name once complete.
inline void DropRawLog(const std::string& folder, const std::string& name, uint64_t seed, int lines) {
  const std::string partial = folder + "/" + name + ".partial";
  WriteFile(partial, RawLog(seed, lines));
  std::filesystem::rename(partial, folder + "/" + name + ".raw");
}

// File names of `folder`, sorted.
inline std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

inline bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The whole content of a gzip file; false when it is not a complete gzip
// stream.
inline bool Gunzip(const std::string& path, std::string& out) {
  gzFile in = gzopen(path.c_str(), "rb");
  if (in == nullptr) return false;
  out.clear();
  char buffer[65536];
  int got = 0;
  while ((got = gzread(in, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<size_t>(got));
  int code = Z_OK;
  gzerror(in, &code);
  const bool complete = got == 0 && (code == Z_OK || code == Z_STREAM_END);
  gzclose(in);
  return complete;
}

// `text` as UTF-16LE bytes (ASCII only).
inline std::string Utf16Le(const std::string& ascii) {
  std::string bytes;
  for (char c : ascii) {
    bytes.push_back(c);
    bytes.push_back('\0');
  }
  return bytes;
}

// A processed log is complete when it ends with its closing tag.
inline bool IsCompleteProcessedLog(const std::string& bytes) { return EndsWith(bytes, Utf16Le("</logs>")); }

}  // namespace logmgr_test
