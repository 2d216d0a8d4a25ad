#pragma once
// A Windows security identifier (SID). Parses the string form strictly with
// its own rules (no platform conversion), builds the platform's SID
// structure on demand and looks the account up. Every failure raises a heap
// `winacct::ex*` that the catcher disposes of with Delete().
//
// String form: "S" or "s", then "-" revision (must be 1), "-" identifier
// authority (1 to 0xFFFFFFFFFFFF), then up to 15 "-" sub-authorities (32-bit),
// and nothing after. Each number is decimal, octal after a leading "0", or
// hexadecimal after "0x"/"0X"; a bare prefix ("-0", "-0x") reads as 0.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/account_lookup.h"
#include "winacct/ex.h"

namespace winacct {

class sid {
 public:
  static constexpr uint32_t kMaxSubAuthorities = 15;

  // Invalid, authority 0, no sub-authorities, no platform form.
  sid();
  // Copies the value; the copy builds its own platform form on demand.
  sid(const sid& other);
  sid& operator=(const sid& other);
  virtual ~sid();

  // Takes the value of a SID string (null allowed). On failure raises
  // errInvalidSid and keeps the previous value and platform form.
  void ConvertFromStringSid(const char16_t* text);

  // The platform's SID structure for this value, built on first use; owned by
  // this object and valid until the value changes or the object is
  // destroyed. Raises errInvalidSid when invalid, errNoMemory when the buffer
  // cannot be had.
  qv::platform::PSID MakePSID();

  // Looks the account up with `resolver` on `systemName` (null: this
  // machine). Assigns the
  // out values only on success; raises errInvalidSid with the platform error
  // in GetErrWin32() when the look-up fails. Names longer than 255
  // characters take a second call with buffers of the reported sizes.
  void LookupSid(qv::platform::AccountResolver& resolver, const char16_t* systemName, std::u16string& accountName,
                 std::u16string& domainName, qv::platform::SidNameUse& use);

  bool IsValid() const { return valid_; }
  // The identifier authority as a 48-bit value.
  uint64_t GetAuthority() const;
  uint32_t GetSubAuthorityCount() const { return subAuthorityCount_; }
  // REQUIRES: index < GetSubAuthorityCount().
  uint32_t GetSubAuthority(uint32_t index) const { return subAuthorities_[index]; }

 private:
  void ReleasePlatformForm();

  bool valid_ = false;
  uint8_t authority_[6] = {};
  uint32_t subAuthorityCount_ = 0;
  uint32_t subAuthorities_[kMaxSubAuthorities] = {};
  // Allocated as 32-bit words so the sub-authorities are aligned.
  std::unique_ptr<uint32_t[]> platformForm_;
  bool platformFormBuilt_ = false;
};

}  // namespace winacct
