// Strict parsing of SID strings, the platform form, the account look-up and
// the exception that carries every failure.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "platform/account_lookup.h"
#include "tests/support/fake_accounts.h"
#include "winacct/sid.h"

namespace winacct {
namespace {

// Low byte of each code unit only; every message and SID here is ASCII.
std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

// Runs `f`, expecting it to raise an ex; answers the message of its first
// frame (and disposes of the exception).
template <typename F>
std::string RaisedMessage(F f, ex::errcode* code = nullptr, uint32_t* win32 = nullptr) {
  try {
    f();
  } catch (ex* e) {
    // Delete runs when the handler returns, after the code, Win32 value and message have been
    // read.
    std::unique_ptr<ex, void (*)(ex*)> owned(e, [](ex* p) { p->Delete(); });
    if (code) *code = e->GetErrCode();
    if (win32) *win32 = e->GetErrWin32();
    return Narrow(e->GetMessage());
  }
  // Callers compare against this text to tell success from failure.
  return "(nothing raised)";
}

// Authority, then each sub-authority, joined by '-'; S-1-5-18 gives 5-18, the form of the cases'
// value column.
std::string Describe(const sid& s) {
  std::string out = std::to_string(s.GetAuthority());
  for (uint32_t i = 0; i < s.GetSubAuthorityCount(); ++i) out.append("-").append(std::to_string(s.GetSubAuthority(i)));
  return out;
}

constexpr const char* kPrefix = "sid::ConvertFromStringSid(): invalid SID ";

TEST(SidTest, ParsesTheStringFormStrictly) {
  // Numbers follow C prefix rules: 0x or 0X is hex and a leading 0 is octal, so 022 is 18, 01 is
  // 1, and 09 fails at the 9. The authority must lie in 1 to 2^48 − 1 and each sub-authority in 0
  // to 2^32 − 1. Fifteen sub-authorities are accepted and a sixteenth is rejected.
  struct Case {
    std::u16string text;
    std::string value;  // authority-sub-sub..., or the reason in parentheses
  } cases[] = {
      {u"S-1-5-18", "5-18"},
      {u"s-1-5-18", "5-18"},
      {u"S-1-0x5-0x12", "5-18"},
      {u"S-1-05-022", "5-18"},
      {u"S-1-0X5-0XfF", "5-255"},
      {u"S-01-5", "5"},                                   // revision in octal
      {u"S-1-5", "5"},
      {u"S-1-5-0-0x", "5-0-0"},                           // a bare prefix reads 0
      {u"S-1-281474976710655-4294967295", "281474976710655-4294967295"},
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15", "5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15"},
      {u"S-1-5-", "(cannot parse RID, or trailing garbage in string)"},
      {u"S-1-0-0", "(SIA out of range)"},
      {u"S-1-281474976710656-1", "(SIA out of range)"},
      {u"S-1-99999999999999999999999-1", "(SIA out of range)"},  // beyond 64 bits
      {u"S-2-5-18", "(revision != SID_REVISION)"},
      {u"S-18446744073709551617-5", "(revision != SID_REVISION)"},
      {u"S1-5", "(cannot parse revision)"},
      {u"S", "(cannot parse revision)"},
      {u"S-1", "(cannot parse SIA)"},
      {u"S-1-x", "(cannot parse SIA)"},
      {u"X-1-5", "(first char not 'S')"},
      {u"", "(first char not 'S')"},
      {u" S-1-5", "(first char not 'S')"},
      {u"S-1-5-4294967296", "(RID out of range)"},
      {u"S-1-5-18x", "(cannot parse RID, or trailing garbage in string)"},
      {u"S-1-5-18 ", "(cannot parse RID, or trailing garbage in string)"},
      {u"S-1-5-09", "(cannot parse RID, or trailing garbage in string)"},
      {u"S-1-5--1", "(cannot parse RID, or trailing garbage in string)"},
      {u"S-1-5-1-2-3-4-5-6-7-8-9-10-11-12-13-14-15-16", "(cannot parse RID, or trailing garbage in string)"},
  };
  for (const auto& c : cases) {
    sid s;
    ex::errcode code = ex::errNone;
    const std::string message = RaisedMessage([&] { s.ConvertFromStringSid(c.text.c_str()); }, &code);
    // A value starting with '(' is an expected failure reason, checked as kPrefix followed by that
    // reason.
    if (c.value.front() == '(') {
      EXPECT_EQ(message, kPrefix + c.value) << Narrow(c.text);
      EXPECT_EQ(code, ex::errInvalidSid) << Narrow(c.text);
      // A failed parse leaves a fresh sid invalid.
      EXPECT_FALSE(s.IsValid());
    } else {
      EXPECT_EQ(message, "(nothing raised)") << Narrow(c.text);
      EXPECT_TRUE(s.IsValid());
      EXPECT_EQ(Describe(s), c.value) << Narrow(c.text);
    }
  }
  sid s;
  // A null string is reported as (NULL) rather than as a bad first character.
  EXPECT_EQ(RaisedMessage([&] { s.ConvertFromStringSid(nullptr); }), std::string(kPrefix) + "(NULL)");
}

TEST(SidTest, FailedParseKeepsValueAndPlatformForm) {
  sid s;
  s.ConvertFromStringSid(u"S-1-5-32-544");
  const qv::platform::PSID before = s.MakePSID();
  // The rejected string leaves both the earlier value and the cached platform form as they were.
  RaisedMessage([&] { s.ConvertFromStringSid(u"S-1-5-32-544x"); });
  EXPECT_EQ(Describe(s), "5-32-544");
  EXPECT_EQ(s.MakePSID(), before);
  // A later successful parse gives a platform form for the new value.
  s.ConvertFromStringSid(u"S-1-5-18");
  EXPECT_EQ(qv::platform::SidToString(s.MakePSID()), u"S-1-5-18");
}

TEST(SidTest, PlatformFormHoldsTheValue) {
  // SidToString writes a capital S and decimal numbers, except for the largest authority, which
  // comes out in hex as the third case shows.
  struct Case {
    std::u16string text;
    std::u16string canonical;
  } cases[] = {
      {u"S-1-5", u"S-1-5"},
      {u"s-1-0x5-0x12", u"S-1-5-18"},
      {u"S-1-0xFFFFFFFFFFFF-4294967295", u"S-1-0xFFFFFFFFFFFF-4294967295"},
      {u"S-1-22-1-0", u"S-1-22-1-0"},
  };
  for (const auto& c : cases) {
    sid s;
    s.ConvertFromStringSid(c.text.c_str());
    const qv::platform::PSID form = s.MakePSID();
    EXPECT_TRUE(qv::platform::IsValidSid(form));
    EXPECT_EQ(qv::platform::SidToString(form), c.canonical);
    EXPECT_EQ(s.MakePSID(), form);  // built once
    sid copy = s;
    EXPECT_EQ(qv::platform::SidToString(copy.MakePSID()), c.canonical);
    // A copy builds its own platform form instead of sharing the original's.
    EXPECT_NE(copy.MakePSID(), form);
  }
  sid invalid;
  // A default-constructed sid has no value, so MakePSID raises.
  EXPECT_EQ(RaisedMessage([&] { invalid.MakePSID(); }), "sid::MakePSID(): invalid SID");
}

class SidLookupTest : public ::testing::Test {
 protected:
  qvtest::FakeAccounts resolver_;
};

TEST_F(SidLookupTest, FindsShortAndLongNames) {
  const std::u16string longName(300, u'n');
  const std::u16string longDomain(256, u'd');
  resolver_.accounts[u"S-1-5-21-1-2-3-1001"] = {u"alice", u"CORP", qv::platform::SidTypeUser};
  resolver_.accounts[u"S-1-5-21-1-2-3-1002"] = {longName, u"CORP", qv::platform::SidTypeUser};
  resolver_.accounts[u"S-1-5-21-1-2-3-1003"] = {u"bob", longDomain, qv::platform::SidTypeGroup};
  // A 255-character name still fits the first call, while a 300-character name or a 256-character
  // domain needs the second one.
  resolver_.accounts[u"S-1-5-21-1-2-3-1004"] = {std::u16string(255, u'x'), u"", qv::platform::SidTypeAlias};
  struct Case {
    std::u16string sid;
    std::u16string name;
    std::u16string domain;
    qv::platform::SidNameUse use;
    int calls;  // 2 when the first buffers were too small
  } cases[] = {
      {u"S-1-5-21-1-2-3-1001", u"alice", u"CORP", qv::platform::SidTypeUser, 1},
      {u"S-1-5-21-1-2-3-1002", longName, u"CORP", qv::platform::SidTypeUser, 2},
      {u"S-1-5-21-1-2-3-1003", u"bob", longDomain, qv::platform::SidTypeGroup, 2},
      {u"S-1-5-21-1-2-3-1004", std::u16string(255, u'x'), u"", qv::platform::SidTypeAlias, 1},
  };
  for (const auto& c : cases) {
    // Reset per case so calls counts only this lookup.
    resolver_.calls = 0;
    sid s;
    s.ConvertFromStringSid(c.sid.c_str());
    std::u16string name, domain;
    qv::platform::SidNameUse use = qv::platform::SidTypeUnknown;
    s.LookupSid(resolver_, nullptr, name, domain, use);
    EXPECT_EQ(name, c.name) << Narrow(c.sid);
    EXPECT_EQ(domain, c.domain) << Narrow(c.sid);
    EXPECT_EQ(use, c.use) << Narrow(c.sid);
    EXPECT_EQ(resolver_.calls, c.calls) << Narrow(c.sid);
  }
}

TEST_F(SidLookupTest, FailuresRaiseAndLeaveOutputsAlone) {
  std::u16string name = u"keep", domain = u"keep";
  qv::platform::SidNameUse use = qv::platform::SidTypeLabel;

  sid unknown;
  // S-1-5-21-9 is not among the resolver's accounts, so the lookup fails with kErrorNoneMapped
  // carried as the Win32 code.
  unknown.ConvertFromStringSid(u"S-1-5-21-9");
  ex::errcode code = ex::errNone;
  uint32_t win32 = 0;
  EXPECT_EQ(RaisedMessage([&] { unknown.LookupSid(resolver_, nullptr, name, domain, use); }, &code, &win32),
            "sid::LookupSid(): LookupAccountSid() failed, see GetErrWin32()");
  EXPECT_EQ(code, ex::errInvalidSid);
  EXPECT_EQ(win32, qv::platform::kErrorNoneMapped);

  // Once the account exists, a named system still fails, now with kRpcServerUnavailable.
  resolver_.accounts[u"S-1-5-21-9"] = {u"x", u"y", qv::platform::SidTypeUser};
  EXPECT_EQ(RaisedMessage([&] { unknown.LookupSid(resolver_, u"otherhost", name, domain, use); }, &code, &win32),
            "sid::LookupSid(): LookupAccountSid() failed, see GetErrWin32()");
  EXPECT_EQ(win32, qv::platform::kRpcServerUnavailable);

  sid invalid;
  // A default sid fails before any lookup. MakePSID raises first, then LookupSid adds a second
  // frame carrying its source file and a line.
  try {
    invalid.LookupSid(resolver_, nullptr, name, domain, use);
    ADD_FAILURE() << "nothing raised";
  } catch (ex* e) {
    ASSERT_EQ(e->GetFrames().size(), 2u);
    EXPECT_EQ(Narrow(e->GetFrames()[0].message), "sid::MakePSID(): invalid SID");
    EXPECT_EQ(Narrow(e->GetFrames()[1].message), "sid::lookupSid(): cannot generate NT-formatted SID");
    EXPECT_NE(e->GetFrames()[1].file.find(u"sid.cpp"), std::u16string::npos);
    EXPECT_GT(e->GetFrames()[1].line, 0u);
    e->Delete();
  }
  // The outputs keep their values after every failure above.
  EXPECT_EQ(name, u"keep");
  EXPECT_EQ(domain, u"keep");
  EXPECT_EQ(use, qv::platform::SidTypeLabel);
}

TEST(ExTest, StoresOnlyKnownCodes) {
  // Values outside the known codes, such as 1000 and -1, are stored as errMaxError, while the
  // Win32 value is kept as given.
  struct Case {
    int32_t given;
    ex::errcode stored;
  } cases[] = {
      {ex::errNone, ex::errNone},
      {ex::errNoMemory, ex::errNoMemory},
      {ex::errNetApi32, ex::errNetApi32},
      {ex::errMaxError, ex::errMaxError},
      {1000, ex::errMaxError},
      {-1, ex::errMaxError},
  };
  for (const auto& c : cases) {
    ex* e = new ex(WINACCT_HERE, static_cast<ex::errcode>(c.given), u"m", 5, 0);
    EXPECT_EQ(e->GetErrCode(), c.stored) << c.given;
    EXPECT_EQ(e->GetErrWin32(), 5u);
    // The name is taken from kErrNames at the stored code, so the table has an entry at
    // errMaxError too.
    EXPECT_EQ(std::u16string(e->GetErrName()), ex::kErrNames[c.stored]);
    e->Delete();
  }
  EXPECT_EQ(std::u16string(ex::kErrNames[ex::errInvalidSid]), u"errInvalidSid");
}

}  // namespace
}  // namespace winacct
