/*
 * Loads the crypto provider library at run time, requires its full export set, and logs on when
 * FIPS mode calls for it; random bytes and digests are then served through the resolved function
 * pointers. Every operation first calls EnsureBound, which checks bound_ without a lock; otherwise
 * it takes bindMutex_, respects the retry interval and tries each search path through BindLocked.
 * BindLocked resolves everything into a local Exports, and only on full success copies it into
 * exports_ and publishes bound_ with a release store. CKryDynamic forwards its static calls to one
 * process-wide KryBinding built on first use, and adds hex formatting and result-code mapping.
 */
#include "logs/kry_dynamic.h"

#include <string.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <vector>

#include "interfaces/agent_keys.h"
#include "interfaces/kry.h"
#include "platform/clock.h"
#include "platform/env.h"
#include "platform/dynlib.h"
#include "platform/registry.h"
#include "platform/sys_error.h"
#include "platform/system_info.h"
#include "platform/u16_format.h"
#include "platform/utf.h"
#include "xpf/machine_env.h"

namespace Quarvelon::Logs {
namespace {

// This name prefixes every failure line that BindLocked prints.
constexpr char kBindName[] = "CKryDynamic::Bind";
constexpr char kProviderName[] = "KRY64";
constexpr char kProviderFile[] = "libKRY64.so";


// Exports that must be present although this binding never calls them.
constexpr const char* kOtherExports[] = {
    "SelfTest",          "LogOff",           "GenerateSymmetricKey",   "SymmetricEncrypt",
    "SymmetricDecrypt",  "GenerateAsymmetricKeys", "TransformAsymmetricKey", "AsymmetricEncrypt",
    "AsymmetricDecrypt", "AsymmetricSign",   "AsymmetricCheck",        "Encode",
    "Decode",            "GetChecksumSize",  "ComputeChecksum",
};

// The configured crypto-user credential (interfaces/kry.h), read as the
// provider reads it.
std::array<uint8_t, kry::kKryCredentialSize> ReadKryCredential(qv::platform::RegistryStore& registry) {
  std::vector<uint8_t> data;
  qv::platform::RegistryKey key(registry);
  // A zero result from Open means the key opened. If it does not open, `data` stays empty and is
  // converted as it is.
  if (key.Open(qv::kAgentKey, qv::platform::RegAccess::kRead) == 0) {
    key.QueryValue(kry::kKryCredentialValueName, nullptr, &data);
  }
  std::array<uint8_t, kry::kKryCredentialSize> credential = kry::KryCredentialFromValue(data);
  // explicit_bzero is used so the wipe is not removed as a store to a buffer that is about to die.
  if (!data.empty()) explicit_bzero(data.data(), data.size());
  return credential;
}

void PrintLine(const std::u16string& text) {
  std::fputs(qv::platform::Utf16ToUtf8(text).c_str(), stdout);
  std::fflush(stdout);
}

// Resolve writes the looked-up pointer, null when absent, and reports whether it was found.
template <typename Fn>
bool Resolve(qv::platform::LibraryHandle handle, const char* name, Fn* out) {
  *out = reinterpret_cast<Fn>(qv::platform::GetSymbol(handle, name));
  return *out != nullptr;
}

}  // namespace

struct KryBinding::Exports {
  kry::GetFipsModeFn getFipsMode = nullptr;
  kry::GetFipsStateFn getFipsState = nullptr;
  kry::LogOnFn logOn = nullptr;
  kry::GenerateRandomFn generateRandom = nullptr;
  kry::HashInitFn hashInit = nullptr;
  kry::HashUpdateFn hashUpdate = nullptr;
  kry::HashFinalFn hashFinal = nullptr;
};

bool KryBinding::BindLocked(const std::string& path) {
  const std::u16string widePath = qv::platform::Utf8ToUtf16(path);
  qv::platform::LibraryHandle handle = qv::platform::LoadLibraryByName(
      path, qv::platform::LibraryFolderFromRegistry(registry_, qv::kAgentKey,
                                                   qv::kLibraryFolderValue));
  if (handle == nullptr) {
    PrintLine(qv::platform::FormatU16(u"\n%S failed loading %s, err = %d.", kBindName, widePath,
                                      qv::platform::GetLastError()));
    return false;
  }
  KryBinding::Exports found;
  // The && chain stops at the first missing export. The partly filled local `found` is then simply
  // discarded.
  bool complete = Resolve(handle, "GetFipsMode", &found.getFipsMode) &&
                  Resolve(handle, "GetFipsState", &found.getFipsState) &&
                  Resolve(handle, "LogOn", &found.logOn) &&
                  Resolve(handle, "GenerateRandom", &found.generateRandom) &&
                  Resolve(handle, "HashInit", &found.hashInit) &&
                  Resolve(handle, "HashUpdate", &found.hashUpdate) &&
                  Resolve(handle, "HashFinal", &found.hashFinal);
  // Once `complete` is false, && skips GetSymbol for the remaining names.
  for (const char* name : kOtherExports) {
    complete = complete && qv::platform::GetSymbol(handle, name) != nullptr;
  }
  if (!complete) {
    PrintLine(qv::platform::FormatU16(u"\n%S failed binding %s.", kBindName, widePath));
    qv::platform::FreeLibrary(handle);
    return false;
  }
  // A log-on happens only when the mode is 1 and the state is not ready; otherwise binding goes
  // ahead without one.
  if (found.getFipsMode() == 1 && found.getFipsState() != kry::kKryStateReady) {
    std::array<uint8_t, kry::kKryCredentialSize> credential = ReadKryCredential(registry_);
    const int32_t result = found.logOn(kry::kKryUserRole, credential.data(),
                                       static_cast<uint32_t>(credential.size()));
    // The credential copy is wiped right after the call, whether or not the log-on succeeded.
    explicit_bzero(credential.data(), credential.size());
    if (result != kry::kKryOk) {
      PrintLine(qv::platform::FormatU16(u"\n%S failed login (%s).", kBindName, widePath));
      qv::platform::FreeLibrary(handle);
      return false;
    }
  }
  *exports_ = found;
  library_ = handle;
  // The release store comes after exports_ and library_ are written. It pairs with the acquire
  // loads in EnsureBound and IsBound, so a thread that sees true also sees the filled pointers.
  bound_.store(true, std::memory_order_release);
  return true;
}

KryBinding::KryBinding(std::vector<std::string> searchPaths, qv::platform::Clock& clock,
                       qv::platform::RegistryStore& registry)
    : searchPaths_(std::move(searchPaths)), clock_(clock), registry_(registry), exports_(std::make_unique<Exports>()) {}

KryBinding::~KryBinding() { Unbind(); }

std::vector<std::string> KryBinding::DefaultSearchPaths() {
  std::vector<std::string> paths;
  if (const std::string folder = qv::platform::ExecutableFolder(); !folder.empty()) {
    // For example, folder "/a" gives "/a/libKRY64.so", and folder "/" gives "/libKRY64.so" without
    // a doubled slash.
    paths.push_back(folder == "/" ? folder + kProviderFile : folder + "/" + kProviderFile);
  }
  paths.emplace_back(kProviderName);
  return paths;
}

int32_t KryBinding::EnsureBound() {
  if (bound_.load(std::memory_order_acquire)) return KryResult::kSuccess;
  std::lock_guard<std::mutex> lock(bindMutex_);
  // The check is repeated under the lock because another thread may have bound in between. A
  // relaxed load is enough here, since the mutex orders it.
  if (bound_.load(std::memory_order_relaxed)) return KryResult::kSuccess;
  const uint64_t now = clock_.MonotonicMs();
  // For example, after a failure at 1000 ms, a call at 30000 ms sees 29000 < 60000 and returns
  // kNotBound without trying. A call at 61000 ms sees 60000, which is not less, and tries again.
  if (attemptFailed_ && now - lastFailureMs_ < static_cast<uint64_t>(kRetryIntervalMs)) {
    return KryResult::kNotBound;
  }
  for (const std::string& path : searchPaths_) {
    if (BindLocked(path)) {
      attemptFailed_ = false;
      return KryResult::kSuccess;
    }
  }
  // One failure time is recorded per round, and only after every search path has failed.
  attemptFailed_ = true;
  lastFailureMs_ = now;
  return KryResult::kNotBound;
}

bool KryBinding::Bind(const std::string& path) {
  std::lock_guard<std::mutex> lock(bindMutex_);
  // Bind ignores the retry interval and leaves attemptFailed_ unchanged.
  if (bound_.load(std::memory_order_relaxed)) return true;
  return BindLocked(path);
}

void KryBinding::Unbind() {
  std::lock_guard<std::mutex> lock(bindMutex_);
  // bound_ is cleared before the exports are reset and the library is freed.
  bound_.store(false, std::memory_order_release);
  *exports_ = Exports();
  if (library_ != nullptr) qv::platform::FreeLibrary(library_);
  library_ = nullptr;
  // Clearing the failure mark lets the next operation bind at once.
  attemptFailed_ = false;
}

bool KryBinding::IsBound() const { return bound_.load(std::memory_order_acquire); }

int32_t KryBinding::GenerateRandomBytes(uint8_t* buffer, uint32_t length) {
  // A null buffer is accepted only with length 0.
  if (buffer == nullptr && length != 0) return KryResult::kBadArgument;
  if (EnsureBound() != KryResult::kSuccess) return KryResult::kNotBound;
  return CKryDynamic::MapProviderResult(exports_->generateRandom(buffer, length));
}

int32_t KryBinding::ComputeHash(uint32_t algorithm, const void* data, uint32_t length,
                                 uint8_t* digest, uint32_t digestLength) {
  // For example, algorithm 0 or 6 returns kAlgorithmOutOfRange before any other check.
  if (algorithm < kKryHashMd5 || algorithm > kKryHashSha512) return KryResult::kAlgorithmOutOfRange;
  // The digest length must equal the algorithm's size exactly, for example 32 for kKryHashSha256;
  // a larger buffer is refused too.
  if (digest == nullptr || digestLength != kry::KryDigestSize(algorithm) ||
      (data == nullptr && length != 0)) {
    return KryResult::kBadArgument;
  }
  // The digest is zeroed before binding, so even a kNotBound result leaves zeros.
  memset(digest, 0, digestLength);
  if (EnsureBound() != KryResult::kSuccess) return KryResult::kNotBound;

  HashState state;
  state.algorithm = algorithm;
  uint32_t contextSize = sizeof state.context;
  int32_t result = exports_->hashInit(algorithm, state.context, &contextSize, nullptr, 0);
  if (result != kry::kKryOk) return CKryDynamic::MapProviderResult(result);
  state.phase = HashState::kPhaseRunning;
  result = exports_->hashUpdate(state.context, sizeof state.context,
                              static_cast<const uint8_t*>(data), length);
  // An early return here leaves the zeros written before binding.
  if (result != kry::kKryOk) return CKryDynamic::MapProviderResult(result);
  result = exports_->hashFinal(state.context, sizeof state.context, digest, digestLength);
  state.phase = HashState::kPhaseFinished;
  if (result != kry::kKryOk) {
    // The digest is zeroed again, so a failed final step returns zeros whatever the provider
    // wrote.
    memset(digest, 0, digestLength);
    return CKryDynamic::MapProviderResult(result);
  }
  return KryResult::kSuccess;
}

KryBinding& CKryDynamic::Process() {
  // Never destroyed: working threads may still draw while the process exits.
  static KryBinding* const binding = [] {
    const qv::platform::Env& env = qv::MachineEnv();
    return new KryBinding(KryBinding::DefaultSearchPaths(), env.clock(), env.registry());
  }();
  return *binding;
}

int32_t CKryDynamic::EnsureBound() { return Process().EnsureBound(); }
bool CKryDynamic::Bind(const std::string& path) { return Process().Bind(path); }
void CKryDynamic::Unbind() { Process().Unbind(); }
bool CKryDynamic::IsBound() { return Process().IsBound(); }
int32_t CKryDynamic::GenerateRandomBytes(uint8_t* buffer, uint32_t length) {
  return Process().GenerateRandomBytes(buffer, length);
}
int32_t CKryDynamic::ComputeHash(uint32_t algorithm, const void* data, uint32_t length, uint8_t* digest,
                                 uint32_t digestLength) {
  return Process().ComputeHash(algorithm, data, length, digest, digestLength);
}

std::u16string CKryDynamic::ToHex(const uint8_t* bytes, int32_t count, bool reverse,
                                  bool lowerCase) {
  if (bytes == nullptr || count < 1) return {};
  const char* digits = lowerCase ? "0123456789abcdef" : "0123456789ABCDEF";
  std::u16string text;
  text.reserve(static_cast<std::size_t>(count) * 2);
  for (int32_t i = 0; i < count; ++i) {
    // For example, bytes {0x01, 0x3C} give "013C", or "3C01" when reversed.
    const uint8_t b = bytes[reverse ? count - 1 - i : i];
    text.push_back(static_cast<char16_t>(digits[b >> 4]));
    text.push_back(static_cast<char16_t>(digits[b & 0xF]));
  }
  return text;
}

int32_t CKryDynamic::MapProviderResult(int32_t providerResult) {
  // Provider codes and result codes differ: provider 9 maps to kNotSupported (7), provider 14 to
  // kNotBound (10), and provider 7, 8 and 12 all map to kProviderFault. Unlisted codes, such as 1
  // or 2, give kFailure.
  switch (providerResult) {
    case 0: return KryResult::kSuccess;
    case 3: return KryResult::kBadContext;
    case 4: return KryResult::kBadArgument;
    case 5: return KryResult::kAlgorithmOutOfRange;
    case 6: return KryResult::kBufferTooSmall;
    case 7:
    case 8:
    case 12: return KryResult::kProviderFault;
    case 9: return KryResult::kNotSupported;
    case 10: return KryResult::kAuthFailed;
    case 14: return KryResult::kNotBound;
    default: return KryResult::kFailure;
  }
}

}  // namespace Quarvelon::Logs
