#pragma once
// KryBinding: a binding to the agent's crypto provider (libKRY64.so), giving
// random bytes and digests; CKryDynamic: the process's binding, which the
// processed-log writer uses.
//
// Every operation binds the provider first when it is not bound yet. Binding
// tries the binding's search paths in order; the process's are "libKRY64.so"
// beside the host executable, then the bare name "KRY64" (platform/dynlib.h:
// the agent's "Path" folder, beside the executable, the default search). It
// never looks in the temporary folder: any local user can write there, and a
// library found there would run inside the agent. After a failed attempt the
// next one waits kRetryIntervalMs on the binding's clock, so that a missing
// provider costs one look-up a minute and not one per digest.
//
// Thread safety: every operation may be called from several threads at once;
// binding is serialized, and a bound provider is used without a lock.
// Bind and Unbind are for start-up and tests: Unbind REQUIRES that no other
// thread is inside an operation.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qv::platform {
class Clock;
class RegistryStore;
}  // namespace qv::platform

namespace Quarvelon::Logs {

// Results of the operations. Provider codes are mapped by MapProviderResult.
namespace KryResult {
inline constexpr int32_t kSuccess = 0;
inline constexpr int32_t kFailure = 2;            // provider failure without a closer code
inline constexpr int32_t kBadContext = 3;
inline constexpr int32_t kBadArgument = 4;
inline constexpr int32_t kAlgorithmOutOfRange = 5;
inline constexpr int32_t kBufferTooSmall = 6;
inline constexpr int32_t kNotSupported = 7;
inline constexpr int32_t kAuthFailed = 8;
inline constexpr int32_t kProviderFault = 9;      // out of order, self-test or libcrypto failure
inline constexpr int32_t kNotBound = 10;
}  // namespace KryResult

// Digest algorithms of ComputeHash and their digest sizes.
enum KryHashAlgorithm : uint32_t {
  kKryHashMd5 = 1,      // 16 bytes
  kKryHashSha1 = 2,     // 20 bytes
  kKryHashSha256 = 3,   // 32 bytes
  kKryHashSha384 = 4,   // 48 bytes
  kKryHashSha512 = 5,   // 64 bytes
};

// One digest in progress: the provider keeps its state in `context`.
struct HashState {
  static constexpr uint32_t kPhaseNew = 0;
  static constexpr uint32_t kPhaseRunning = 1;
  static constexpr uint32_t kPhaseFinished = 2;

  uint32_t algorithm = 0;
  uint32_t phase = kPhaseNew;
  uint8_t context[250] = {};
};

class KryBinding {
 public:
  static constexpr int64_t kRetryIntervalMs = 60000;

  // The places the process's binding tries: "libKRY64.so" beside the
  // executable, then the bare name "KRY64".
  static std::vector<std::string> DefaultSearchPaths();

  // Tries `searchPaths` in order; the retry interval runs on `clock`; the
  // agent's "Path" folder and the log-on credential come from `registry`.
  // Clock and store must outlive the binding. Nothing is loaded yet.
  KryBinding(std::vector<std::string> searchPaths, qv::platform::Clock& clock,
             qv::platform::RegistryStore& registry);
  // Unloads the provider. REQUIRES: no thread inside an operation.
  ~KryBinding();
  KryBinding(const KryBinding&) = delete;
  KryBinding& operator=(const KryBinding&) = delete;

  // Binds the provider unless it is bound or the last failed attempt is less
  // than kRetryIntervalMs old. kSuccess when bound, else kNotBound.
  int32_t EnsureBound();

  // Loads `path` (a path, or a bare name for the platform search), resolves
  // every export and, when the provider runs in FIPS mode without a session,
  // logs on with the credential from the agent key's "KryLogOnCredential"
  // value (512 bytes, zero-padded; all zero when the value is absent).
  // Failures print a line to standard output and leave the provider unbound.
  // Does nothing and returns true when already bound.
  bool Bind(const std::string& path);

  // Forgets the provider and unloads it. The next operation binds again
  // without waiting for the retry interval.
  void Unbind();

  bool IsBound() const;

  // Fills `length` bytes from the provider's random generator.
  int32_t GenerateRandomBytes(uint8_t* buffer, uint32_t length);

  // Digest of `data` with algorithm 1..5 into `digest`, whose length must be
  // the algorithm's digest size. The digest is zero-filled first, so a failure
  // leaves zeros.
  int32_t ComputeHash(uint32_t algorithm, const void* data, uint32_t length, uint8_t* digest,
                      uint32_t digestLength);

 private:
  struct Exports;
  // REQUIRES: bindMutex_ held, not bound.
  bool BindLocked(const std::string& path);

  const std::vector<std::string> searchPaths_;
  qv::platform::Clock& clock_;
  qv::platform::RegistryStore& registry_;
  // `exports_` and `library_` change only under `bindMutex_` and while
  // `bound_` is false; once `bound_` is published (release) they are read
  // without the lock.
  std::mutex bindMutex_;
  std::atomic<bool> bound_{false};
  std::unique_ptr<Exports> exports_;
  void* library_ = nullptr;
  bool attemptFailed_ = false;
  uint64_t lastFailureMs_ = 0;
};

// The process's binding (the default search paths, the default
// environment's clock and registry store), under the operations' names.
class CKryDynamic {
 public:
  static constexpr int64_t kRetryIntervalMs = KryBinding::kRetryIntervalMs;

  static KryBinding& Process();

  static int32_t EnsureBound();
  static bool Bind(const std::string& path);
  static void Unbind();
  static bool IsBound();
  static int32_t GenerateRandomBytes(uint8_t* buffer, uint32_t length);
  static int32_t ComputeHash(uint32_t algorithm, const void* data, uint32_t length,
                             uint8_t* digest, uint32_t digestLength);

  // Two hex digits per byte, high nibble first, from the last byte to the
  // first when `reverse`; empty for null bytes or a count below 1.
  static std::u16string ToHex(const uint8_t* bytes, int32_t count, bool reverse, bool lowerCase);

  // The result code for a provider's return code.
  static int32_t MapProviderResult(int32_t providerResult);
};

}  // namespace Quarvelon::Logs
