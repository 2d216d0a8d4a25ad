#include "platform/dynlib.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/case_fold.h"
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

bool FileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

LibraryHandle Fail(std::string text) {
  tLastLibraryError = std::move(text);
  SetLastError(kErrorModNotFound);
  return nullptr;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Whether the loader already knows the name "/proc/self/fd/<slot>" while the
// slot holds /dev/null (which is never a loaded object): the loader matches
// names before files, and keeps every name it was once given for an object
// until that object is unloaded. Such a stale name would hand back another
// library for whatever file the slot names next.
bool LoaderKnowsSlotName(int slot) {
  void* known = ::dlopen(FdPath(slot).c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (known == nullptr) {
    ::dlerror();
    return false;
  }
  ::dlclose(known);
  return true;
}

// Closes every descriptor it holds.
struct Descriptors {
  std::vector<int> fds;
  ~Descriptors() {
    for (int fd : fds) ::close(fd);
  }
  int Keep(int fd) {
    if (fd >= 0) fds.push_back(fd);
    return fd;
  }
};

constexpr int kMaxSlotTries = 64;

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
  if (EndsWithAsciiNoCase(name, ".dll")) name.remove_suffix(4);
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

std::string CheckLibraryFile(const std::string& path, int* fd) {
  *fd = -1;
  if (path.empty() || path.front() != '/') return "the path is not absolute";
  const int opened = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (opened < 0) {
    if (errno == ELOOP) return "the path names a symbolic link";
    return std::string("cannot be opened: ") + std::strerror(errno);
  }
  struct stat info {};
  std::string refusal;
  if (::fstat(opened, &info) != 0) {
    refusal = std::string("cannot be examined: ") + std::strerror(errno);
  } else if (!S_ISREG(info.st_mode)) {
    refusal = "not a regular file";
  } else if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    refusal = "writable by group or others";
  } else if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    refusal = "owned by another user";
  }
  if (!refusal.empty()) {
    ::close(opened);
    return refusal;
  }
  *fd = opened;
  return {};
}

LibraryHandle LoadVerifiedLibrary(const std::string& path) {
  Descriptors held;
  int checked = -1;
  if (std::string refusal = CheckLibraryFile(path, &checked); !refusal.empty()) {
    return Fail("refused as unsafe or missing: " + refusal);
  }
  held.Keep(checked);

  // Load the file that was checked, not whatever the path names by now:
  // through a descriptor slot whose name the loader does not know yet. Slots
  // found stale stay open until the load is done, so none is tried twice.
  const int devNull = held.Keep(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull < 0) return Fail(std::string("cannot open /dev/null: ") + std::strerror(errno));
  int slot = held.Keep(::fcntl(devNull, F_DUPFD_CLOEXEC, 0));
  for (int tries = 0; slot >= 0 && LoaderKnowsSlotName(slot); ++tries) {
    slot = tries < kMaxSlotTries ? held.Keep(::fcntl(devNull, F_DUPFD_CLOEXEC, slot + 1)) : -1;
  }
  if (slot < 0 || ::dup3(checked, slot, O_CLOEXEC) < 0) return Fail("no descriptor to load it through");

  LibraryHandle handle = LoadLibraryByName(std::string_view(FdPath(slot)));
  if (handle == nullptr) return Fail("the library cannot be loaded: " + tLastLibraryError);
  return handle;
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
