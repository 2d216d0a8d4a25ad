/*
 * Parses SID strings into a six-byte authority, most significant byte first, plus an array of
 * sub-authorities, and builds the platform SID from that value on demand. ConvertFromStringSid
 * reads each "-" number with ReadNumber and checks it, then stores only after the whole string
 * passes, so a failure keeps the old value. MakePSID caches its buffer until ReleasePlatformForm,
 * which runs before every change of value. LookupSid gets the structure through MakePSID and asks
 * the resolver, retrying once with the sizes it reports.
 */
#include "winacct/sid.h"

#include <algorithm>
#include <new>
#include <vector>

namespace winacct {

namespace {

using qv::platform::kErrorInsufficientBuffer;
using qv::platform::kErrorSuccess;

// The digit classification shared by every parse: value of `c` in `base`,
// or -1.
int DigitValue(char16_t c, int base) {
  int value = -1;
  if (c >= u'0' && c <= u'9') value = c - u'0';
  else if (c >= u'a' && c <= u'f') value = c - u'a' + 10;
  else if (c >= u'A' && c <= u'F') value = c - u'A' + 10;
  // Digits at or above the base are rejected: '8' in base 8 or 'a' in base 10 gives -1.
  return value < base ? value : -1;
}

struct Number {
  bool present = false;    // a digit or a base prefix was consumed
  bool overflow = false;   // the value does not fit 64 bits
  uint64_t value = 0;
};

// Reads "-" and a number at `p`, advancing `p` past what it consumed. With
// no "-" at `p` nothing is consumed and no number is present.
Number ReadNumber(const char16_t*& p) {
  Number n;
  if (*p != u'-') return n;
  ++p;
  int base = 10;
  // A leading '0' is a number by itself, so "-0" and "-0x" read as 0 with present set. "-08" reads
  // 0 in octal and stops at '8', which the caller then finds where a "-" or the end should be.
  if (*p == u'0') {
    ++p;
    base = 8;
    n.present = true;
    if (*p == u'x' || *p == u'X') {
      ++p;
      base = 16;
    }
  }
  for (int d; (d = DigitValue(*p, base)) >= 0; ++p) {
    n.present = true;
    const uint64_t b = static_cast<uint64_t>(base);
    // Checked before the multiply: value*base+d fits only when value <= (UINT64_MAX-d)/base. After
    // an overflow the loop still reads every digit, so p ends past the whole number.
    if (n.value > (UINT64_MAX - static_cast<uint64_t>(d)) / b) n.overflow = true;
    n.value = n.value * b + static_cast<uint64_t>(d);
  }
  return n;
}

[[noreturn]] void RaiseInvalid(const char16_t* file, uint32_t line, const char16_t* message,
                              uint32_t win32Error = 0) {
  throw new ex(file, line, ex::errInvalidSid, message, win32Error, 0);
}

}  // namespace

sid::sid() = default;

sid::sid(const sid& other)
    : valid_(other.valid_), subAuthorityCount_(other.subAuthorityCount_) {
  std::copy(std::begin(other.authority_), std::end(other.authority_), authority_);
  std::copy(std::begin(other.subAuthorities_), std::end(other.subAuthorities_), subAuthorities_);
}

sid& sid::operator=(const sid& other) {
  if (this == &other) return *this;
  // The cached structure describes the old value, so it is dropped before the fields change.
  ReleasePlatformForm();
  valid_ = other.valid_;
  subAuthorityCount_ = other.subAuthorityCount_;
  std::copy(std::begin(other.authority_), std::end(other.authority_), authority_);
  std::copy(std::begin(other.subAuthorities_), std::end(other.subAuthorities_), subAuthorities_);
  return *this;
}

sid::~sid() { ReleasePlatformForm(); }

void sid::ReleasePlatformForm() {
  platformForm_.reset();
  platformFormBuilt_ = false;
}

uint64_t sid::GetAuthority() const {
  uint64_t value = 0;
  // Bytes 00 00 00 00 00 05 give 5.
  for (uint8_t byte : authority_) value = (value << 8) | byte;
  return value;
}

void sid::ConvertFromStringSid(const char16_t* text) {
  if (text == nullptr) {
    RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (NULL)");
  }
  const char16_t* p = text;
  if (*p != u'S' && *p != u's') {
    RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (first char not 'S')");
  }
  ++p;

  const Number revision = ReadNumber(p);
  if (!revision.present) {
    RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (cannot parse revision)");
  }
  if (revision.overflow || revision.value != qv::platform::kSidRevision) {
    RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (revision != SID_REVISION)");
  }

  const Number authority = ReadNumber(p);
  if (!authority.present) {
    RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (cannot parse SIA)");
  }
  // The authority must fit the six bytes it is stored in, so 0xFFFFFFFFFFFF is the largest value.
  if (authority.overflow || authority.value == 0 || authority.value > 0xFFFFFFFFFFFFull) {
    RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (SIA out of range)");
  }

  uint32_t subs[kMaxSubAuthorities] = {};
  uint32_t count = 0;
  // At most 15 sub-authorities are read. A sixteenth "-" stops the loop and is then caught below
  // as trailing text.
  while (count < kMaxSubAuthorities && *p == u'-') {
    const Number rid = ReadNumber(p);
    if (!rid.present) {
      RaiseInvalid(WINACCT_HERE,
                   u"sid::ConvertFromStringSid(): invalid SID (cannot parse RID, or trailing garbage in string)");
    }
    if (rid.overflow || rid.value > 0xFFFFFFFFu) {
      RaiseInvalid(WINACCT_HERE, u"sid::ConvertFromStringSid(): invalid SID (RID out of range)");
    }
    subs[count++] = static_cast<uint32_t>(rid.value);
  }
  if (*p != u'\0') {
    RaiseInvalid(WINACCT_HERE,
                 u"sid::ConvertFromStringSid(): invalid SID (cannot parse RID, or trailing garbage in string)");
  }

  // The fields change only here, after every check has passed.
  ReleasePlatformForm();
  for (int i = 5; i >= 0; --i) {
    // 0x123456789ABC gives authority_[0] = 0x12 through authority_[5] = 0xBC.
    authority_[i] = static_cast<uint8_t>(authority.value >> (8 * (5 - i)));
  }
  subAuthorityCount_ = count;
  std::copy(std::begin(subs), std::end(subs), subAuthorities_);
  valid_ = true;
}

qv::platform::PSID sid::MakePSID() {
  if (!valid_) RaiseInvalid(WINACCT_HERE, u"sid::MakePSID(): invalid SID");
  if (platformFormBuilt_) return platformForm_.get();

  const auto count = static_cast<uint8_t>(subAuthorityCount_);
  const uint32_t bytes = qv::platform::GetSidLengthRequired(count);
  // Rounds the byte length up to whole 32-bit words and zero-fills them. With nothrow, a failed
  // allocation becomes errNoMemory rather than std::bad_alloc.
  std::unique_ptr<uint32_t[]> buffer(new (std::nothrow) uint32_t[(bytes + 3) / 4]());
  if (!buffer) {
    throw new ex(WINACCT_HERE, ex::errNoMemory, u"sid::MakePSID(): no memory for SID buffer", 0, 0);
  }
  qv::platform::SidIdentifierAuthority authority;
  std::copy(std::begin(authority_), std::end(authority_), authority.Value);
  if (!qv::platform::InitializeSid(buffer.get(), &authority, count)) {
    RaiseInvalid(WINACCT_HERE, u"sid::MakePSID(): invalid SID");  // buffer released on unwind
  }
  for (uint32_t i = 0; i < subAuthorityCount_; ++i) {
    *qv::platform::GetSidSubAuthority(buffer.get(), i) = subAuthorities_[i];
  }
  // Ownership moves to the object only once the structure is complete, so a throw above leaves no
  // half-built cache.
  platformForm_ = std::move(buffer);
  platformFormBuilt_ = true;
  return platformForm_.get();
}

void sid::LookupSid(qv::platform::AccountResolver& resolver, const char16_t* systemName, std::u16string& accountName,
                    std::u16string& domainName, qv::platform::SidNameUse& use) {
  qv::platform::PSID psid = nullptr;
  try {
    // An ex from MakePSID gets a frame naming this call and is rethrown as the same pointer, so
    // the catcher still owns exactly one object.
    psid = MakePSID();
  } catch (ex* e) {
    e->AddFrame(WINACCT_HERE, u"sid::lookupSid(): cannot generate NT-formatted SID");
    throw;
  }
  if (psid == nullptr) {
    throw new ex(WINACCT_HERE, ex::errNoMemory, u"sid::LookupSid(): no memory for SID buffer", 0, 0);
  }

  constexpr uint32_t kFirstBufferChars = 256;
  uint32_t nameChars = kFirstBufferChars;
  uint32_t domainChars = kFirstBufferChars;
  std::vector<char16_t> name(nameChars);
  std::vector<char16_t> domain(domainChars);
  qv::platform::SidNameUse found = qv::platform::SidTypeUnknown;
  uint32_t rc = qv::platform::LookupAccountSidW(resolver, systemName, psid, name.data(), &nameChars,
                                                domain.data(), &domainChars, &found);
  // Only a short-buffer result leads to the single retry; any other code goes straight to the
  // check below.
  if (rc == kErrorInsufficientBuffer) {
    // The call reported the sizes it needs, terminators included.
    name.assign(nameChars, u'\0');
    domain.assign(domainChars, u'\0');
    rc = qv::platform::LookupAccountSidW(resolver, systemName, psid, name.data(), &nameChars, domain.data(),
                                         &domainChars, &found);
  }
  if (rc != kErrorSuccess) {
    RaiseInvalid(WINACCT_HERE, u"sid::LookupSid(): LookupAccountSid() failed, see GetErrWin32()", rc);
  }
  // min keeps the assigned length within the buffer, whatever count the call wrote back.
  accountName.assign(name.data(), std::min<size_t>(nameChars, name.size()));
  domainName.assign(domain.data(), std::min<size_t>(domainChars, domain.size()));
  use = found;
}

}  // namespace winacct
