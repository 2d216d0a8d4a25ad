// The crypto provider library, called through its exports as a binding would.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "interfaces/agent_keys.h"
#include "interfaces/kry.h"
#include "platform/registry.h"
#include "tests/support/temp_folder.h"

namespace {

using namespace kry;

// The provider is loaded once per suite and every test reaches it through dlsym, so all tests
// share one loaded instance and the one registry folder set up below.
class Kry64Test : public ::testing::Test {
 protected:
  // The provider reads its settings from the registry file under QV_ROOT,
  // which is this suite's own folder from the first call on.
  static void SetUpTestSuite() {
    // QV_ROOT must name the temporary folder before dlopen, because the provider reads its
    // registry from there; LogOnChecksTheConfiguredCredential later writes into the same folder
    // through root_.
    folder_ = std::make_unique<qvtest::TempFolder>("kry64_test");
    root_ = folder_->path();
    setenv("QV_ROOT", root_.c_str(), 1);
    // RTLD_NOW resolves every symbol at load, so a provider with unresolved imports fails here
    // rather than on a later call.
    library_ = dlopen(QV_BIN_DIR "/libKRY64.so", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << dlerror();
  }
  static void TearDownTestSuite() {
    unsetenv("QV_ROOT");
    folder_.reset();
  }
  template <typename Fn>
  static Fn Get(const char* name) {
    // Looked up on every call; a missing export records a test failure but still returns null, so
    // callers that go on to call the pointer check it with ASSERT first, as the
    // unsupported-exports loop does.
    auto fn = reinterpret_cast<Fn>(dlsym(library_, name));
    EXPECT_NE(fn, nullptr) << name;
    return fn;
  }

  // Lowercase hex, high nibble first: byte 0xAB gives "ab", so results compare directly with the
  // lowercase expected digests.
  static std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    for (uint8_t b : bytes) {
      static const char kDigits[] = "0123456789abcdef";
      out += kDigits[b >> 4];
      out += kDigits[b & 0xF];
    }
    return out;
  }

  // Hashes `text` in updates of `chunk` bytes.
  static std::string Digest(uint32_t algorithm, const std::string& text, std::size_t chunk) {
    // size is in-out: it carries the buffer size in, and HashInit may write back the size it needs
    // (see the BufferTooSmall case).
    uint8_t context[kKryHashContextSize];
    uint32_t size = sizeof context;
    EXPECT_EQ(Get<HashInitFn>("HashInit")(algorithm, context, &size, nullptr, 0), kKryOk);
    // An empty text makes no HashUpdate call at all, so the empty-input cases check that HashFinal
    // works straight after HashInit.
    for (std::size_t at = 0; at < text.size(); at += chunk) {
      const std::size_t n = std::min(chunk, text.size() - at);
      EXPECT_EQ(Get<HashUpdateFn>("HashUpdate")(context, sizeof context,
                                                reinterpret_cast<const uint8_t*>(text.data() + at),
                                                static_cast<uint32_t>(n)),
                kKryOk);
    }
    // The digest buffer is exactly the algorithm's size; HashFinal refuses a shorter one.
    std::vector<uint8_t> digest(KryDigestSize(algorithm));
    EXPECT_EQ(Get<HashFinalFn>("HashFinal")(context, sizeof context, digest.data(),
                                            static_cast<uint32_t>(digest.size())),
              kKryOk);
    return Hex(digest);
  }

  static void* library_;
  static std::unique_ptr<qvtest::TempFolder> folder_;
  static std::string root_;
};

void* Kry64Test::library_ = nullptr;
std::unique_ptr<qvtest::TempFolder> Kry64Test::folder_;
std::string Kry64Test::root_;

TEST_F(Kry64Test, DigestsMatchKnownVectors) {
  // 56 bytes: with the 0x80 byte and the 8-byte length, padding no longer fits in one 64-byte
  // block, so the SHA-1 and SHA-256 cases cross into a second block.
  const std::string twoBlocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  struct Case {
    uint32_t algorithm;
    std::string input;
    const char* hex;
  };
  const Case cases[] = {
      {kKryMd5, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {kKryMd5, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {kKrySha1, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {kKrySha1, twoBlocks, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      {kKrySha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {kKrySha256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {kKrySha256, twoBlocks, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {kKrySha256, std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {kKrySha384, "abc",
       "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed"
       "8086072ba1e7cc2358baeca134c825a7"},
      {kKrySha512, "abc",
       "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
       "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  for (const Case& c : cases) {
    // A chunk of 1000000 hashes every input in one update (the largest input is exactly 1000000
    // bytes); a chunk of 7 splits input across block boundaries.
    for (std::size_t chunk : {std::size_t{1000000}, std::size_t{7}}) {
      // The million-byte input would take about 142858 updates of 7 bytes, each with its own dlsym
      // lookup, so it is hashed only in one piece.
      if (chunk == 7 && c.input.size() > 1000) continue;
      EXPECT_EQ(Digest(c.algorithm, c.input, chunk), c.hex)
          << "algorithm " << c.algorithm << " input size " << c.input.size() << " chunk " << chunk;
    }
  }
}

TEST_F(Kry64Test, HashCallsRefuseBadArgumentsAndOrder) {
  auto init = Get<HashInitFn>("HashInit");
  auto update = Get<HashUpdateFn>("HashUpdate");
  auto final = Get<HashFinalFn>("HashFinal");
  uint8_t context[kKryHashContextSize] = {};
  uint8_t digest[64];
  uint32_t size = sizeof context;

  for (uint32_t algorithm : {0u, 6u, 0xFFFFFFFFu}) {
    size = sizeof context;
    EXPECT_EQ(init(algorithm, context, &size, nullptr, 0), kKryBadAlgorithm) << algorithm;
  }
  // Too small a context buffer is refused, and the provider writes back the size it needs, which
  // lies above 8 and within kKryHashContextSize.
  size = 8;
  EXPECT_EQ(init(kKrySha256, context, &size, nullptr, 0), kKryBufferTooSmall);
  EXPECT_GT(size, 8u);
  EXPECT_LE(size, kKryHashContextSize);
  size = sizeof context;
  const uint8_t key[4] = {1, 2, 3, 4};
  EXPECT_EQ(init(kKrySha256, context, &size, key, 4), kKryNotSupported);
  EXPECT_EQ(init(kKrySha256, nullptr, &size, nullptr, 0), kKryBadArgument);

  // An all-zero buffer was never initialised, so update and final reject it as a context.
  std::memset(context, 0, sizeof context);
  EXPECT_EQ(update(context, sizeof context, digest, 1), kKryBadContext);
  EXPECT_EQ(final(context, sizeof context, digest, 32), kKryBadContext);

  ASSERT_EQ(init(kKrySha256, context, &size, nullptr, 0), kKryOk);
  // Declaring the context as only 4 bytes long is refused even though it was initialised.
  EXPECT_EQ(update(context, 4, digest, 1), kKryBadContext);
  EXPECT_EQ(final(context, sizeof context, digest, 31), kKryBufferTooSmall);
  // A failed final releases the state; the context is finished.
  EXPECT_EQ(update(context, sizeof context, digest, 1), kKryBadState);

  // The refused update on a null buffer with length 3 also finishes the context, so the following
  // final finds no state.
  ASSERT_EQ(init(kKrySha256, context, &size, nullptr, 0), kKryOk);
  EXPECT_EQ(update(context, sizeof context, nullptr, 3), kKryBadArgument);
  EXPECT_EQ(final(context, sizeof context, digest, 32), kKryBadState);

  ASSERT_EQ(init(kKrySha1, context, &size, nullptr, 0), kKryOk);
  // A final with no digest buffer and length 0 abandons the hash and succeeds; the context is then
  // finished like any other.
  EXPECT_EQ(final(context, sizeof context, nullptr, 0), kKryOk);  // abandon
  EXPECT_EQ(final(context, sizeof context, digest, 20), kKryBadState);
}

TEST_F(Kry64Test, RandomBytesAreFreshEachCall) {
  auto random = Get<GenerateRandomFn>("GenerateRandom");
  // Two 1 MiB fills that differ and are not all zero; a zero length with a null buffer is
  // accepted, a nonzero length with a null buffer is not.
  std::vector<uint8_t> a(1 << 20);
  std::vector<uint8_t> b(1 << 20);
  ASSERT_EQ(random(a.data(), static_cast<uint32_t>(a.size())), kKryOk);
  ASSERT_EQ(random(b.data(), static_cast<uint32_t>(b.size())), kKryOk);
  EXPECT_NE(a, b);
  EXPECT_NE(a, std::vector<uint8_t>(a.size(), 0));
  EXPECT_EQ(random(nullptr, 0), kKryOk);
  EXPECT_EQ(random(nullptr, 16), kKryBadArgument);
}

// GetFipsMode reads 0 here; LogOn checks role, pointer and exact length separately, so 511 bytes
// is refused like a wrong role or a null buffer.
TEST_F(Kry64Test, ProviderStateSessionAndUnsupportedExports) {
  EXPECT_EQ(Get<GetFipsModeFn>("GetFipsMode")(), 0);
  EXPECT_EQ(Get<GetFipsStateFn>("GetFipsState")(), kKryStateReady);
  EXPECT_EQ(Get<SelfTestFn>("SelfTest")(), kKryOk);

  auto logOn = Get<LogOnFn>("LogOn");
  std::vector<uint8_t> credential(kKryCredentialSize, 0);
  EXPECT_EQ(logOn(kKryUserRole, credential.data(), kKryCredentialSize), kKryOk);
  EXPECT_EQ(logOn(1, credential.data(), kKryCredentialSize), kKryBadArgument);
  EXPECT_EQ(logOn(kKryUserRole, credential.data(), 511), kKryBadArgument);
  EXPECT_EQ(logOn(kKryUserRole, nullptr, kKryCredentialSize), kKryBadArgument);
  EXPECT_EQ(Get<LogOffFn>("LogOff")(), kKryOk);

  // Each of these exports takes no arguments and returns kKryNotSupported.
  for (const char* name :
       {"GenerateSymmetricKey", "SymmetricEncrypt", "SymmetricDecrypt", "GenerateAsymmetricKeys",
        "TransformAsymmetricKey", "AsymmetricEncrypt", "AsymmetricDecrypt", "AsymmetricSign",
        "AsymmetricCheck", "Encode", "Decode", "GetChecksumSize", "ComputeChecksum"}) {
    auto fn = Get<UnsupportedFn>(name);
    ASSERT_NE(fn, nullptr) << name;
    EXPECT_EQ(fn(), kKryNotSupported) << name;
  }
}

TEST_F(Kry64Test, LogOnChecksTheConfiguredCredential) {
  // Writes through a file registry at the same path the provider reads under QV_ROOT, so LogOn
  // sees the credential set here.
  auto store = qv::platform::NewFileRegistryStore(qv::platform::RegistryPathForRoot(root_));
  qv::platform::RegistryKey key(store.get());
  ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
  const std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
  ASSERT_EQ(key.SetValue(kKryCredentialValueName, qv::platform::REG_BINARY, secret), 0u);

  auto logOn = Get<LogOnFn>("LogOn");
  std::vector<uint8_t> credential(kKryCredentialSize, 0);
  // The credential is compared as all kKryCredentialSize bytes: the secret followed by zero
  // padding. A buffer without the secret fails, and so does one with the secret whose padding
  // changed at byte 100.
  EXPECT_EQ(logOn(kKryUserRole, credential.data(), kKryCredentialSize), kKryAuthFailed);
  std::copy(secret.begin(), secret.end(), credential.begin());
  EXPECT_EQ(logOn(kKryUserRole, credential.data(), kKryCredentialSize), kKryOk);
  credential[100] = 1;  // the padding is part of the credential
  EXPECT_EQ(logOn(kKryUserRole, credential.data(), kKryCredentialSize), kKryAuthFailed);
}

}  // namespace
