#pragma once
// For targets whose reader takes a path: the input is written to a file of
// a private temporary folder (one per process, removed at exit) first.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace qvfuzz {

inline const std::string& InputFolder() {
  static const std::string folder = [] {
    char templ[] = "/tmp/qv-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr) __builtin_trap();
    const std::string made = templ;
    static struct Remover {
      std::string path;
      ~Remover() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
      }
    } remover{made};
    return made;
  }();
  return folder;
}

// Writes the input to `name` in the folder; its path.
inline std::string WriteInput(const char* name, const uint8_t* data, size_t size) {
  const std::string path = InputFolder() + "/" + name;
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) __builtin_trap();
  if (size != 0 && std::fwrite(data, 1, size, file) != size) __builtin_trap();
  std::fclose(file);
  return path;
}

}  // namespace qvfuzz
