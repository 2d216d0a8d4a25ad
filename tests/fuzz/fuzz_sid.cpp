// Fuzz target for the SID string parser. Input: UTF-16LE text (an odd last
// byte is dropped). A parse either raises errInvalidSid or yields a value
// whose platform form prints a string that parses back to the same value.
#include <cstdint>
#include <string>

#include "platform/account_lookup.h"
#include "winacct/sid.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

bool SameValue(const winacct::sid& a, const winacct::sid& b) {
  if (a.GetAuthority() != b.GetAuthority() || a.GetSubAuthorityCount() != b.GetSubAuthorityCount()) return false;
  for (uint32_t i = 0; i < a.GetSubAuthorityCount(); ++i) {
    if (a.GetSubAuthority(i) != b.GetSubAuthority(i)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::u16string text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<char16_t>(data[i] | (data[i + 1] << 8)));

  winacct::sid parsed;
  parsed.ConvertFromStringSid(u"S-1-5-32-544");
  const qv::platform::PSID before = parsed.MakePSID();
  const winacct::sid original = parsed;
  try {
    parsed.ConvertFromStringSid(text.c_str());
  } catch (winacct::ex* e) {
    Check(e->GetErrCode() == winacct::ex::errInvalidSid && !e->GetMessage().empty());
    e->Delete();
    // A failed parse keeps the old value and its platform form.
    Check(SameValue(parsed, original) && parsed.MakePSID() == before);
    return 0;
  }
  Check(parsed.IsValid());
  Check(parsed.GetAuthority() >= 1 && parsed.GetAuthority() <= 0xFFFFFFFFFFFFull);
  Check(parsed.GetSubAuthorityCount() <= winacct::sid::kMaxSubAuthorities);

  const qv::platform::PSID form = parsed.MakePSID();
  Check(qv::platform::IsValidSid(form));
  const std::u16string canonical = qv::platform::SidToString(form);
  winacct::sid again;
  again.ConvertFromStringSid(canonical.c_str());  // must not raise
  Check(SameValue(parsed, again));
  return 0;
}
