// The qvreg tool, run as a program against a temporary root.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "interfaces/agent_keys.h"
#include "platform/registry.h"
#include "tests/platform/temp_dir.h"

namespace {

// Tests write with this spelling and read back with other spellings, so every lookup also checks
// that key paths and value names ignore case.
constexpr char kKey[] = "Software\\Quarvelon\\QvAgent";

// The tool's exit status, or -1 when it did not exit normally (for example when a signal killed
// it), with everything it wrote to standard output and standard error.
struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

// Wraps an argument in single quotes for the shell that std::system runs, so spaces, backslashes
// and double quotes pass unchanged. An embedded single quote ends the quoting, adds an escaped
// quote and reopens it, so it's becomes 'it'\''s'.
std::string Quote(const std::string& arg) {
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

class QvregTest : public ::testing::Test {
 protected:
  // Runs qvreg with `args`, adding --root unless `withRoot` is false.
  ToolRun Qvreg(const std::vector<std::string>& args, bool withRoot = true, const std::string& envPrefix = "") {
    // Appended piece by piece: GCC 12 -Wrestrict misfires on chains of
    // operator+ over temporaries in optimised builds.
    std::string command = envPrefix;
    command.append(Quote(std::string(QV_BIN_DIR) + "/qvreg"));
    if (withRoot) command.append(" --root ").append(Quote(root_.path()));
    for (const std::string& arg : args) command.append(" ").append(Quote(arg));
    // Both streams go to files inside the temporary root, replaced on each run, and are read back
    // once the command ends.
    command.append(" >").append(Quote(root_ / "out")).append(" 2>").append(Quote(root_ / "err"));
    const int raw = std::system(command.c_str());
    return ToolRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, qvtest::ReadText(root_ / "out"),
                   qvtest::ReadText(root_ / "err")};
  }

  qvtest::TempFolder root_;
};

TEST_F(QvregTest, SetThenGetEveryType) {
  // Each case gives the type options (none means the default type), the text passed to set and
  // what get prints. DWORD text may be hex, so 0xFFFFFFFF prints as 4294967295, and binary text
  // 01,ab,FF prints as the lowercase run 01abff.
  const struct {
    std::vector<std::string> typeArgs;
    std::string data;
    std::string printed;
  } cases[] = {
      {{}, "/opt/quarvelon", "/opt/quarvelon"},
      {{"--type", "REG_SZ"}, "caf\xC3\xA9 \"x\"", "caf\xC3\xA9 \"x\""},
      {{"--type", "REG_EXPAND_SZ"}, "%ProgramData%\\Q", "%ProgramData%\\Q"},
      {{"--type", "REG_DWORD"}, "200", "200"},
      {{"--type", "REG_DWORD"}, "0xFFFFFFFF", "4294967295"},
      {{"--type", "REG_BINARY"}, "01,ab,FF", "01abff"},
      {{"--type", "REG_BINARY"}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    std::vector<std::string> args = {"set", kKey, "Value", c.data};
    args.insert(args.end(), c.typeArgs.begin(), c.typeArgs.end());
    ASSERT_EQ(Qvreg(args).status, 0);
    // The key and value name differ in case from the set.
    const ToolRun get = Qvreg({"get", "SOFTWARE\\quarvelon\\qvagent", "VALUE"});
    EXPECT_EQ(get.status, 0) << get.err;
    EXPECT_EQ(get.out, c.printed + "\n");
  }

  // The tool and the library agree on the file.
  auto store = qv::platform::NewFileRegistryStore(qv::platform::RegistryPathForRoot(root_.path()));
  qv::platform::RegistryKey key(store.get());
  ASSERT_EQ(key.Open(qv::kAgentKey, qv::platform::RegAccess::kRead), 0u);
  std::vector<uint8_t> data;
  ASSERT_EQ(key.QueryValue(u"Value", nullptr, &data), 0u);
  // Every case reused the name Value, so only the last write survives: the empty REG_BINARY, which
  // reads back as no bytes.
  EXPECT_TRUE(data.empty());
}

TEST_F(QvregTest, ListDeleteAndMissingValues) {
  ASSERT_EQ(Qvreg({"set", kKey, "Path", "/opt/qv"}).status, 0);
  ASSERT_EQ(Qvreg({"set", kKey, "Level", "7", "--type", "REG_DWORD"}).status, 0);
  ToolRun list = Qvreg({"list", kKey});
  EXPECT_EQ(list.status, 0);
  // One tab-separated line per value, giving name, type and data, in the order the values were
  // first written.
  EXPECT_EQ(list.out, "Path\tREG_SZ\t/opt/qv\nLevel\tREG_DWORD\t7\n");

  EXPECT_EQ(Qvreg({"delete", kKey, "path"}).status, 0);
  const ToolRun missing = Qvreg({"get", kKey, "Path"});
  // A missing value exits 1 with its message on standard error; deleting it again and naming a
  // missing key give the same status.
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("not found"), std::string::npos);
  EXPECT_EQ(Qvreg({"delete", kKey, "Path"}).status, 1);
  EXPECT_EQ(Qvreg({"get", "Software\\Nowhere", "Path"}).status, 1);
  EXPECT_EQ(Qvreg({"list", "Software\\Nowhere"}).status, 1);

  // Without --root the tool takes QV_ROOT.
  const ToolRun viaEnv = Qvreg({"get", kKey, "Level"}, false, "QV_ROOT=" + Quote(root_.path()) + " ");
  EXPECT_EQ(viaEnv.status, 0);
  EXPECT_EQ(viaEnv.out, "7\n");
}

TEST_F(QvregTest, UsageErrorsExitTwoAndHelpWorks) {
  // Each entry must exit 2: no command, an unknown command, a missing value name, an unsupported
  // type, DWORD text that is not a plain number or is out of range (4294967296 is one past the
  // largest, -1 is below zero), binary text that is not whole hex bytes, and a key path with a
  // leading backslash.
  const std::vector<std::string> usageErrors[] = {
      {},
      {"frobnicate"},
      {"get", kKey},
      {"set", kKey, "N", "1", "--type", "REG_QWORD"},
      {"set", kKey, "N", "12x", "--type", "REG_DWORD"},
      {"set", kKey, "N", "4294967296", "--type", "REG_DWORD"},
      {"set", kKey, "N", "-1", "--type", "REG_DWORD"},
      {"set", kKey, "N", "0g", "--type", "REG_BINARY"},
      {"set", kKey, "N", "abc", "--type", "REG_BINARY"},
      {"set", "\\Software", "N", "x"},
  };
  for (const auto& args : usageErrors) {
    const ToolRun run = Qvreg(args);
    EXPECT_EQ(run.status, 2) << (args.empty() ? "" : args.back()) << ": " << run.err;
  }
  // Help at the top level and for each command exits 0 and prints usage on standard output.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"get", "--help"}, {"set", "--help"}, {"delete", "--help"}, {"list", "--help"}}) {
    const ToolRun run = Qvreg(args);
    EXPECT_EQ(run.status, 0) << args.front();
    EXPECT_NE(run.out.find("Usage"), std::string::npos) << run.out;
  }
}

TEST_F(QvregTest, DamagedStoreExitsOneWithTheFault) {
  std::filesystem::create_directories(root_ / "etc/quarvelon");
  // The string on the second line never closes, so parsing the store file fails there.
  qvtest::WriteText(root_ / "etc/quarvelon/registry", "[Software]\n\"A\" = REG_SZ \"open\n");
  // The set exits 1, the store-fault status, not the usage status 2, just as the reads do.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"get", "Software", "A"}, {"set", "Software", "B", "x"}, {"list", "Software"}}) {
    const ToolRun run = Qvreg(args);
    EXPECT_EQ(run.status, 1) << args.front();
    EXPECT_NE(run.err.find("line 2: unterminated"), std::string::npos) << run.err;
  }
}

}  // namespace
