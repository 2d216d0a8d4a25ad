// libKRY64.so: the agent's crypto provider over OpenSSL libcrypto.
#include "interfaces/agent_keys.h"
#include "interfaces/kry.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <atomic>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/registry.h"

#define KRY_EXPORT extern "C" __attribute__((visibility("default")))

namespace kry {
namespace {

// What a prepared context holds, copied in and out of the caller's buffer
// with memcpy (the buffer has no alignment guarantee).
struct HashContext {
  uint32_t magic;
  uint32_t algorithm;
  uint32_t phase;  // kPhaseRunning between a good HashInit and HashFinal
  uint32_t reserved;
  EVP_MD_CTX* md;
};
static_assert(sizeof(HashContext) <= kKryHashContextSize);

constexpr uint32_t kContextMagic = 0x4B525948;  // "KRYH"
constexpr uint32_t kPhaseRunning = 1;
constexpr uint32_t kPhaseFinished = 2;

// The digests, fetched once: an explicit fetch keeps libcrypto's property
// query (and so its FIPS setting) and avoids a look-up per hash.
class Digests {
 public:
  Digests() {
    static const char* const kNames[] = {"MD5", "SHA1", "SHA256", "SHA384", "SHA512"};
    for (std::size_t i = 0; i < md_.size(); ++i) md_[i] = EVP_MD_fetch(nullptr, kNames[i], nullptr);
  }
  ~Digests() {
    for (EVP_MD* md : md_) EVP_MD_free(md);
  }
  // Null when the algorithm number is unknown or libcrypto refuses it.
  const EVP_MD* Get(uint32_t algorithm) const {
    if (algorithm < 1 || algorithm > md_.size()) return nullptr;
    return md_[algorithm - 1];
  }

 private:
  std::array<EVP_MD*, 5> md_{};
};

// The configured credential (interfaces/kry.h), read as the binding reads it.
std::array<uint8_t, kKryCredentialSize> ReadKryCredential(qv::platform::RegistryStore& registry) {
  std::vector<uint8_t> data;
  qv::platform::RegistryKey key(registry);
  if (key.Open(qv::kAgentKey, qv::platform::RegAccess::kRead) == 0) {
    key.QueryValue(kKryCredentialValueName, nullptr, &data);
  }
  std::array<uint8_t, kKryCredentialSize> credential = KryCredentialFromValue(data);
  if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  return credential;
}

const Digests& TheDigests() {
  static const Digests digests;
  return digests;
}

std::atomic<bool> loggedOn{false};
std::atomic<int32_t> selfTestResult{-1};
std::mutex selfTestMutex;

int32_t HashOnce(uint32_t algorithm, const void* data, std::size_t length, uint8_t* digest) {
  const EVP_MD* md = TheDigests().Get(algorithm);
  if (md == nullptr) return kKryBadAlgorithm;
  unsigned int size = 0;
  return EVP_Digest(data, length, digest, &size, md, nullptr) == 1 ? kKryOk : kKryInternal;
}

// Known-answer tests of every digest libcrypto offers here, and a sanity
// check of the random generator.
int32_t RunSelfTest() {
  struct Known {
    uint32_t algorithm;
    const char* hex;
  };
  static const Known kAbc[] = {
      {kKryMd5, "900150983cd24fb0d6963f7d28e17f72"},
      {kKrySha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kKrySha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kKrySha384,
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {kKrySha512,
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Known& known : kAbc) {
    uint8_t digest[64] = {};
    const int32_t rc = HashOnce(known.algorithm, "abc", 3, digest);
    // A FIPS-only libcrypto has no MD5; that algorithm is then refused, not broken.
    if (rc == kKryBadAlgorithm && known.algorithm == kKryMd5) continue;
    if (rc != kKryOk) return kKrySelfTestFailed;
    char hex[129] = {};
    for (uint32_t i = 0; i < KryDigestSize(known.algorithm); ++i) {
      static const char kDigits[] = "0123456789abcdef";
      hex[2 * i] = kDigits[digest[i] >> 4];
      hex[2 * i + 1] = kDigits[digest[i] & 0xF];
    }
    if (std::strcmp(hex, known.hex) != 0) return kKrySelfTestFailed;
  }
  uint8_t a[32] = {};
  uint8_t b[32] = {};
  if (RAND_bytes(a, sizeof a) != 1 || RAND_bytes(b, sizeof b) != 1 ||
      std::memcmp(a, b, sizeof a) == 0) {
    return kKrySelfTestFailed;
  }
  return kKryOk;
}

bool FipsMode() { return EVP_default_properties_is_fips_enabled(nullptr) == 1; }

// Every service call starts here: the self-test runs once, and FIPS mode
// requires a session.
int32_t CheckReady() {
  int32_t result = selfTestResult.load(std::memory_order_acquire);
  if (result < 0) {
    std::lock_guard<std::mutex> lock(selfTestMutex);
    result = selfTestResult.load(std::memory_order_relaxed);
    if (result < 0) {
      result = RunSelfTest();
      selfTestResult.store(result, std::memory_order_release);
    }
  }
  if (result != kKryOk) return kKrySelfTestFailed;
  if (FipsMode() && !loggedOn.load(std::memory_order_acquire)) return kKryNotLoggedOn;
  return kKryOk;
}

bool LoadContext(const void* context, uint32_t contextSize, HashContext* out) {
  if (context == nullptr || contextSize < sizeof(HashContext)) return false;
  std::memcpy(out, context, sizeof *out);
  return out->magic == kContextMagic;
}

void StoreContext(void* context, const HashContext& state) {
  std::memcpy(context, &state, sizeof state);
}

// One libcrypto context per thread, kept between a HashFinal and the thread's
// next HashInit: callers hash many short values (every field of every log
// record), and a context allocated and freed for each costs more than the
// digest itself. It is reset when kept, so no digest state outlives its hash.
struct SpareContext {
  EVP_MD_CTX* md = nullptr;
  ~SpareContext() { EVP_MD_CTX_free(md); }
};
thread_local SpareContext spare;

EVP_MD_CTX* TakeContext() {
  EVP_MD_CTX* md = spare.md;
  spare.md = nullptr;
  return md != nullptr ? md : EVP_MD_CTX_new();
}

void KeepContext(EVP_MD_CTX* md) {
  if (md == nullptr) return;
  if (spare.md != nullptr || EVP_MD_CTX_reset(md) != 1) {
    EVP_MD_CTX_free(md);
    return;
  }
  spare.md = md;
}

// Releases the libcrypto state of a context and marks it finished, so that a
// failed call never leaves state behind for the caller to leak.
void Release(void* context, HashContext& state) {
  KeepContext(state.md);
  state.md = nullptr;
  state.phase = kPhaseFinished;
  StoreContext(context, state);
}

}  // namespace
}  // namespace kry

using namespace kry;  // NOLINT: the exports are C functions at global scope

KRY_EXPORT int32_t GetFipsMode() { return FipsMode() ? 1 : 0; }

KRY_EXPORT int32_t GetFipsState() {
  const int32_t ready = CheckReady();
  if (ready == kKrySelfTestFailed) return kKryStateSelfTestFailed;
  if (ready == kKryNotLoggedOn) return kKryStateNeedsLogOn;
  return kKryStateReady;
}

KRY_EXPORT int32_t SelfTest() {
  const int32_t result = RunSelfTest();
  selfTestResult.store(result, std::memory_order_release);
  return result;
}

KRY_EXPORT int32_t LogOn(uint32_t role, const uint8_t* credential, uint32_t length) {
  if (role != kKryUserRole || credential == nullptr || length != kKryCredentialSize) {
    return kKryBadArgument;
  }
  // The provider needs no more of the machine than the registry store.
  static const std::unique_ptr<qv::platform::RegistryStore> registry =
      qv::platform::NewFileRegistryStore(qv::platform::DefaultRegistryPath());
  std::array<uint8_t, kKryCredentialSize> expected = ReadKryCredential(*registry);
  const bool match = CRYPTO_memcmp(expected.data(), credential, expected.size()) == 0;
  OPENSSL_cleanse(expected.data(), expected.size());
  if (!match) return kKryAuthFailed;
  loggedOn.store(true, std::memory_order_release);
  return kKryOk;
}

KRY_EXPORT int32_t LogOff() {
  loggedOn.store(false, std::memory_order_release);
  return kKryOk;
}

KRY_EXPORT int32_t GenerateRandom(uint8_t* buffer, uint32_t length) {
  if (buffer == nullptr && length != 0) return kKryBadArgument;
  if (const int32_t ready = CheckReady(); ready != kKryOk) return ready;
  while (length > 0) {
    const int chunk = length > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    if (RAND_bytes(buffer, chunk) != 1) return kKryInternal;
    buffer += chunk;
    length -= static_cast<uint32_t>(chunk);
  }
  return kKryOk;
}

KRY_EXPORT int32_t HashInit(uint32_t algorithm, void* context, uint32_t* contextSize,
                            const uint8_t* key, uint32_t keyLength) {
  if (context == nullptr || contextSize == nullptr) return kKryBadArgument;
  if (key != nullptr || keyLength != 0) return kKryNotSupported;
  if (*contextSize < sizeof(HashContext)) {
    *contextSize = sizeof(HashContext);
    return kKryBufferTooSmall;
  }
  *contextSize = sizeof(HashContext);
  if (const int32_t ready = CheckReady(); ready != kKryOk) return ready;
  const EVP_MD* md = TheDigests().Get(algorithm);
  if (md == nullptr) return kKryBadAlgorithm;
  HashContext state{kContextMagic, algorithm, kPhaseRunning, 0, TakeContext()};
  if (state.md == nullptr || EVP_DigestInit_ex(state.md, md, nullptr) != 1) {
    EVP_MD_CTX_free(state.md);
    return kKryInternal;
  }
  StoreContext(context, state);
  return kKryOk;
}

KRY_EXPORT int32_t HashUpdate(void* context, uint32_t contextSize, const uint8_t* data,
                              uint32_t length) {
  HashContext state{};
  if (!LoadContext(context, contextSize, &state)) return kKryBadContext;
  if (state.phase != kPhaseRunning) return kKryBadState;
  if (data == nullptr && length != 0) {
    Release(context, state);
    return kKryBadArgument;
  }
  if (length != 0 && EVP_DigestUpdate(state.md, data, length) != 1) {
    Release(context, state);
    return kKryInternal;
  }
  return kKryOk;
}

KRY_EXPORT int32_t HashFinal(void* context, uint32_t contextSize, uint8_t* digest,
                             uint32_t digestLength) {
  HashContext state{};
  if (!LoadContext(context, contextSize, &state)) return kKryBadContext;
  if (state.phase != kPhaseRunning) return kKryBadState;
  if (digest == nullptr) {
    Release(context, state);
    return digestLength == 0 ? kKryOk : kKryBadArgument;
  }
  if (digestLength < KryDigestSize(state.algorithm)) {
    Release(context, state);
    return kKryBufferTooSmall;
  }
  unsigned int size = 0;
  const bool ok = EVP_DigestFinal_ex(state.md, digest, &size) == 1;
  Release(context, state);
  return ok ? kKryOk : kKryInternal;
}

// The rest of the provider table: not offered by this provider.
#define KRY_UNSUPPORTED(name) \
  KRY_EXPORT int32_t name() { return kKryNotSupported; }
KRY_UNSUPPORTED(GenerateSymmetricKey)
KRY_UNSUPPORTED(SymmetricEncrypt)
KRY_UNSUPPORTED(SymmetricDecrypt)
KRY_UNSUPPORTED(GenerateAsymmetricKeys)
KRY_UNSUPPORTED(TransformAsymmetricKey)
KRY_UNSUPPORTED(AsymmetricEncrypt)
KRY_UNSUPPORTED(AsymmetricDecrypt)
KRY_UNSUPPORTED(AsymmetricSign)
KRY_UNSUPPORTED(AsymmetricCheck)
KRY_UNSUPPORTED(Encode)
KRY_UNSUPPORTED(Decode)
KRY_UNSUPPORTED(GetChecksumSize)
KRY_UNSUPPORTED(ComputeChecksum)
#undef KRY_UNSUPPORTED
