// qvlog parse and qvlog gen, run as the user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// Reads the whole file as bytes with no newline translation, so outputs and UTF-16 inputs compare
// byte for byte.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// Encodes each code unit low byte first and adds no byte-order mark; cases that want one put
// U+FEFF in the text.
std::string Utf16Le(std::u16string_view text) {
  std::string bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<char>(c & 0xFF));
    bytes.push_back(static_cast<char>(c >> 8));
  }
  return bytes;
}

class QvlogTest : public ::testing::Test {
 protected:

  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // Runs qvlog through the shell with stdout and stderr redirected into files in the temp folder,
  // which each run overwrites; a run ended by a signal reports status -1.
  Result Run(const std::string& args) {
    const std::string cmd = std::string(QV_BIN_DIR) + "/qvlog " + args + " >" + (dir_ / "out").string() + " 2>" +
                            (dir_ / "err").string();
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir_ / "out"), ReadFile(dir_ / "err")};
  }

  std::string Write(const std::string& name, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement, before the path is
    // returned.
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return (dir_ / name).string();
  }

  // folder_ is declared before dir_, so it already exists when dir_ is initialized from it;
  // swapping the two would read a folder that is not yet built.
  const qvtest::TempFolder folder_;
  const fs::path dir_ = folder_.fspath();
};

TEST_F(QvlogTest, ParsePrintsOneJsonObjectPerValidLine) {
  struct Case {
    const char* name;
    std::u16string text;
    const char* flags;
    int status;
    std::string out;
    const char* errHas;  // expected in stderr, "" for nothing
  } cases[] = {
      {"ids ascend numerically", u"\uFEFF10|2|1\r\nx|t|c\r\n", "", 0, "{\"1\":\"c\",\"2\":\"t\",\"10\":\"x\"}\n", ""},
      {"escapes undone, JSON escaped", u"1|2\n~|\"\\~\r~\n\t|\u00e9\U0001F600", "", 0,
       "{\"1\":\"|\\\"\\\\\\r\\n\\t\",\"2\":\"\xC3\xA9\xF0\x9F\x98\x80\"}\n", ""},
      {"lone surrogates print as U+FFFD", u"1|2\na\xD800|\xDC00\xD800", "", 0,
       "{\"1\":\"a\xEF\xBF\xBD\",\"2\":\"\xEF\xBF\xBD\xEF\xBF\xBD\"}\n", ""},
      {"stops at the first invalid line", u"1|2\na|b\nbad\nc|d", "", 1, "{\"1\":\"a\",\"2\":\"b\"}\n",
       "invalid line at character 8: bad"},
      {"skips invalid lines when asked", u"1|2\na|b\nbad\nc|d", "--skip-invalid", 0,
       "{\"1\":\"a\",\"2\":\"b\"}\n{\"1\":\"c\",\"2\":\"d\"}\n", "invalid line at character 8: bad"},
      {"invalid declaration", u"1|5\na|b", "--skip-invalid", 1, "", "invalid declaration at character 0"},
      {"empty file", u"", "", 1, "", "no text"},
  };
  // Each case rewrites in.raw, so the cases share one path and never see each other's input.
  for (const auto& c : cases) {
    const std::string path = Write("in.raw", Utf16Le(c.text));
    const Result r = Run(std::string("parse ") + c.flags + " " + path);
    // Exit status 1 marks a failed parse; in the invalid-line cases "bad" starts at character 8,
    // after the four characters of "1|2\n" and the four of "a|b\n".
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    // An empty errHas requires stderr to be empty, not just free of a particular message.
    if (*c.errHas) {
      EXPECT_NE(r.err.find(c.errHas), std::string::npos) << c.name << ": " << r.err;
    } else {
      EXPECT_EQ(r.err, "") << c.name;
    }
  }
}

TEST_F(QvlogTest, ParseReportsUsageAndIoErrorsWithTwo) {
  // Status 2, as distinct from the 1 of a failed parse, covers a missing file, a directory, no
  // path and an unknown flag.
  EXPECT_EQ(Run("parse " + (dir_ / "missing.raw").string()).status, 2);
  EXPECT_EQ(Run("parse " + dir_.string()).status, 2);
  EXPECT_EQ(Run("parse").status, 2);
  EXPECT_EQ(Run("parse --no-such-flag x").status, 2);
}

TEST_F(QvlogTest, GenIsDeterministicAndParses) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  ASSERT_EQ(Run("gen " + (dir_ / "a").string() + " --files 2 --lines 300 --seed 42").status, 0);
  ASSERT_EQ(Run("gen " + (dir_ / "b").string() + " --files 1 --lines 300 --seed 42").status, 0);
  // The same seed gives the same first file whether one or two files were asked for, while the
  // second file differs from the first.
  const std::string first = ReadFile(dir_ / "a" / "sample-42-0001.raw");
  EXPECT_EQ(first, ReadFile(dir_ / "b" / "sample-42-0001.raw"));
  EXPECT_NE(first, ReadFile(dir_ / "a" / "sample-42-0002.raw"));
  EXPECT_EQ(first.compare(0, 2, "\xFF\xFE"), 0);

  const Result parsed = Run("parse " + (dir_ / "a" / "sample-42-0001.raw").string());
  EXPECT_EQ(parsed.status, 0) << parsed.err;
  // The parser prints one JSON line per generated record, so 300 records give 300 newlines.
  EXPECT_EQ(std::count(parsed.out.begin(), parsed.out.end(), '\n'), 300);

  // A second run never replaces a ".raw" that is still there, and leaves no
  // partial file behind.
  const Result again = Run("gen " + (dir_ / "b").string() + " --lines 1 --seed 42");
  EXPECT_EQ(again.status, 2);
  EXPECT_EQ(ReadFile(dir_ / "b" / "sample-42-0001.raw"), first);
  EXPECT_FALSE(fs::exists(dir_ / "b" / "sample-42-0001.raw.partial"));
  EXPECT_EQ(Run("gen " + (dir_ / "nowhere").string()).status, 2);
}

}  // namespace
