// GUIDs, error texts, system facts, debugger output and the event log.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>

#include <gtest/gtest.h>

#include "platform/debug_output.h"
#include "platform/env.h"
#include "platform/event_log.h"
#include "platform/guid.h"
#include "platform/sys_error.h"
#include "platform/system_info.h"
#include "tests/platform/temp_dir.h"

namespace qv::platform {
namespace {

// Sets an environment variable for one scope (unset when `value` is null).
class ScopedEnv {
 public:
  // Copies the previous value before changing it, because the pointer getenv returns may not stay
  // valid after setenv or unsetenv.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  // Restores the earlier value, or unsets the variable if it had none.
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // The caller's pointer is kept, not copied, so the name must outlive this object; the string
  // literals used here do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(GuidTest, NewGuidsAreVersionFourInRegistryTextForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::optional<Guid> guid = NewGuid();
    ASSERT_TRUE(guid.has_value());
    const std::string text = GuidToNarrowString(*guid);
    // 38 characters: 32 hex digits, four dashes and two braces.
    ASSERT_EQ(text.size(), 38u);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text.back(), '}');
    for (size_t dash : {9, 14, 19, 24}) EXPECT_EQ(text[dash], '-') << text;
    // Index 15 is the first digit of the third group, where the version is held.
    EXPECT_EQ(text[15], '4') << text;                                      // version
    // Index 20 starts the fourth group; 8, 9, A or B means its top two bits are 10.
    EXPECT_NE(std::string("89AB").find(text[20]), std::string::npos) << text;  // variant 10
    EXPECT_EQ(text.find_first_of("abcdef"), std::string::npos) << text;
    EXPECT_TRUE(seen.insert(text).second);
    Guid back;
    // Round trip through the UTF-16 text form.
    ASSERT_TRUE(ParseGuid(GuidToString(*guid), &back));
    EXPECT_EQ(back, *guid);
  }
}

TEST(GuidTest, TextFormOfKnownFields) {
  const Guid guid{0x01234567, 0x89AB, 0xCDEF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(GuidToString(guid), u"{01234567-89AB-CDEF-FEDC-BA9876543210}");
  Guid parsed;
  // Parsing accepts lower-case digits.
  ASSERT_TRUE(ParseGuid(std::string_view("{01234567-89ab-cdef-fedc-ba9876543210}"), &parsed));
  EXPECT_EQ(parsed, guid);
  // Rejected in turn: no braces, one digit short, one digit too many, a wrong separator, a non-hex
  // digit, a wrong closing bracket and empty text.
  for (const char* bad : {"01234567-89AB-CDEF-FEDC-BA9876543210", "{01234567-89AB-CDEF-FEDC-BA987654321}",
                          "{01234567-89AB-CDEF-FEDC-BA98765432100}", "{01234567+89AB-CDEF-FEDC-BA9876543210}",
                          "{0123456G-89AB-CDEF-FEDC-BA9876543210}", "{01234567-89AB-CDEF-FEDC-BA9876543210]", ""}) {
    EXPECT_FALSE(ParseGuid(std::string_view(bad), &parsed)) << bad;
  }
}

TEST(SysErrorTest, TextsEndWithALineBreakAndNumbersMapBothWays) {
  const std::u16string text = ErrnoText(ENOENT);
  ASSERT_GT(text.size(), 2u);
  EXPECT_EQ(text.substr(text.size() - 2), u"\r\n");
  EXPECT_EQ(SystemErrorText(kErrorFileNotFound), text);
  // A number with no known text still yields a message that contains the number.
  EXPECT_EQ(SystemErrorText(99999), u"Unknown error 99999\r\n");
  const struct {
    int errnum;
    uint32_t windowsError;
  } pairs[] = {{0, kErrorSuccess},         {ENOENT, kErrorFileNotFound}, {EACCES, kErrorAccessDenied},
               {ENOSPC, kErrorDiskFull},   {EEXIST, kErrorFileExists},   {ENOMEM, kErrorNotEnoughMemory}};
  // Each pair must map in both directions.
  for (const auto& p : pairs) {
    EXPECT_EQ(WindowsErrorFromErrno(p.errnum), p.windowsError);
    EXPECT_EQ(ErrnoFromWindowsError(p.windowsError), p.errnum);
  }
  SetLastError(kErrorAccessDenied);
  EXPECT_EQ(GetLastError(), kErrorAccessDenied);
}

TEST(SystemInfoTest, RootAndFoldersFollowTheEnvironment) {
  // An unset or empty QV_ROOT means /, trailing slashes are dropped, and the common app data
  // folder is the root with /var/lib appended.
  const struct {
    const char* root;
    const char* expectRoot;
    const char* expectAppData;
  } cases[] = {
      {nullptr, "/", "/var/lib"},
      {"", "/", "/var/lib"},
      {"/srv/qv", "/srv/qv", "/srv/qv/var/lib"},
      {"/srv/qv//", "/srv/qv", "/srv/qv/var/lib"},
  };
  for (const auto& c : cases) {
    ScopedEnv env("QV_ROOT", c.root);
    EXPECT_EQ(QvRoot(), c.expectRoot);
    EXPECT_EQ(CommonAppDataFolder(), c.expectAppData);
  }
  {
    ScopedEnv env("TMPDIR", nullptr);
    EXPECT_EQ(TempFolder(), "/tmp");
  }
  {
    // TempFolderW drops the trailing slash, while the raw environment value keeps it.
    ScopedEnv env("TMPDIR", "/var/tmp/");
    EXPECT_EQ(TempFolderW(), u"/var/tmp");
    EXPECT_EQ(GetEnvironmentVariable(u"TMPDIR"), std::optional<std::u16string>(u"/var/tmp/"));
  }
  EXPECT_FALSE(GetEnvironmentVariable("QV_SURELY_NOT_SET_ANYWHERE").has_value());
  // Holds only while the test runs from a binary named platform_system_test.
  EXPECT_TRUE(ExecutablePath().ends_with("/platform_system_test"));
  EXPECT_EQ(ExecutableFolder() + "/platform_system_test", ExecutablePath());
}

TEST(SystemInfoTest, ComputerNameIsResolvedOnce) {
  const std::u16string real = ComputerNameDnsFullyQualified();
  EXPECT_FALSE(real.empty());
  EXPECT_EQ(SystemComputerName().DnsFullyQualified(), real);
  // The platform takes its keys from its user; these name no real layout.
  const MachineKeys keys{u"Software\\Test\\DosDevices", u"Software\\Test\\Accounts", u"Software\\Test\\Directory"};
  EXPECT_EQ(Env::Machine(keys).computerName().DnsFullyQualified(), real);
}

// What reaches standard error for a given QV_DEBUG_OUTPUT.
std::string StandardErrorOf(const char* setting, std::u16string_view message) {
  qvtest::TempFolder dir;
  const std::string path = dir / "stderr";
  // Keeps a duplicate of the real standard error so that it can be put back after the call.
  const int saved = ::dup(STDERR_FILENO);
  // After dup2, descriptor 2 holds the file open, so the descriptor from open can be closed
  // straight away.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  {
    // The setting is undone before standard error is restored.
    ScopedEnv env("QV_DEBUG_OUTPUT", setting);
    OutputDebugString(SystemDebugOutput(), message);
  }
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  return qvtest::ReadText(path);
}

TEST(DebugOutputTest, GoesToStandardErrorOnlyWhenEnabled) {
  // The UTF-16 message comes out as UTF-8 with its CRLF kept; an unset value or 0 writes nothing.
  EXPECT_EQ(StandardErrorOf("1", u"caf\u00e9\r\n"), "caf\xC3\xA9\r\n");
  EXPECT_EQ(StandardErrorOf(nullptr, u"dropped"), "");
  EXPECT_EQ(StandardErrorOf("0", u"dropped"), "");
}

TEST(EventLogTest, SyslogSources) {
  EventLog& log = SyslogEventLog();
  // An empty source name gives kNoEventSource.
  EXPECT_EQ(RegisterEventSource(log, u""), kNoEventSource);
  const EventSourceHandle source = RegisterEventSource(log, u"QvAgent");
  ASSERT_NE(source, kNoEventSource);
  // A message with format directives is data, never a format.
  EXPECT_TRUE(ReportErrorEvent(log, source, 0, 1, u"qv platform test %s %n"));
  EXPECT_TRUE(DeregisterEventSource(log, source));
  // Once deregistered, the handle can neither report nor be deregistered again.
  EXPECT_FALSE(ReportErrorEvent(log, source, 0, 1, u"after deregistering"));
  EXPECT_FALSE(DeregisterEventSource(log, source));
}

}  // namespace
}  // namespace qv::platform
