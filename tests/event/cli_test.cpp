// qvlog event decode / encode, run as the user runs them.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

// A missing or unreadable file yields an empty string, which the callers check with ASSERT_FALSE
// or compare directly.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

class QvlogEventTest : public ::testing::Test {
 protected:
  struct Result {
    int status;
    std::string out;
    std::string err;
  };

  // Runs "qvlog <args>" with `input` on standard input.
  Result Run(const std::string& args, const std::string& input) {
    std::ofstream(dir_ / "in", std::ios::binary) << input;
    const std::string cmd = std::string(QV_BIN_DIR) + "/qvlog " + args + " <" + (dir_ / "in").string() + " >" +
                            (dir_ / "out").string() + " 2>" + (dir_ / "err").string();
    // std::system returns a wait status; a process that did not exit normally, for example one
    // killed by a signal, is reported as -1 so that it never matches the 0, 1 or 2 that the tests
    // expect.
    const int raw = std::system(cmd.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(dir_ / "out"), ReadFile(dir_ / "err")};
  }

  const qvtest::TempFolder folder_;
  // Members initialise in declaration order, so dir_ can read folder_ only because folder_ is
  // declared first.
  const fs::path dir_ = folder_.fspath();
};

const std::string kFixture = std::string(QV_TEST_DATA_DIR) + "/event/data/full_record.archive";

TEST_F(QvlogEventTest, DecodesTheArchiveAndEncodesItBackByteForByte) {
  const std::string archive = ReadFile(kFixture);
  ASSERT_FALSE(archive.empty());
  const Result decoded = Run("event decode", archive);
  // Printing err on failure shows qvlog's own message in the test report.
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  const nlohmann::json record = nlohmann::json::parse(decoded.out);
  EXPECT_EQ(record["category"], "EPS.Service");
  EXPECT_EQ(record["name"], "ApplyLogMgrPolicy");
  EXPECT_EQ(record["code"], 0);
  EXPECT_EQ(record["extraCode"], -7);
  EXPECT_EQ(record["extraText1"], "");
  EXPECT_EQ(record["extraText2"], "caf\xC3\xA9 \xF0\x9F\x98\x80");
  // extraValue comes out unsigned, so the largest 32-bit value stays 4294967295 rather than -1.
  EXPECT_EQ(record["extraValue"], 4294967295u);
  EXPECT_EQ(record["attachments"][0]["directory"], "/var/log/qv/");
  EXPECT_EQ(record["attachments"][1]["kind"], 2);
  // Decode ends its JSON with a newline, which encode must accept as input.
  EXPECT_EQ(decoded.out.back(), '\n');

  const Result encoded = Run("event encode", decoded.out);
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  // The encoded output must equal the original archive byte for byte, which proves that the decode
  // and encode pair loses no field, escape or spacing.
  EXPECT_EQ(encoded.out, archive);
}

TEST_F(QvlogEventTest, EncodeTakesDefaultsForMissingKeys) {
  // Only category, name and payload are given; decoding the result shows the defaults: code and
  // extraCode 2, empty strings, extraValue 0 and no attachments.
  const Result encoded = Run("event encode", R"({"category":"A","name":"B","payload":"AQID"})");
  ASSERT_EQ(encoded.status, 0) << encoded.err;
  const Result decoded = Run("event decode", encoded.out);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(nlohmann::json::parse(decoded.out),
            nlohmann::json::parse(R"({"category":"A","name":"B","code":2,"sender":"","extraCode":2,
              "extraText1":"","extraText2":"","payload":"AQID","extraValue":0,"dataText":"","attachments":[]})"));
}

TEST_F(QvlogEventTest, RefusesInputThatDoesNotDecode) {
  const std::string archive = ReadFile(kFixture);
  struct Case {
    const char* args;
    std::string input;
    const char* message;  // expected in standard error
  };
  // Bad archives and bad JSON both exit with 1, write nothing to standard output and name the
  // problem in standard error; the fourth case appends a default record's fields to a valid
  // archive.
  const Case cases[] = {
      {"event decode", "", "signature"},
      {"event decode", "not an archive", "signature"},
      {"event decode", archive.substr(0, archive.size() / 2), "bad or missing"},
      {"event decode", archive + " 0  0  2 2 0  0  0  0 0 0  0", "after the first record"},
      {"event encode", "{", "parse"},
      {"event encode", "[]", "one JSON object"},
      {"event encode", R"({"categroy":"A"})", "unknown key \"categroy\""},
      {"event encode", R"({"code":2147483648})", "\"code\""},
      {"event encode", R"({"extraValue":-1})", "\"extraValue\""},
      {"event encode", R"({"code":1.5})", "\"code\""},
      {"event encode", R"({"name":7})", "\"name\" must be a string"},
      {"event encode", R"({"payload":"A*=="})", "Base64"},
      {"event encode", R"({"attachments":[{"kind":2,"path":"x"}]})", "unknown attachment key"},
      {"event encode", "{\"name\":\"\xFF\"}", "parse"},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters of each input go into the trace, so long archives keep the
    // report readable.
    SCOPED_TRACE(std::string(c.args) + " <<< " + c.input.substr(0, 40));
    const Result r = Run(c.args, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(QvlogEventTest, UsageErrorsExitWithTwo) {
  // A missing, extra or unknown subcommand is a usage error with status 2, kept apart from the
  // status 1 of bad input.
  for (const char* args : {"event", "event decode extra", "event frobnicate"}) {
    SCOPED_TRACE(args);
    EXPECT_EQ(Run(args, "").status, 2);
  }
}

}  // namespace
