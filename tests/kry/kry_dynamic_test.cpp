/*
 * Tests the dynamic binding to the crypto provider: a KryBinding is built from search paths, a
 * fake clock and an in-memory registry store, binds lazily on its first operation, and maps
 * provider codes to KryResult values. Tests either use the real provider found through the default
 * search, or bind explicitly to the fake provider, whose controls are reached through FakeProvider
 * on the same loaded instance. Captured stdout checks the binding's failure messages: nothing on
 * success, one line per failed load, binding or login. Binding retries are paced by the fake
 * clock, which the tests move by hand.
 */
#include "logs/kry_dynamic.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "interfaces/agent_keys.h"
#include "interfaces/kry.h"
#include "platform/clock.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/memory_registry_store.h"

namespace {

using Quarvelon::Logs::CKryDynamic;
using Quarvelon::Logs::KryBinding;
namespace KryResult = Quarvelon::Logs::KryResult;

const std::string kFakeProvider = QV_BIN_DIR "/libqv_fake_kry.so";

std::string Hex(const std::vector<uint8_t>& bytes) {
  // Lowercase, not reversed; the UTF-16 result of ToHex is converted so it compares with the plain
  // expected strings.
  return qv::platform::Utf16ToUtf8(CKryDynamic::ToHex(bytes.data(), static_cast<int32_t>(bytes.size()), false, true));
}

std::vector<uint8_t> Hash(KryBinding& kry, uint32_t algorithm, const std::string& text, int32_t* result = nullptr) {
  // Digest size per algorithm number 1 to 5 (16 to 64 bytes); index 0 has size 0.
  static const uint32_t kSizes[] = {0, 16, 20, 32, 48, 64};
  // Prefilled with 0x55 so a test can tell what the binding wrote; a failing call leaves all
  // zeros, as the ProviderCodes and MissingProvider tests expect.
  std::vector<uint8_t> digest(kSizes[algorithm], 0x55);
  const int32_t rc = kry.ComputeHash(algorithm, text.data(), static_cast<uint32_t>(text.size()),
                                              digest.data(), static_cast<uint32_t>(digest.size()));
  if (result != nullptr) *result = rc;
  return digest;
}

// The fake provider's controls, reached through the same loaded instance.
struct FakeProvider {
  FakeProvider() {
    // Opening the path the binding also loads gives the same loaded instance, so configure changes
    // what the binding's calls return; dlclose in the destructor only drops this reference.
    handle = dlopen(kFakeProvider.c_str(), RTLD_NOW | RTLD_LOCAL);
    configure = reinterpret_cast<void (*)(int32_t, int32_t, int32_t, int32_t)>(dlsym(handle, "FakeKryConfigure"));
    logOnCalls = reinterpret_cast<int32_t (*)()>(dlsym(handle, "FakeKryLogOnCalls"));
    lastLogOn = reinterpret_cast<void (*)(uint32_t*, uint32_t*, uint8_t*)>(dlsym(handle, "FakeKryLastLogOn"));
  }
  ~FakeProvider() { dlclose(handle); }
  void* handle;
  void (*configure)(int32_t mode, int32_t state, int32_t logOn, int32_t hash);
  int32_t (*logOnCalls)();
  void (*lastLogOn)(uint32_t* role, uint32_t* length, uint8_t* credential);
};

class KryDynamicTest : public ::testing::Test {
 protected:
  // A binding that tries `paths` (the process's search by default).
  void Rebind(std::vector<std::string> paths) { kry_ = std::make_unique<KryBinding>(std::move(paths), clock_, store_); }

  qv::platform::MemoryRegistryStore store_;
  qv::platform::FakeClock clock_;
  // Declared after store_ and clock_ so that both are constructed before the binding that takes
  // them.
  std::unique_ptr<KryBinding> kry_ = std::make_unique<KryBinding>(KryBinding::DefaultSearchPaths(), clock_, store_);
};

TEST_F(KryDynamicTest, BindsTheProviderBesideTheExecutableAndHashes) {
  struct Case {
    uint32_t algorithm;
    const char* hex;
  };
  const Case cases[] = {
      {1, "900150983cd24fb0d6963f7d28e17f72"},
      {2, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {4, "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
      {5, "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
          "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
  };
  // A successful lazy bind and hash print nothing; IsBound afterwards shows the first ComputeHash
  // bound the provider on its own.
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    int32_t rc = -1;
    EXPECT_EQ(Hex(Hash(*kry_, c.algorithm, "abc", &rc)), c.hex) << c.algorithm;
    EXPECT_EQ(rc, KryResult::kSuccess);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(kry_->IsBound());
  int32_t rc = -1;
  // An empty input hashes without error; rc is still checked by no assertion here, only the
  // digest.
  EXPECT_EQ(Hex(Hash(*kry_, 3, "", &rc)), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  std::array<uint8_t, 16> a{};
  std::array<uint8_t, 16> b{};
  EXPECT_EQ(kry_->GenerateRandomBytes(a.data(), a.size()), KryResult::kSuccess);
  EXPECT_EQ(kry_->GenerateRandomBytes(b.data(), b.size()), KryResult::kSuccess);
  EXPECT_NE(a, b);
}

TEST_F(KryDynamicTest, RefusesBadArguments) {
  uint8_t digest[64];
  const uint8_t data[1] = {0};
  struct Case {
    const char* name;
    uint32_t algorithm;
    const void* data;
    uint32_t length;
    uint8_t* digest;
    uint32_t digestLength;
    int32_t expected;
  };
  // The digest length must equal the algorithm's size exactly: 31 is short for algorithm 3 (32),
  // 20 is long for algorithm 1 (16). A null data pointer is allowed only with length 0.
  const Case cases[] = {
      {"algorithm 0", 0, data, 1, digest, 32, KryResult::kAlgorithmOutOfRange},
      {"algorithm 6", 6, data, 1, digest, 64, KryResult::kAlgorithmOutOfRange},
      {"short digest", 3, data, 1, digest, 31, KryResult::kBadArgument},
      {"long digest", 1, data, 1, digest, 20, KryResult::kBadArgument},
      {"null digest", 3, data, 1, nullptr, 32, KryResult::kBadArgument},
      {"null data", 3, nullptr, 1, digest, 32, KryResult::kBadArgument},
      {"null empty data", 3, nullptr, 0, digest, 32, KryResult::kSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kry_->ComputeHash(c.algorithm, c.data, c.length, c.digest, c.digestLength), c.expected)
        << c.name;
  }
  EXPECT_EQ(kry_->GenerateRandomBytes(nullptr, 4), KryResult::kBadArgument);
}

TEST_F(KryDynamicTest, ToHexWritesTwoDigitsPerByte) {
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  struct Case {
    const uint8_t* bytes;
    int32_t count;
    bool reverse;
    bool lower;
    std::u16string expected;
  };
  // Reverse flips the byte order, not the digits in a byte: 01 AB FF becomes FFAB01. A zero or
  // negative count, or a null buffer, gives an empty string.
  const Case cases[] = {
      {bytes, 3, false, false, u"01ABFF"}, {bytes, 3, false, true, u"01abff"},
      {bytes, 3, true, false, u"FFAB01"},  {bytes, 1, false, false, u"01"},
      {bytes, 0, false, false, u""},       {bytes, -1, false, false, u""},
      {nullptr, 3, false, false, u""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CKryDynamic::ToHex(c.bytes, c.count, c.reverse, c.lower), c.expected);
  }
}

TEST_F(KryDynamicTest, ProviderCodesMapToResults) {
  // Pairs of provider code and expected result: 0 and 3 to 6 pass through unchanged, 7, 8 and 12
  // all become 9, 9 becomes 7, 10 becomes 8, 14 becomes 10, and every other code listed, including
  // -1, becomes 2.
  const std::pair<int32_t, int32_t> cases[] = {
      {0, 0}, {3, 3}, {4, 4}, {5, 5}, {6, 6}, {7, 9}, {8, 9}, {12, 9},
      {9, 7}, {10, 8}, {14, 10}, {1, 2}, {2, 2}, {11, 2}, {13, 2}, {-1, 2},
  };
  for (const auto& [provider, expected] : cases) {
    EXPECT_EQ(CKryDynamic::MapProviderResult(provider), expected) << provider;
  }
  // Through an operation: a failing provider leaves a zero digest.
  FakeProvider fake;
  // Mode 0 and state 3 bind without a log-on; hash result 7 then fails both HashInit and
  // GenerateRandom in the fake, and the binding reports kProviderFault for each.
  fake.configure(0, 3, 0, 7);
  ASSERT_TRUE(kry_->Bind(kFakeProvider));
  int32_t rc = 0;
  EXPECT_EQ(Hash(*kry_, 3, "abc", &rc), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(rc, KryResult::kProviderFault);
  uint8_t random[4];
  EXPECT_EQ(kry_->GenerateRandomBytes(random, 4), KryResult::kProviderFault);
}

TEST_F(KryDynamicTest, MissingProviderIsRetriedOncePerInterval) {
  const std::string missing = "/nonexistent/libKRY64.so";
  qvtest::TempFolder folder;
  // Each bind attempt tries the paths in order, so the missing path fails first and this one,
  // empty until copy_file below, fails second.
  const std::string later = folder / "libKRY64.so";  // the provider is installed later
  Rebind({missing, later});
  testing::internal::CaptureStdout();
  int32_t rc = 0;
  EXPECT_EQ(Hash(*kry_, 3, "abc", &rc), std::vector<uint8_t>(32, 0));
  EXPECT_EQ(rc, KryResult::kNotBound);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCKryDynamic::Bind failed loading " + missing +
                                                        ", err = 126.\nCKryDynamic::Bind failed loading " + later +
                                                        ", err = 126.");

  testing::internal::CaptureStdout();
  // One millisecond short of the interval, EnsureBound makes no new attempt and prints nothing.
  clock_.AdvanceMs(CKryDynamic::kRetryIntervalMs - 1);
  EXPECT_EQ(kry_->EnsureBound(), KryResult::kNotBound);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // no attempt yet

  std::filesystem::copy_file(QV_BIN_DIR "/libKRY64.so", later);
  // Once the interval has passed, the attempt tries the paths in order again: the missing one logs
  // its failure once more, then the copied provider binds.
  clock_.AdvanceMs(1);
  testing::internal::CaptureStdout();
  EXPECT_EQ(kry_->EnsureBound(), KryResult::kSuccess);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nCKryDynamic::Bind failed loading " + missing + ", err = 126.");
}

TEST_F(KryDynamicTest, LibraryWithoutTheExportsIsNotBound) {
  // A library that loads but lacks the provider's exports gives a "failed binding" message rather
  // than "failed loading", and leaves the binding unbound.
  const std::string wrong = QV_BIN_DIR "/librlogger.so";
  testing::internal::CaptureStdout();
  EXPECT_FALSE(kry_->Bind(wrong));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCKryDynamic::Bind failed binding " + wrong + ".");
  EXPECT_FALSE(kry_->IsBound());
}

TEST_F(KryDynamicTest, FipsModeLogsOnWithTheConfiguredCredential) {
  FakeProvider fake;
  qv::platform::RegistryKey key(&store_);
  ASSERT_EQ(key.Create(qv::kAgentKey), 0u);
  const std::vector<uint8_t> secret = {0xDE, 0xAD, 0xBE, 0xEF};
  ASSERT_EQ(key.SetValue(kry::kKryCredentialValueName, qv::platform::REG_BINARY, secret), 0u);

  struct Case {
    int32_t mode;
    int32_t state;
    int32_t logOnResult;
    bool bound;
    int32_t logOnCalls;
  };
  // Only FIPS mode with a state other than 3 makes the binding log on; a refused log-on leaves it
  // unbound and prints the login failure. FakeKryConfigure resets the call count on each pass.
  const Case cases[] = {
      {0, 4, 10, true, 0},  // not FIPS mode: no session needed
      {1, 3, 10, true, 0},  // FIPS mode, already ready
      {1, 4, 0, true, 1},   // FIPS mode, log on
      {1, 4, 10, false, 1}, // FIPS mode, credential refused
  };
  for (const Case& c : cases) {
    // Unbind first so each Bind runs its log-on check against the newly configured fake.
    kry_->Unbind();
    fake.configure(c.mode, c.state, c.logOnResult, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(kry_->Bind(kFakeProvider), c.bound);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, c.bound ? "" : "\nCKryDynamic::Bind failed login (" + kFakeProvider + ").");
    EXPECT_EQ(fake.logOnCalls(), c.logOnCalls);
  }
  uint32_t role = 0;
  uint32_t length = 0;
  std::array<uint8_t, 512> credential{};
  // The recorded log-on comes from the last case: role 2 and the secret zero-padded to 512 bytes.
  fake.lastLogOn(&role, &length, credential.data());
  EXPECT_EQ(role, 2u);
  EXPECT_EQ(length, 512u);
  std::array<uint8_t, 512> expected{};
  std::copy(secret.begin(), secret.end(), expected.begin());
  EXPECT_EQ(credential, expected);
}

TEST_F(KryDynamicTest, ThreadsShareOneBinding) {
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  // Eight threads each make 200 hash and random calls on one binding, whose first calls may race
  // to bind; each thread writes only its own slot of failures, so the counts need no lock.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int32_t rc = -1;
        if (Hex(Hash(*kry_, 3, "abc", &rc)) != abc || rc != KryResult::kSuccess) ++failures[t];
        uint8_t random[16];
        if (kry_->GenerateRandomBytes(random, sizeof random) != KryResult::kSuccess) ++failures[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures, std::vector<int>(8, 0));
}

}  // namespace
