// qvlog status on a root laid out by hand: every figure it prints comes from
// the files it names, and the agent counts as running only while the pid
// file's lock is held.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/host/pid_file.h"
#include "logmgr/upload_entries.h"
#include "tests/e2e/agent_root.h"
#include "tests/support/temp_folder.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kEpochFileTime = 116444736000000000ULL;

std::string Utc(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &tm);
  return text;
}

class QvlogStatusTest : public testing::Test {
 protected:
  void SetUp() override {
    unsetenv("QV_RLOGGER_DIR");  // the diagnostic log is the registry's
    logs_ = root_ + "/logs";
    persist_ = root_ + "/var/lib/Quarvelon/QvAgent/data/persist";
    fs::create_directories(logs_);
    fs::create_directories(persist_);
    ASSERT_EQ(e2e::RunTool("qvreg", {"--root", root_, "set", "Software\\Quarvelon\\QvAgent", "EPSLogPathName",
                                     logs_ + "/QvAgent.log"})
                  .status,
              0);
  }

  // A file in the log folder, last written `age` seconds ago.
  void Put(const std::string& name, std::time_t age, const std::string& bytes = "x") {
    const std::string path = logs_ + "/" + name;
    e2e::WriteFile(path, bytes);
    const timespec times[2] = {{now_ - age, 0}, {now_ - age, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::string Line(std::time_t age, int level, const std::string& text) const {
    return Utc(now_ - age) + " " + std::to_string(level) + " 4242 [LogMgr] " + text + "\n";
  }
  nlohmann::json Status() {
    const e2e::ToolResult run = e2e::RunTool("qvlog", {"status", "--root", root_, "--json"});
    EXPECT_EQ(run.status, 0) << run.err;
    return nlohmann::json::parse(run.out);
  }

  const std::time_t now_ = std::time(nullptr);
  const qvtest::TempFolder folder_;
  const std::string root_ = folder_.path();
  std::string logs_;
  std::string persist_;
};

TEST_F(QvlogStatusTest, ReportsWhatTheFilesHold) {
  Put("a.raw", 50);
  Put("b_0000000000000001.rl", 300);
  Put("c_0000000000000002.rl", 10);
  Put("d_0000000000000003.PFL", 20);  // names compare without regard to case
  // Error copies; temporaries and folders are neither waiting nor errors.
  Put("x_0000000000000004.rl.bad", 5);
  Put("y_0000000000000005.pfl.err", 5);
  Put("z_0000000000000006.pfl.tmp", 5);
  Put("w.raw.partial", 5);
  fs::create_directory(logs_ + "/folder.cl");

  UploadEntries ledger;
  for (std::time_t age : {600, 60}) {
    ledger.Append(UploadEntry(u"/logs/e.cl", u"{B}", kEpochFileTime + static_cast<uint64_t>(now_ - age) * 10000000ULL));
  }
  e2e::WriteFile(persist_ + "/UploadEntries.bin", EncodeUploadEntries(ledger));
  e2e::WriteFile(persist_ + "/LogState.xml",
                 "<?xml version=\"1.0\" encoding=\"utf-8\"?><status messageStamp=\"x\"><gwservice>1</gwservice>"
                 "<lastlogupload>2026-01-02T03:04:05.006Z</lastlogupload></status>");
  // Errors of the last hour in the log and in its rotated copy; older ones,
  // lower levels and lines that are no log lines are not counted.
  e2e::WriteFile(logs_ + "/QvAgent.log.1", Line(7300, 210, "old error") + Line(1800, 230, "critical") +
                                              Line(1700, 200, "LogMgr::OnLogsReceived: deleting the file /a.cl"));
  e2e::WriteFile(logs_ + "/QvAgent.log",
                 Line(600, 210, "error") + "not a log line\n" + Line(30, 200, "normal") +
                     Line(20, 200, "LogMgr::OnLogsReceived: deleting the file /b.cl") + Line(5, 220, "error"));

  const nlohmann::json status = Status();
  EXPECT_EQ(status["agent"], (nlohmann::json{{"running", false}, {"pid", nullptr}}));
  EXPECT_EQ(status["logFolder"], logs_);
  const struct {
    const char* stage;
    unsigned files;
    long long oldest;  // -1: none
  } stages[] = {{"raw", 1, 50}, {"rl", 2, 300}, {"pfl", 1, 20}, {"cl", 0, -1}};
  for (const auto& s : stages) {
    SCOPED_TRACE(s.stage);
    const nlohmann::json& w = status["waiting"][s.stage];
    EXPECT_EQ(w["files"], s.files);
    if (s.oldest < 0) {
      EXPECT_TRUE(w["oldestAgeSeconds"].is_null());
    } else {
      // The seconds the test itself takes are allowed for.
      EXPECT_GE(w["oldestAgeSeconds"].get<long long>(), s.oldest);
      EXPECT_LE(w["oldestAgeSeconds"].get<long long>(), s.oldest + 30);
    }
  }
  EXPECT_EQ(status["errorCopies"], 2);
  EXPECT_EQ(status["ledger"]["entries"], 2);
  EXPECT_EQ(status["ledger"]["readable"], true);
  EXPECT_GE(status["ledger"]["oldestAgeSeconds"].get<long long>(), 600);
  EXPECT_LE(status["ledger"]["oldestAgeSeconds"].get<long long>(), 630);
  EXPECT_EQ(status["lastUpload"], "2026-01-02T03:04:05.006Z");
  EXPECT_EQ(status["lastConfirmation"], Utc(now_ - 20));
  EXPECT_EQ(status["diagnosticLog"], logs_ + "/QvAgent.log");
  EXPECT_EQ(status["errorsLastHour"], 3);

  // The text form carries the same figures.
  const e2e::ToolResult text = e2e::RunTool("qvlog", {"status", "--root", root_});
  EXPECT_EQ(text.status, 0);
  for (const char* part : {"agent             not running", "  .rl             2 waiting, oldest 5m",
                           "error copies      2", "ledger            2 entries, oldest 10m",
                           "last upload       2026-01-02T03:04:05.006Z", "errors, last hour 3 in "}) {
    EXPECT_NE(text.out.find(part), std::string::npos) << part << "\n" << text.out;
  }
}

TEST_F(QvlogStatusTest, AgentRunsWhileThePidFileIsLocked) {
  const std::string path = root_ + "/run/quarvelon/qvagent.pid";
  {
    qvagent::PidFile pidFile;
    std::string error;
    ASSERT_EQ(pidFile.Acquire(path, error), qvagent::PidFile::Result::kHeld) << error;
    EXPECT_EQ(Status()["agent"], (nlohmann::json{{"running", true}, {"pid", getpid()}}));
    // A second holder is refused and named.
    qvagent::PidFile second;
    EXPECT_EQ(second.Acquire(path, error), qvagent::PidFile::Result::kTaken);
    EXPECT_NE(error.find("pid " + std::to_string(getpid())), std::string::npos) << error;
  }
  // A stale file (a killed agent leaves one behind) names no running agent.
  e2e::WriteFile(path, std::to_string(getpid()) + "\n");
  EXPECT_EQ(Status()["agent"], (nlohmann::json{{"running", false}, {"pid", nullptr}}));
  // Nor does a damaged ledger pass for an empty one.
  e2e::WriteFile(persist_ + "/UploadEntries.bin", "garbage");
  EXPECT_EQ(Status()["ledger"]["readable"], false);
}

}  // namespace
