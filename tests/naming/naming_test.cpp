// File names through the stages: the unique name of a raw log, the renames
// of the rename step, and the rule that keeps a truncated temporary output
// from ever getting its final name.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/log_transformer.h"
#include "platform/clock.h"
#include "tests/frame/temp_folder.h"
#include "tests/frame/test_stage.h"

namespace {

using Quarvelon::Logs::LogTransformer;
using Quarvelon::Logs::MakeUniqueName;
using qvtest::Exists;
using qvtest::ReadFile;
using qvtest::TempFolder;
using qvtest::Wide;

constexpr std::uint64_t kFileTime = 0x01D9ABCD12345678ULL;
const std::string kSuffix = "_01d9abcd12345678";

class NamingTest : public testing::Test {
 protected:
  void SetUp() override { qv::platform::SetClockForTesting(&clock_); }
  void TearDown() override { qv::platform::SetClockForTesting(nullptr); }

  // Every file and folder under `root`, as paths relative to it.
  static std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      names.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return names;
  }

  qv::platform::FakeClock clock_{kFileTime};
};

struct UniqueNameCase {
  std::uint64_t fileTime;
  std::string path;
  std::string expected;
};

TEST_F(NamingTest, UniqueNameInsertsTheTimeBeforeTheFirstDotOfTheFileName) {
  const UniqueNameCase cases[] = {
      {kFileTime, "/logs/events", "/logs/events" + kSuffix},
      {kFileTime, "/logs/app.audit", "/logs/app" + kSuffix + ".audit"},
      {kFileTime, "/logs/a.b.c", "/logs/a" + kSuffix + ".b.c"},
      {kFileTime, "/logs/", "/logs/" + kSuffix},
      {kFileTime, "/x.d/events", "/x.d/events" + kSuffix},  // a dot of a folder does not count
      {kFileTime, "events.x", "events.x" + kSuffix},          // no separator: appended
      {0x0000000100000002ULL, "/logs/e", "/logs/e_0000000100000002"},
  };
  for (const UniqueNameCase& c : cases) {
    clock_.SetFileTime(c.fileTime);
    std::u16string path = Wide(c.path);
    MakeUniqueName(path);
    EXPECT_EQ(path, Wide(c.expected)) << c.path;
  }
}

TEST_F(NamingTest, RawFilesGetUniqueNamesInMatchingFoldersOnly) {
  TempFolder dir;
  ASSERT_EQ(mkdir((dir / "old.raw").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "old").c_str(), 0755), 0);
  for (const char* name : {"events.raw", "a.b.raw", "EVENTS.RAW", ".raw", "old.raw/inner.raw", "old/y.raw", "n.txt"}) {
    qvtest::WriteFile(dir / name, name);
  }

  EXPECT_TRUE(LogTransformer({Wide(dir.Path())}).RenameRawFiles());

  const std::set<std::string> expected = {
      "events" + kSuffix + ".rl", "a" + kSuffix + ".b.rl", "EVENTS.RAW",         kSuffix + ".rl", "old.raw",
      "old.raw/inner" + kSuffix + ".rl", "old",             "old/y.raw", "n.txt"};
  EXPECT_EQ(Tree(dir.Path()), expected);
  EXPECT_EQ(ReadFile(dir / ("a" + kSuffix + ".b.rl")), "a.b.raw");
}

TEST_F(NamingTest, NothingToVisitRenamesNothing) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "e");
  const std::vector<std::vector<std::u16string>> lists = {{}, {u""}, {Wide(dir / "missing")}};
  for (const auto& list : lists) {
    LogTransformer transformer(list);
    EXPECT_FALSE(transformer.RenameRawFiles());
    EXPECT_FALSE(transformer.RenameProcessFiltered());
    EXPECT_FALSE(transformer.RenameCompressed());
  }
  EXPECT_TRUE(Exists(dir / "e.raw"));
}

TEST_F(NamingTest, LaterFolderIsVisitedAfterASuccess) {
  TempFolder first;
  TempFolder second;
  qvtest::WriteFile(first / "a.raw", "a");
  qvtest::WriteFile(second / "b.raw", "b");
  EXPECT_TRUE(LogTransformer({Wide(first.Path()), Wide(second.Path())}).RenameRawFiles());
  EXPECT_TRUE(Exists(first / ("a" + kSuffix + ".rl")));
  EXPECT_TRUE(Exists(second / ("b" + kSuffix + ".rl")));
}

TEST_F(NamingTest, FinishedOutputReplacesAnOlderFileOfItsFinalName) {
  TempFolder dir;
  qvtest::WriteFile(dir / "x.pfl.tmp", "new");
  qvtest::WriteFile(dir / "x.pfl", "old");
  EXPECT_TRUE(LogTransformer({Wide(dir.Path())}).RenameProcessFiltered());
  EXPECT_EQ(ReadFile(dir / "x.pfl"), "new");
  EXPECT_FALSE(Exists(dir / "x.pfl.tmp"));
}

TEST_F(NamingTest, RawFileNeverOverwritesAnExistingUniqueName) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "newer");
  qvtest::WriteFile(dir / ("e" + kSuffix + ".rl"), "older");
  EXPECT_FALSE(LogTransformer({Wide(dir.Path())}).RenameRawFiles());
  EXPECT_EQ(ReadFile(dir / "e.raw"), "newer");
  EXPECT_EQ(ReadFile(dir / ("e" + kSuffix + ".rl")), "older");
}

TEST_F(NamingTest, LockedRawFileWaitsUntilItsProducerLetsGo) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "e");
  qvtest::HeldLock producer(dir / "e.raw");
  EXPECT_FALSE(LogTransformer({Wide(dir.Path())}).RenameRawFiles());
  EXPECT_TRUE(Exists(dir / "e.raw"));
  producer.Release();
  EXPECT_TRUE(LogTransformer({Wide(dir.Path())}).RenameRawFiles());
  EXPECT_TRUE(Exists(dir / ("e" + kSuffix + ".rl")));
}

TEST_F(NamingTest, LinksAndSpecialFilesAreNeverRenamedOrEntered) {
  TempFolder dir;
  TempFolder elsewhere;
  qvtest::WriteFile(elsewhere / "victim", "v");
  qvtest::WriteFile(elsewhere / "inner.raw", "i");
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / "file.raw").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.Path().c_str(), (dir / "folder.raw").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / "x.pfl.tmp").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.raw").c_str(), 0600), 0);
  qvtest::WriteFile(dir / "linked.raw", "l");
  ASSERT_EQ(link((dir / "linked.raw").c_str(), (elsewhere / "second-link").c_str()), 0);
  const auto before = Tree(dir.Path());
  const auto beforeElsewhere = Tree(elsewhere.Path());

  LogTransformer transformer({Wide(dir.Path())});
  EXPECT_FALSE(transformer.RenameRawFiles());
  EXPECT_FALSE(transformer.RenameProcessFiltered());
  EXPECT_EQ(Tree(dir.Path()), before);
  EXPECT_EQ(Tree(elsewhere.Path()), beforeElsewhere);
}

// What the rename step does with a stage's temporary output, by the state of
// the stage's input (same stem).
enum class InputState { kAbsent, kMarked, kUnmarked, kLocked, kOutputLocked };
enum class Outcome { kRenamed, kDiscarded, kSkipped };

struct RecoveryCase {
  const char* name;
  const char* temp;
  const char* final;
  const char* input;
  std::function<bool(LogTransformer&)> pass;
  InputState state;
  Outcome outcome;
};

class RecoveryTest : public NamingTest, public testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, TemporaryOutputIsRenamedOnlyWhenItsInputIsDone) {
  const RecoveryCase& c = GetParam();
  TempFolder dir;
  const std::string temp = dir / c.temp;
  const std::string input = dir / c.input;
  qvtest::WriteFile(temp, "output");
  std::optional<std::string> inputBytes;
  if (c.state == InputState::kMarked) inputBytes = std::string(1, '\0') + "rest";
  if (c.state == InputState::kUnmarked || c.state == InputState::kLocked) inputBytes = "input";
  if (inputBytes) qvtest::WriteFile(input, *inputBytes);
  std::optional<qvtest::HeldLock> stage;
  if (c.state == InputState::kLocked) stage.emplace(input);
  if (c.state == InputState::kOutputLocked) stage.emplace(temp);

  LogTransformer transformer({Wide(dir.Path())});
  EXPECT_EQ(c.pass(transformer), c.outcome == Outcome::kRenamed);

  EXPECT_EQ(ReadFile(dir / c.final), c.outcome == Outcome::kRenamed ? std::optional<std::string>("output")
                                                                     : std::nullopt);
  EXPECT_EQ(Exists(temp), c.outcome == Outcome::kSkipped);
  EXPECT_EQ(ReadFile(input), inputBytes) << "the input is the stage's business";
}

const auto kProcessFiltered = [](LogTransformer& t) { return t.RenameProcessFiltered(); };
const auto kCompressed = [](LogTransformer& t) { return t.RenameCompressed(); };

INSTANTIATE_TEST_SUITE_P(
    CrashRecovery, RecoveryTest,
    testing::Values(
        RecoveryCase{"PflInputGone", "x.pfl.tmp", "x.pfl", "x.rl", kProcessFiltered, InputState::kAbsent,
                     Outcome::kRenamed},
        RecoveryCase{"PflInputMarked", "x.pfl.tmp", "x.pfl", "x.rl", kProcessFiltered, InputState::kMarked,
                     Outcome::kRenamed},
        RecoveryCase{"PflInputUnmarked", "x.pfl.tmp", "x.pfl", "x.rl", kProcessFiltered, InputState::kUnmarked,
                     Outcome::kDiscarded},
        RecoveryCase{"PflInputLocked", "x.pfl.tmp", "x.pfl", "x.rl", kProcessFiltered, InputState::kLocked,
                     Outcome::kSkipped},
        RecoveryCase{"PflOutputLocked", "x.pfl.tmp", "x.pfl", "x.rl", kProcessFiltered, InputState::kOutputLocked,
                     Outcome::kSkipped},
        RecoveryCase{"DottedStem", "a.b.pfl.tmp", "a.b.pfl", "a.b.rl", kProcessFiltered, InputState::kUnmarked,
                     Outcome::kDiscarded},
        RecoveryCase{"ClInputGone", "x.cl.tmp", "x.cl", "x.pfl", kCompressed, InputState::kAbsent, Outcome::kRenamed},
        RecoveryCase{"ClInputMarked", "x.cl.tmp", "x.cl", "x.pfl", kCompressed, InputState::kMarked,
                     Outcome::kRenamed},
        RecoveryCase{"ClInputUnmarked", "x.cl.tmp", "x.cl", "x.pfl", kCompressed, InputState::kUnmarked,
                     Outcome::kDiscarded},
        RecoveryCase{"ClInputLocked", "x.cl.tmp", "x.cl", "x.pfl", kCompressed, InputState::kLocked,
                     Outcome::kSkipped}),
    [](const testing::TestParamInfo<RecoveryCase>& info) { return std::string(info.param.name); });

// A stage that dies in the middle of its output: its input stays, the
// truncated output is discarded, and the next run produces the whole output.
TEST_F(NamingTest, StageKilledMidOutputIsRedoneNotRenamed) {
  TempFolder dir;
  const std::string input = dir / "x.rl";
  const std::string content(100000, 'r');
  qvtest::WriteFile(input, content);

  class DyingStage : public Quarvelon::Logs::FileTransformation {
   public:
    DyingStage() : FileTransformation(0, u"bad") {}
    bool Transform(Quarvelon::Xpf::EpsXpfFile&, Quarvelon::Xpf::EpsXpfFile& output) override {
      std::size_t put = 0;
      output.Write("partial", 7, put);
      output.Flush();
      _exit(0);  // the process ends here, as in a crash
    }
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DyingStage stage;
    stage.TransformFile(Wide(input).c_str(), Wide(dir / "x.pfl.tmp").c_str());
    _exit(1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_EQ(ReadFile(dir / "x.pfl.tmp"), "partial");

  LogTransformer transformer({Wide(dir.Path())});
  EXPECT_FALSE(transformer.RenameProcessFiltered());
  EXPECT_FALSE(Exists(dir / "x.pfl"));
  EXPECT_FALSE(Exists(dir / "x.pfl.tmp"));

  qvtest::TestStage stage(qvtest::Behaviour::kSucceed, u"bad");
  EXPECT_EQ(stage.TransformFile(Wide(input).c_str(), Wide(dir / "x.pfl.tmp").c_str()), 1);
  EXPECT_TRUE(transformer.RenameProcessFiltered());
  EXPECT_EQ(ReadFile(dir / "x.pfl"), content);
}

}  // namespace
