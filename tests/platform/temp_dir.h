#pragma once
// Whole-file reads and writes of the platform tests, with the shared
// temporary folder.
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"

namespace qvtest {

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qvtest
