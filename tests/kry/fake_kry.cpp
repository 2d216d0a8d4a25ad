// A stand-in crypto provider for the binding's tests: every export of the
// real one, with results the test chooses through FakeKryConfigure.
#include <atomic>
#include <cstdint>
#include <cstring>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
std::atomic<int32_t> fipsMode{0};
std::atomic<int32_t> fipsState{3};
std::atomic<int32_t> logOnResult{0};
std::atomic<int32_t> hashResult{0};
std::atomic<int32_t> logOnCalls{0};
uint32_t lastRole = 0;
uint32_t lastLength = 0;
uint8_t lastCredential[512];
}  // namespace

FAKE_EXPORT void FakeKryConfigure(int32_t mode, int32_t state, int32_t logOn, int32_t hash) {
  fipsMode = mode;
  fipsState = state;
  logOnResult = logOn;
  hashResult = hash;
  logOnCalls = 0;
}
FAKE_EXPORT int32_t FakeKryLogOnCalls() { return logOnCalls; }
// Role and length of the last LogOn; copies its credential (512 bytes).
FAKE_EXPORT void FakeKryLastLogOn(uint32_t* role, uint32_t* length, uint8_t* credential) {
  *role = lastRole;
  *length = lastLength;
  std::memcpy(credential, lastCredential, sizeof lastCredential);
}

FAKE_EXPORT int32_t GetFipsMode() { return fipsMode; }
FAKE_EXPORT int32_t GetFipsState() { return fipsState; }
FAKE_EXPORT int32_t SelfTest() { return 0; }
FAKE_EXPORT int32_t LogOn(uint32_t role, const uint8_t* credential, uint32_t length) {
  ++logOnCalls;
  lastRole = role;
  lastLength = length;
  std::memcpy(lastCredential, credential, length < 512 ? length : 512);
  return logOnResult;
}
FAKE_EXPORT int32_t LogOff() { return 0; }
// Fills with 0xAB so that a test can tell the fake's bytes.
FAKE_EXPORT int32_t GenerateRandom(uint8_t* buffer, uint32_t length) {
  std::memset(buffer, 0xAB, length);
  return hashResult;
}
FAKE_EXPORT int32_t HashInit(uint32_t, void*, uint32_t*, const uint8_t*, uint32_t) { return hashResult; }
FAKE_EXPORT int32_t HashUpdate(void*, uint32_t, const uint8_t*, uint32_t) { return 0; }
FAKE_EXPORT int32_t HashFinal(void*, uint32_t, uint8_t* digest, uint32_t) {
  digest[0] = 0xFF;
  return 0;
}

#define FAKE_UNSUPPORTED(name) \
  FAKE_EXPORT int32_t name() { return 9; }
FAKE_UNSUPPORTED(GenerateSymmetricKey)
FAKE_UNSUPPORTED(SymmetricEncrypt)
FAKE_UNSUPPORTED(SymmetricDecrypt)
FAKE_UNSUPPORTED(GenerateAsymmetricKeys)
FAKE_UNSUPPORTED(TransformAsymmetricKey)
FAKE_UNSUPPORTED(AsymmetricEncrypt)
FAKE_UNSUPPORTED(AsymmetricDecrypt)
FAKE_UNSUPPORTED(AsymmetricSign)
FAKE_UNSUPPORTED(AsymmetricCheck)
FAKE_UNSUPPORTED(Encode)
FAKE_UNSUPPORTED(Decode)
FAKE_UNSUPPORTED(GetChecksumSize)
FAKE_UNSUPPORTED(ComputeChecksum)
