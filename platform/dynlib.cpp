#include "platform/dynlib.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>

#include "platform/registry.h"
#include "platform/sys_error.h"
#include "platform/system_info.h"
#include "platform/utf.h"

namespace qv::platform {

namespace {

// A folder value is read into 259 wide characters, terminator
// included, and only a terminated string value counts.
constexpr size_t kPathValueChars = 259;

thread_local std::string tLastLibraryError;

bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    const unsigned char a = static_cast<unsigned char>(text[text.size() - suffix.size() + i]);
    const unsigned char b = static_cast<unsigned char>(suffix[i]);
    if (std::tolower(a) != std::tolower(b)) return false;
  }
  return true;
}

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LibraryHandle Fail(std::string text) {
  tLastLibraryError = std::move(text);
  SetLastError(kErrorModNotFound);
  return nullptr;
}

}  // namespace

std::string LibraryFolderFromRegistry(RegistryStore& store, std::u16string_view keyPath,
                                      std::u16string_view valueName) {
  RegistryKey key(store);
  if (key.Open(keyPath, RegAccess::kRead) != kErrorSuccess) return std::string();
  RegType type = REG_NONE;
  std::vector<uint8_t> data;
  if (key.QueryValue(valueName, &type, &data) != kErrorSuccess) return std::string();
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::string();
  if (data.size() % 2 != 0 || data.size() > kPathValueChars * 2) return std::string();
  if (!data.empty() && (data[data.size() - 2] != 0 || data[data.size() - 1] != 0)) return std::string();
  std::u16string folder;
  RegDataToString(data, &folder);
  std::string narrow = Utf16ToUtf8(folder);
  while (narrow.size() > 1 && narrow.back() == '/') narrow.pop_back();
  return narrow;
}

std::string LibraryFileName(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (EndsWithIgnoringCase(name, ".dll")) name.remove_suffix(4);
  if (name.ends_with(".so") || name.find(".so.") != std::string_view::npos) return std::string(name);
  return "lib" + std::string(name) + ".so";
}

std::vector<std::string> LibraryCandidates(std::string_view name, std::string_view firstFolder) {
  if (name.find('/') != std::string_view::npos) return {std::string(name)};
  const std::string file = LibraryFileName(name);
  std::vector<std::string> candidates;
  if (!firstFolder.empty()) candidates.push_back((firstFolder == "/" ? "" : std::string(firstFolder)) + "/" + file);
  const std::string exeFolder = ExecutableFolder();
  if (!exeFolder.empty()) {
    const std::string base = exeFolder == "/" ? "" : exeFolder;
    candidates.push_back(base + "/" + file);
    // The installed layout: executables in /usr/sbin or /usr/bin, the
    // agent's libraries in /usr/lib/quarvelon.
    const std::size_t slash = base.rfind('/');
    if (slash != std::string::npos) candidates.push_back(base.substr(0, slash) + "/lib/quarvelon/" + file);
  }
  candidates.push_back(file);
  return candidates;
}

LibraryHandle LoadLibraryByName(std::string_view name, std::string_view firstFolder) {
  if (name.empty()) return Fail("empty library name");
  const std::vector<std::string> candidates = LibraryCandidates(name, firstFolder);
  // A library already in the process (the host's copy) is the one to bind.
  for (const std::string& candidate : candidates) {
    if (void* handle = dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      tLastLibraryError.clear();
      return handle;
    }
  }
  // The first folder that holds the file decides; the last candidate of a
  // bare name is the default search.
  for (size_t i = 0; i < candidates.size(); ++i) {
    const bool last = i + 1 == candidates.size();
    if (!last && !FileExists(candidates[i])) continue;
    dlerror();
    if (void* handle = dlopen(candidates[i].c_str(), RTLD_NOW | RTLD_LOCAL)) {
      tLastLibraryError.clear();
      return handle;
    }
    const char* error = dlerror();
    return Fail(error != nullptr ? error : "cannot load " + candidates[i]);
  }
  return Fail("cannot load " + std::string(name));
}

LibraryHandle LoadLibraryByName(std::u16string_view name, std::string_view firstFolder) {
  return LoadLibraryByName(std::string_view(Utf16ToUtf8(name)), firstFolder);
}

void* GetSymbol(LibraryHandle library, const char* symbol) {
  if (library == nullptr || symbol == nullptr) {
    tLastLibraryError = "no library or no symbol name";
    SetLastError(kErrorProcNotFound);
    return nullptr;
  }
  dlerror();
  void* address = dlsym(library, symbol);
  if (address == nullptr) {
    const char* error = dlerror();
    tLastLibraryError = error != nullptr ? error : std::string("symbol not found: ") + symbol;
    SetLastError(kErrorProcNotFound);
  }
  return address;
}

bool FreeLibrary(LibraryHandle library) {
  if (library == nullptr) return false;
  if (dlclose(library) != 0) {
    const char* error = dlerror();
    tLastLibraryError = error != nullptr ? error : "dlclose failed";
    return false;
  }
  return true;
}

std::string LastLibraryError() { return tLastLibraryError; }

}  // namespace qv::platform
