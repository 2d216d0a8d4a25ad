#pragma once
// The crypto-user credential that the binding presents to LogOn and that the
// provider checks it against. It is a setting, never built into the code: the
// raw data of the agent key's value "KryLogOnCredential" (any type), cut or
// zero-padded to kKryCredentialSize bytes; all zero bytes when the value or
// the key is absent. Both sides read it the same way, so an unset value on
// both sides matches.
#include <string.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "agent/kry/kry64.h"
#include "platform/registry.h"

namespace kry {

inline constexpr char16_t kKryCredentialValueName[] = u"KryLogOnCredential";

inline std::array<uint8_t, kKryCredentialSize> ReadKryCredential(qv::platform::RegistryStore& registry) {
  std::array<uint8_t, kKryCredentialSize> credential{};
  qv::platform::RegistryKey key(registry);
  if (key.Open(qv::platform::kAgentKey, qv::platform::RegAccess::kRead) != 0) return credential;
  std::vector<uint8_t> data;
  if (key.QueryValue(kKryCredentialValueName, nullptr, &data) == 0) {
    std::copy_n(data.begin(), std::min(data.size(), credential.size()), credential.begin());
  }
  if (!data.empty()) explicit_bzero(data.data(), data.size());
  return credential;
}

}  // namespace kry
