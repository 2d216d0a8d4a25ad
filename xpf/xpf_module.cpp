/*
 * Holds one loaded shared library. Load and LoadVerified release any held library first, then
 * store the new handle and either clear lastError or keep the loader's message. GetProc looks
 * symbols up in the held handle, and Free releases it.
 */
#include "xpf/xpf_module.h"

#include <string_view>

#include "platform/dynlib.h"

namespace Quarvelon::Xpf {

EpsXpfModule::~EpsXpfModule() { Free(); }

bool EpsXpfModule::Load(const char16_t* fileName, std::string_view firstFolder) {
  // Freeing first means a failed load leaves nothing loaded, not the old library.
  Free();
  if (fileName == nullptr || *fileName == u'\0') {
    lastError = "no library name";
    return false;
  }
  handle = qv::platform::LoadLibraryByName(std::u16string_view(fileName), firstFolder);
  lastError = handle != nullptr ? std::string() : qv::platform::LastLibraryError();
  return handle != nullptr;
}

bool EpsXpfModule::LoadVerified(const std::string& path) {
  Free();
  handle = qv::platform::LoadVerifiedLibrary(path);
  lastError = handle != nullptr ? std::string() : qv::platform::LastLibraryError();
  return handle != nullptr;
}

void* EpsXpfModule::GetProc(const char* name) const {
  if (handle == nullptr || name == nullptr) return nullptr;
  void* address = qv::platform::GetSymbol(handle, name);
  // A successful lookup leaves the earlier message in place.
  if (address == nullptr) lastError = qv::platform::LastLibraryError();
  return address;
}

void EpsXpfModule::Free() {
  if (handle != nullptr) qv::platform::FreeLibrary(handle);
  // Nulling the handle makes a second Free, including the destructor's, do nothing.
  handle = nullptr;
}

}  // namespace Quarvelon::Xpf
