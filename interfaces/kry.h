#pragma once
// The C interface of the agent's crypto provider library (libKRY64.so).
//
// Every operation returns a KryStatus. Callers resolve the exports by name at
// run time, so this header gives their names, their function types and the
// constants both sides share; it declares no symbols itself.
//
// The provider serves random bytes and MD5 / SHA-1 / SHA-2 digests. The key,
// cipher, signature, encoding and checksum exports exist so that a binding
// that requires the full table can resolve it, and answer kKryNotSupported.
#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

namespace kry {

enum KryStatus : int32_t {
  kKryOk = 0,
  kKryFailure = 1,           // anything not listed below
  kKryBadContext = 3,        // the hash context is not one HashInit prepared
  kKryBadArgument = 4,       // null pointer, wrong length, unknown role
  kKryBadAlgorithm = 5,      // algorithm number outside 1..5, or refused by the FIPS provider
  kKryBufferTooSmall = 6,    // context or digest buffer shorter than needed
  kKryBadState = 7,          // hash call out of order (update after final, ...)
  kKrySelfTestFailed = 8,    // a known-answer test failed; the provider refuses work
  kKryNotSupported = 9,      // operation not offered by this provider
  kKryAuthFailed = 10,       // LogOn credential refused
  kKryInternal = 12,         // libcrypto reported an error
  kKryNotLoggedOn = 14,      // FIPS mode: LogOn is required first
};

enum KryHashAlgorithm : uint32_t {
  kKryMd5 = 1,
  kKrySha1 = 2,
  kKrySha256 = 3,
  kKrySha384 = 4,
  kKrySha512 = 5,
};

// Digest size in bytes of algorithm 1..5, 0 for any other number.
constexpr uint32_t KryDigestSize(uint32_t algorithm) {
  switch (algorithm) {
    case kKryMd5: return 16;
    case kKrySha1: return 20;
    case kKrySha256: return 32;
    case kKrySha384: return 48;
    case kKrySha512: return 64;
    default: return 0;
  }
}

// Size of the caller-owned hash context buffer.
constexpr uint32_t kKryHashContextSize = 250;

// Values of GetFipsState.
enum KryFipsState : int32_t {
  kKryStateSelfTestFailed = 2,
  kKryStateReady = 3,          // requests are served
  kKryStateNeedsLogOn = 4,     // FIPS mode, no successful LogOn yet
};

// The one LogOn role: the crypto user. The credential is exactly this long.
constexpr uint32_t kKryUserRole = 2;
constexpr uint32_t kKryCredentialSize = 512;

// The crypto-user credential that the binding presents to LogOn and that the
// provider checks it against. It is a setting, never built into the code: the
// raw data of the agent key's value "KryLogOnCredential" (any type), cut or
// zero-padded to kKryCredentialSize bytes; all zero bytes when the value or
// the key is absent. Both sides read it the same way, so an unset value on
// both sides matches.
inline constexpr char16_t kKryCredentialValueName[] = u"KryLogOnCredential";

// The credential made of the value's raw data (empty when there is none).
inline std::array<uint8_t, kKryCredentialSize> KryCredentialFromValue(std::span<const uint8_t> data) {
  std::array<uint8_t, kKryCredentialSize> credential{};
  std::copy_n(data.begin(), std::min(data.size(), credential.size()), credential.begin());
  return credential;
}

// 1 when libcrypto runs with FIPS-approved algorithms only, else 0.
using GetFipsModeFn = int32_t (*)();
// One of KryFipsState.
using GetFipsStateFn = int32_t (*)();
// Runs the known-answer tests again: kKryOk or kKrySelfTestFailed.
using SelfTestFn = int32_t (*)();
// Opens a crypto-user session (role kKryUserRole, credential of
// kKryCredentialSize bytes compared with the configured one).
using LogOnFn = int32_t (*)(uint32_t role, const uint8_t* credential, uint32_t length);
using LogOffFn = int32_t (*)();
// Fills `length` bytes from the cryptographic random generator.
using GenerateRandomFn = int32_t (*)(uint8_t* buffer, uint32_t length);
// Prepares `context` (at least kKryHashContextSize bytes, *contextSize holding
// its size; set to the size needed on return). `key` must be null and
// `keyLength` 0 (keyed digests are not offered). A prepared context holds
// libcrypto state until HashFinal is called on it or a call on it fails.
using HashInitFn = int32_t (*)(uint32_t algorithm, void* context, uint32_t* contextSize,
                               const uint8_t* key, uint32_t keyLength);
using HashUpdateFn = int32_t (*)(void* context, uint32_t contextSize, const uint8_t* data,
                                 uint32_t length);
// Writes the digest into the first KryDigestSize(algorithm) bytes of `digest`
// and releases the context's state. A null digest with length 0 abandons the
// hash and releases the state.
using HashFinalFn = int32_t (*)(void* context, uint32_t contextSize, uint8_t* digest,
                                uint32_t digestLength);
// Every other export: takes no argument that it reads, returns kKryNotSupported.
using UnsupportedFn = int32_t (*)();

}  // namespace kry
