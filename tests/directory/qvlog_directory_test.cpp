// qvlog transform with the directory settings in the registry store: the
// processed log carries "aduser" for the accounts the directory knows.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "interfaces/agent_keys.h"
#include "platform/directory_names_ldap.h"
#include "platform/registry.h"
#include "platform/utf.h"
#include "tests/directory/slapd_server.h"

namespace {

using qv::platform::RegValueChange;
using qv::platform::Utf8ToUtf16;
using qvtest::SlapdServer;

// Builds the binary SID the server stores: a byte 1, a byte with the count of sub-values, six
// bytes ending in 5, then each sub-value as four little-endian bytes. For example, SidBytes({21,
// 7, 8, 9, 1001}) pairs with the log text S-1-5-21-7-8-9-1001.
std::string SidBytes(std::vector<uint32_t> subs) {
  std::string out{1, static_cast<char>(subs.size()), 0, 0, 0, 0, 0, 5};
  for (uint32_t s : subs) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>(s >> shift));
  }
  return out;
}

TEST(QvlogDirectoryTest, TransformWritesTheDirectoryNameOfKnownAccounts) {
  SlapdServer server;
  // These accounts carry only the binary objectSid, and the registry values below set no
  // SidAttribute.
  ASSERT_TRUE(server.Start({{"alice", SidBytes({21, 7, 8, 9, 1001}), "", ""},
                            {"bob", SidBytes({21, 7, 8, 9, 1002}), "", ""}}))
      << server.error();
  qvtest::TempFolder& dir = server.folder();
  const std::string root = dir / "root";
  const std::string passwordFile = dir / "reader.pw";
  qvtest::WriteFile(passwordFile, std::string(SlapdServer::kReaderPassword) + "\n");
  ASSERT_EQ(chmod(passwordFile.c_str(), 0600), 0);
  {
    // The store lives only inside this block, so it is gone before qvlog opens the same root
    // through QV_ROOT.
    auto store = qv::platform::NewFileRegistryStore(qv::platform::RegistryPathForRoot(root));
    qv::platform::RegistryKey key(store.get());
    ASSERT_EQ(key.Create(qv::kDirectoryKey), 0u);
    const std::vector<RegValueChange> values = {
        RegValueChange::String(u"Uri", Utf8ToUtf16(server.Uri())),
        RegValueChange::String(u"BaseDn", Utf8ToUtf16(SlapdServer::kSuffix)),
        RegValueChange::String(u"BindDn", Utf8ToUtf16(SlapdServer::kReaderDn)),
        RegValueChange::String(u"PasswordFile", Utf8ToUtf16(passwordFile)),
    };
    ASSERT_EQ(key.SetValues(values), 0u);
  }
  // The raw log is UTF-16LE with a byte-order mark. Records 1, 3 and 4 name known accounts, while
  // record 2 names 1003, which the directory lacks.
  qvtest::WriteFile(dir / "x.rl", qv::platform::Utf16ToLeBytes(
                                      u"\uFEFF1:code|2:utc|6:user\r\n"
                                      u"1|t1|S-1-5-21-7-8-9-1001\r\n"
                                      u"2|t2|S-1-5-21-7-8-9-1003\r\n"
                                      u"3|t3|S-1-5-21-7-8-9-1002\r\n"
                                      u"4|t4|S-1-5-21-7-8-9-1001\r\n"));

  // Runs qvlog with its root in the environment and both output streams sent to one file. It
  // returns the exit code, or -1 when the process did not exit normally, together with the
  // captured output.
  auto run = [&](const std::string& args) {
    const std::string command = "QV_ROOT='" + root + "' " QV_BIN_DIR "/qvlog " + args + " >'" +
                                (dir / "stdout") + "' 2>&1";
    const int status = std::system(command.c_str());
    return std::make_pair(WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                          qvtest::ReadFile(dir / "stdout").value_or(""));
  };
  const auto transform = run("transform '" + (dir / "x.rl") + "' '" + (dir / "x.pfl") + "'");
  ASSERT_EQ(transform.first, 0) << transform.second;
  const auto view = run("view '" + (dir / "x.pfl") + "'");
  ASSERT_EQ(view.first, 0) << view.second;

  // Each record's line, in order: code, then its aduser when there is one.
  std::vector<std::string> found;
  // The view output is cut at each code=" so that each piece holds one record, up to the next
  // code=" or the end.
  for (size_t at = view.second.find("code=\""); at != std::string::npos;
       at = view.second.find("code=\"", at + 1)) {
    const size_t next = view.second.find("code=\"", at + 1);
    const std::string record = view.second.substr(at, next == std::string::npos ? std::string::npos : next - at);
    const size_t field = record.find(" aduser=\"");
    // 9 is the length of ` aduser="` including its leading space, so dn points at the first
    // character of the value.
    const size_t dn = field == std::string::npos ? field : field + 9;
    // Position 6 is the character after code=", so only one-digit codes are read. A record without
    // aduser gives, for example, "2 -".
    found.push_back(record.substr(6, 1) + " " +
                    (dn == std::string::npos ? "-" : record.substr(dn, record.find('"', dn) - dn)));
  }
  const std::vector<std::string> expected = {
      "1 " + SlapdServer::AccountDn("alice"), "2 -", "3 " + SlapdServer::AccountDn("bob"),
      "4 " + SlapdServer::AccountDn("alice")};
  EXPECT_EQ(found, expected) << view.second;
}

}  // namespace
