#pragma once
// The shared temporary folder, with the by-name file helpers of the xpf tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/temp_folder.h"

namespace xpf_test {

class TempDir : public qvtest::TempFolder {
 public:
  // `name` inside the folder, narrow and wide.
  std::string Path(const std::string& name) const { return *this / name; }
  std::u16string WidePath(const std::string& name) const {
    const std::string narrow = Path(name);
    return std::u16string(narrow.begin(), narrow.end());  // ASCII names only
  }

  void WriteFile(const std::string& name, const std::string& bytes) const {
    std::ofstream(Path(name), std::ios::binary) << bytes;
  }
  std::string ReadFile(const std::string& name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool Exists(const std::string& name) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(Path(name), ignored));
  }
};

}  // namespace xpf_test
