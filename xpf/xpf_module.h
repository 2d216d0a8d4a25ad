#pragma once
// A loaded shared library.
#include <string>
#include <string_view>

namespace Quarvelon::Xpf {

class EpsXpfModule {
 public:
  EpsXpfModule() = default;
  // Unloads the library held.
  virtual ~EpsXpfModule();
  EpsXpfModule(const EpsXpfModule&) = delete;
  EpsXpfModule& operator=(const EpsXpfModule&) = delete;

  // Unloads any library held, then loads `fileName` (a path, or a bare name
  // looked up the way platform/dynlib.h describes, in `firstFolder` first
  // when one is given). False when it cannot be loaded; LastError then says
  // why.
  bool Load(const char16_t* fileName, std::string_view firstFolder = {});
  bool Load(const std::u16string& fileName, std::string_view firstFolder = {}) {
    return Load(fileName.c_str(), firstFolder);
  }
  // Unloads any library held, then loads the file at the absolute `path` only
  // when it passes the loader's safety checks (LoadVerifiedLibrary of
  // platform/dynlib.h). False when refused or not loadable; LastError says why.
  bool LoadVerified(const std::string& path);
  // The address of the exported symbol `name`; null when none is loaded or
  // the library has no such symbol.
  void* GetProc(const char* name) const;
  // Unloads the library held, if any.
  void Free();
  bool IsLoaded() const { return handle != nullptr; }
  // The loader's message for the last failed Load or GetProc.
  const std::string& LastError() const { return lastError; }

 private:
  void* handle = nullptr;
  mutable std::string lastError;
};

}  // namespace Quarvelon::Xpf
