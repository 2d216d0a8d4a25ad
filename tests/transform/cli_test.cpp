// qvlog transform and qvlog view, run as the user runs them.
#include <sys/wait.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <fstream>

#include <cstdlib>
#include <string>

#include "tests/frame/temp_folder.h"
#include "tests/transform/transform_helpers.h"

namespace {

using qvtest::Exists;
using qvtest::ReadFile;
using qvtest::WriteFile;

// The header line gives field numbers with names. The first record's path ends in ".tmp", so the
// policy drops it; the second carries a non-ASCII letter and an ampersand to check escaping in the
// output.
const std::string kRaw = qvtest::RawLog(
    u"1:code|2:utc|11:path|17:message\r\n7|t1|c:\\a.tmp|dropped\r\n8|t2|c:\\b.txt|caf\u00E9 & co\r\n");
// Rows with fewer fields than the header, and one with no separator at all, used for the error
// cases.
const std::string kInvalid = qvtest::RawLog(u"1|2\r\n7|t\r\nno second field\r\n");
// Drops records whose path ends in ".tmp"; the rule document sits escaped in
// an attribute, as the management server sends it.
const std::string kPolicy =
    R"(<logmgr errorextension="bad"><processandfilter><filters><filter type="regex" regex=")"
    R"(&lt;RegExFilter&gt;&lt;RegExRule keep=&quot;0&quot;&gt;&lt;RegExObject field=&quot;11&quot; )"
    R"(expression=&quot;.*\.tmp&quot;/&gt;&lt;/RegExRule&gt;&lt;/RegExFilter&gt;"/></filters>)"
    R"(</processandfilter></logmgr>)";

class QvlogTransformTest : public testing::Test {
 protected:
  // Exit status and everything qvlog wrote to stdout in one run.
  struct Result {
    int status;
    std::string out;
  };

  // Runs qvlog with `args` on an empty registry (QV_ROOT in the test folder).
  Result Run(const std::string& args) {
    // QV_ROOT points qvlog at the test folder. Stdout goes to a file that is read back, and stderr
    // is discarded.
    const std::string command = "QV_ROOT='" + dir.path() + "' " QV_BIN_DIR "/qvlog " + args + " >'" +
                                (dir / "stdout") + "' 2>/dev/null";
    const int raw = std::system(command.c_str());
    // Gives -1 when qvlog did not exit normally, for example when a signal ended it; a missing
    // stdout file reads as empty.
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir / "stdout").value_or("")};
  }
  // Single-quotes a path inside the test folder for the shell.
  std::string Quote(const std::string& name) { return "'" + (dir / name) + "'"; }

  // Each test gets its own folder, and the folder is removed when the test ends.
  qvtest::TempFolder dir;
};

TEST_F(QvlogTransformTest, TransformsWithThePolicyFiltersAndViewsTheResult) {
  WriteFile(dir / "x.rl", kRaw);
  WriteFile(dir / "policy.xml", kPolicy);
  const Result transform = Run("transform " + Quote("x.rl") + " " + Quote("x.pfl") + " --policy " +
                               Quote("policy.xml") + " --endpoint-id 'EP&1'");
  EXPECT_EQ(transform.status, 0);
  EXPECT_EQ(transform.out, "result 1\n");
  // A successful transform removes its input file.
  EXPECT_FALSE(Exists(dir / "x.rl"));

  const Result view = Run("view " + Quote("x.pfl"));
  EXPECT_EQ(view.status, 0);
  // The view starts with CRLF and then the logs element, with "EP&1" escaped as "EP&amp;1".
  EXPECT_EQ(view.out.rfind("\r\n<logs version=\"1\" endpointid=\"EP&amp;1\" endpoint=\"", 0), 0u) << view.out;
  EXPECT_NE(view.out.find("code=\"8\" utc=\"t2\""), std::string::npos);
  EXPECT_NE(view.out.find("id=\"17\" hash=\""), std::string::npos);
  // The é appears as its UTF-8 bytes C3 A9, and '&' is escaped.
  EXPECT_NE(view.out.find("value=\"caf\xC3\xA9 &amp; co\" />\r\n  </log>\r\n</logs>"), std::string::npos);
  // The ".tmp" record was filtered out by the policy.
  EXPECT_EQ(view.out.find("dropped"), std::string::npos);

  // The same document compressed reads the same.
  const std::string processed = *ReadFile(dir / "x.pfl");
  // Writes a gzip copy of the processed document; view must show it exactly as it shows the plain
  // one.
  gzFile gz = gzopen((dir / "x.cl").c_str(), "wb");
  ASSERT_NE(gz, nullptr);
  ASSERT_EQ(gzwrite(gz, processed.data(), static_cast<unsigned>(processed.size())), static_cast<int>(processed.size()));
  ASSERT_EQ(gzclose(gz), Z_OK);
  EXPECT_EQ(Run("view " + Quote("x.cl")).out, view.out);

  // A cut-off compressed log is reported, never shown as a whole one.
  const std::string packed = *ReadFile(dir / "x.cl");
  {
    std::ofstream cut(dir / "cut.cl", std::ios::binary);
    // Keeps only the first half of the compressed bytes, so the stream ends early; view must fail
    // with status 1.
    cut.write(packed.data(), static_cast<std::streamsize>(packed.size() / 2));
  }
  EXPECT_EQ(Run("view " + Quote("cut.cl")).status, 1);
}

TEST_F(QvlogTransformTest, ResultsAndErrorExtensions) {
  struct Case {
    const char* name;
    const char* input;  // null: no input file
    std::string options;
    int status;
    std::string out;
    const char* errorCopy;  // file name, or null
  };
  // Each case rewrites both policy files. The input is written only when the case gives one, and
  // the x.rl removed at the end of the previous case keeps "missing input" truly without a file.
  const Case cases[] = {
      {"the policy's error extension", kInvalid.c_str(), "--policy " + Quote("policy.xml"), 1, "result 7\n", "x.rl.bad"},
      {"--error-extension overrides it", kInvalid.c_str(),
       "--policy " + Quote("policy.xml") + " --error-extension err", 1, "result 7\n", "x.rl.err"},
      {"no policy, no error copy", kInvalid.c_str(), "", 1, "result 7\n", nullptr},
      {"missing input", nullptr, "", 1, "result 4\n", nullptr},
      {"unreadable policy", kInvalid.c_str(), "--policy " + Quote("missing.xml"), 2, "", nullptr},
      {"policy that is not a log manager policy", kInvalid.c_str(), "--policy " + Quote("other.xml"), 2, "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(dir / "policy.xml", kPolicy);
    WriteFile(dir / "other.xml", "<other/>");
    if (c.input != nullptr) WriteFile(dir / "x.rl", c.input);
    const Result result = Run("transform " + Quote("x.rl") + " " + Quote("x.pfl") + " " + c.options);
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    // No output file is left behind in any of these cases.
    EXPECT_FALSE(Exists(dir / "x.pfl"));
    for (const char* copy : {"x.rl.bad", "x.rl.err"}) {
      // Exactly the expected error copy must exist. Each copy is removed afterwards, so one case
      // cannot leak into the next.
      EXPECT_EQ(Exists(dir / copy), c.errorCopy != nullptr && std::string(copy) == c.errorCopy) << copy;
      std::remove((dir / copy).c_str());
    }
    std::remove((dir / "x.rl").c_str());
  }
  // View of a file that does not exist exits with 2, where transform of a missing input gave 1.
  EXPECT_EQ(Run("view " + Quote("missing.pfl")).status, 2);
}

}  // namespace
