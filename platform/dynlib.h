#pragma once
// Shared library loading.
//
// A bare name "X" (no '/', not ending in ".so") means the file "libX.so"; a
// trailing ".dll" of a Windows name is dropped first ("KRY64.DLL" means
// "libKRY64.so"). A bare name is looked up, in order, in the folder the
// caller names first (the agent's "Path" setting), beside the executable,
// in <executable's folder>/../lib/quarvelon (the installed layout), and then
// by the system's default search. A name holding '/' is loaded as
// given. Before loading, every candidate is tried with RTLD_NOLOAD, so that a
// library the host already loaded is the instance bound, never a second copy.

#include <string>
#include <string_view>
#include <vector>

namespace qv::platform {

using LibraryHandle = void*;

// The file name a bare name stands for ("X" -> "libX.so"); other names as given.
std::string LibraryFileName(std::string_view name);

class RegistryStore;

// The folder named by the string value `valueName` of `key` in `store`,
// without trailing '/'; empty when there is none. Only a terminated string
// value of at most 259 characters, terminator included, counts.
std::string LibraryFolderFromRegistry(RegistryStore& store, std::u16string_view key,
                                      std::u16string_view valueName);

// The paths LoadLibraryByName would try for `name`, in order, `firstFolder`
// (may be empty) first; the last entry of a bare name is the file name alone
// (the default search).
std::vector<std::string> LibraryCandidates(std::string_view name, std::string_view firstFolder = {});

// Loads a library (RTLD_NOW | RTLD_LOCAL). Null on failure, with the reason in
// LastLibraryError() and the thread's last error set to 126.
LibraryHandle LoadLibraryByName(std::string_view name, std::string_view firstFolder = {});
LibraryHandle LoadLibraryByName(std::u16string_view name, std::string_view firstFolder = {});

// Why the library file at `path` must not be loaded, or empty when it may
// be: the path is absolute and names no symbolic link, and the file is a
// regular file that neither group nor others may write, owned by root or by
// this process's user. On success `fd` gets an open descriptor of the checked
// file (the caller closes it); otherwise -1.
std::string CheckLibraryFile(const std::string& path, int* fd);

// Loads the library at `path` (RTLD_NOW | RTLD_LOCAL) only when
// CheckLibraryFile accepts it, and loads the very file that was checked
// (through its descriptor), never whatever the path names by the time the
// loader opens it. For libraries named by configuration, such as filters.
// Null when refused or not loadable, with the reason in LastLibraryError()
// and the thread's last error set to 126.
LibraryHandle LoadVerifiedLibrary(const std::string& path);

// The address of an exported symbol, or null (last error 127).
void* GetSymbol(LibraryHandle library, const char* symbol);

// Releases one reference; false when the handle is null or dlclose fails.
bool FreeLibrary(LibraryHandle library);

// Text of this thread's last failure of the functions above.
std::string LastLibraryError();

}  // namespace qv::platform
