#pragma once
// An account resolver over a table the test fills: SID string -> account.
// Unknown SIDs answer kErrorNoneMapped; `fallback`, when set, answers every
// SID that is not in the table. Counts the look-ups of each SID. Not thread
// safe: one test thread fills and reads it.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/account_lookup.h"

namespace qvtest {

class FakeAccounts final : public qv::platform::AccountResolver {
 public:
  uint32_t Resolve(std::u16string_view sid, qv::platform::AccountInfo& account) override {
    ++calls;
    ++lookups[std::u16string(sid)];
    if (auto found = accounts.find(std::u16string(sid)); found != accounts.end()) {
      account = found->second;
      return qv::platform::kErrorSuccess;
    }
    if (fallback) {
      account = *fallback;
      return qv::platform::kErrorSuccess;
    }
    return qv::platform::kErrorNoneMapped;
  }

  std::map<std::u16string, qv::platform::AccountInfo> accounts;
  std::optional<qv::platform::AccountInfo> fallback;
  std::map<std::u16string, int> lookups;
  int calls = 0;
};

}  // namespace qvtest
