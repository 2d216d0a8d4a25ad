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
#include "tests/support/fake_clock.h"
#include "xpf/machine_env.h"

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

  // Every file and folder under `root`, as paths relative to it.
  static std::set<std::string> Tree(const std::string& root) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
      names.insert(std::filesystem::relative(entry.path(), root).string());
    }
    return names;
  }

  qv::platform::FakeClock clock_{kFileTime};
  // The rename step stamps names with this clock.
  const qv::platform::Env env_ = qv::MachineEnv().WithClock(clock_);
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
    MakeUniqueName(path, clock_);
    EXPECT_EQ(path, Wide(c.expected)) << c.path;
  }
}

TEST_F(NamingTest, RawFilesGetUniqueNamesAndSubFoldersAreNeverEntered) {
  TempFolder dir;
  // The stages list only the log folder: whatever lies in a sub-folder,
  // however it is named, stays as it is.
  for (const char* folder : {"old.raw", "old", "d.pfl.tmp"}) ASSERT_EQ(mkdir((dir / folder).c_str(), 0755), 0);
  for (const char* name : {"events.raw", "a.b.raw", "EVENTS.RAW", ".raw", "old.raw/inner.raw", "old/y.raw", "n.txt",
                           "d.pfl.tmp/z.pfl.tmp"}) {
    qvtest::WriteFile(dir / name, name);
  }

  LogTransformer transformer({Wide(dir.path())}, {}, {}, env_);
  EXPECT_TRUE(transformer.RenameRawFiles());
  EXPECT_FALSE(transformer.RenameProcessFiltered());

  const std::set<std::string> expected = {
      "events" + kSuffix + ".rl", "a" + kSuffix + ".b.rl", "EVENTS.RAW", kSuffix + ".rl", "old.raw",
      "old.raw/inner.raw",        "old",                   "old/y.raw",  "n.txt",         "d.pfl.tmp",
      "d.pfl.tmp/z.pfl.tmp"};
  EXPECT_EQ(Tree(dir.path()), expected);
  EXPECT_EQ(ReadFile(dir / ("a" + kSuffix + ".b.rl")), "a.b.raw");
}

// Raw names too long for the suffixes of their chain are cut, at a character
// boundary, so that the ".rl" name and every later name fit in 255 bytes.
TEST_F(NamingTest, RawNamesTooLongForTheSuffixesAreShortened) {
  using Quarvelon::Logs::MaxRlNameBytes;
  const std::string e2 = "\xC3\xA9";              // 2 bytes
  const std::string e4 = "\xF0\x9F\x93\x9C";      // 4 bytes (a surrogate pair in UTF-16)
  struct Case {
    std::string stem;        // the raw name without ".raw"
    std::u16string errorExtension;
    std::string expectedStem;  // the ".rl" name without the time suffix and ".rl"
  };
  const std::string a217(217, 'a');
  const std::string dots = "x." + std::string(240, 'b');
  std::string twoByte;
  for (int i = 0; i < 110; ++i) twoByte += e2;  // 220 bytes
  std::string fourByte = std::string(215, 'c') + e4 + "tail";
  const Case cases[] = {
      {a217, u"", a217},                                    // 221-byte raw name: fits as it is
      {a217 + "a", u"", a217},                              // one byte too many
      {std::string(251, 'a'), u"", a217},                   // the longest raw name
      {a217 + "a", u"bad", a217},                           // short extensions get the default room
      {std::string(240, 'a'), std::u16string(40, u'e'), std::string(193, 'a')},  // a long extension gets its room
      {std::string(240, 'a'), std::u16string(100, u'e'), std::string(169, 'a')}, // room is capped
      {dots, u"", "x." + std::string(215, 'b')},            // cut after the first dot
      {"x." + std::string(213, 'b') + "....z", u"", "x." + std::string(213, 'b')},  // no dots left at the end
      {twoByte, u"", twoByte.substr(0, 216)},               // 217 would split a character
      {fourByte, u"", std::string(215, 'c')},               // never half a surrogate pair
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem.size());
    TempFolder dir;
    qvtest::WriteFile(dir / (c.stem + ".raw"), "log");
    std::vector<Quarvelon::Logs::RenameNotice> notices;
    LogTransformer transformer({Wide(dir.path())}, c.errorExtension,
                               [&](const Quarvelon::Logs::RenameNotice& n) { notices.push_back(n); }, env_);
    EXPECT_TRUE(transformer.RenameRawFiles());

    const std::size_t dot = c.expectedStem.find('.');
    const std::string expected = dot == std::string::npos
                                     ? c.expectedStem + kSuffix + ".rl"
                                     : c.expectedStem.substr(0, dot) + kSuffix + c.expectedStem.substr(dot) + ".rl";
    EXPECT_EQ(Tree(dir.path()), std::set<std::string>{expected});
    EXPECT_EQ(ReadFile(dir / expected), "log");
    EXPECT_LE(expected.size(), MaxRlNameBytes(c.errorExtension));
    // The longest later names of the chain.
    const std::string stem = expected.substr(0, expected.size() - 3);
    const std::string ext = qv::platform::Utf16ToUtf8(c.errorExtension.empty() ? u"held" : c.errorExtension);
    if (c.errorExtension.size() <= 64) {
      EXPECT_LE((stem + ".pfl." + ext).size(), 255u);
      EXPECT_LE((stem + ".pfl.tmp").size(), 255u);
      EXPECT_LE((stem + ".pfl.held").size(), 255u);
    }
    const bool cut = c.expectedStem != c.stem;
    ASSERT_EQ(notices.size(), cut ? 1u : 0u);
    if (cut) {
      EXPECT_EQ(notices[0].kind, Quarvelon::Logs::RenameNotice::Kind::kNameShortened);
      EXPECT_EQ(notices[0].path, Wide(dir / (c.stem + ".raw")));
      EXPECT_EQ(notices[0].newPath, Wide(dir / expected));
    }
  }
}

TEST_F(NamingTest, ShortenedNamesThatMeetWaitForTheNextPass) {
  TempFolder dir;
  const std::string common(230, 'a');
  qvtest::WriteFile(dir / (common + "1.raw"), "1");
  qvtest::WriteFile(dir / (common + "2.raw"), "2");
  LogTransformer transformer({Wide(dir.path())}, {}, {}, env_);
  EXPECT_TRUE(transformer.RenameRawFiles());  // one of them; the other meets its name
  EXPECT_EQ(Tree(dir.path()).size(), 2u);
  clock_.SetFileTime(kFileTime + 1);
  EXPECT_TRUE(transformer.RenameRawFiles());
  std::set<std::string> contents;
  for (const std::string& name : Tree(dir.path())) {
    EXPECT_TRUE(name.size() > 3 && name.substr(name.size() - 3) == ".rl") << name;
    contents.insert(*ReadFile(dir / name));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"1", "2"}));
}

// A producer that writes in place creates the file before it takes its lock:
// an empty ".raw" is not renamed from under it, and the step says so.
TEST_F(NamingTest, EmptyRawFileIsLeftUntilItHasBytes) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "");
  std::vector<Quarvelon::Logs::RenameNotice> notices;
  LogTransformer transformer({Wide(dir.path())}, u"bad",
                             [&](const Quarvelon::Logs::RenameNotice& n) { notices.push_back(n); }, env_);
  EXPECT_FALSE(transformer.RenameRawFiles());
  EXPECT_EQ(Tree(dir.path()), std::set<std::string>{"e.raw"});
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].kind, Quarvelon::Logs::RenameNotice::Kind::kEmptyRawLeft);
  EXPECT_EQ(notices[0].path, Wide(dir / "e.raw"));

  qvtest::WriteFile(dir / "e.raw", "bytes");
  EXPECT_TRUE(transformer.RenameRawFiles());
  EXPECT_EQ(ReadFile(dir / ("e" + kSuffix + ".rl")), "bytes");
  EXPECT_EQ(notices.size(), 1u);
}

TEST_F(NamingTest, NothingToVisitRenamesNothing) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "e");
  const std::vector<std::vector<std::u16string>> lists = {{}, {u""}, {Wide(dir / "missing")}};
  for (const auto& list : lists) {
    LogTransformer transformer(list, {}, {}, env_);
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
  EXPECT_TRUE(LogTransformer({Wide(first.path()), Wide(second.path())}, {}, {}, env_).RenameRawFiles());
  EXPECT_TRUE(Exists(first / ("a" + kSuffix + ".rl")));
  EXPECT_TRUE(Exists(second / ("b" + kSuffix + ".rl")));
}

TEST_F(NamingTest, FinishedOutputReplacesAnOlderFileOfItsFinalName) {
  TempFolder dir;
  qvtest::WriteFile(dir / "x.pfl.tmp", "new");
  qvtest::WriteFile(dir / "x.pfl", "old");
  EXPECT_TRUE(LogTransformer({Wide(dir.path())}, {}, {}, env_).RenameProcessFiltered());
  EXPECT_EQ(ReadFile(dir / "x.pfl"), "new");
  EXPECT_FALSE(Exists(dir / "x.pfl.tmp"));
}

TEST_F(NamingTest, RawFileNeverOverwritesAnExistingUniqueName) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "newer");
  qvtest::WriteFile(dir / ("e" + kSuffix + ".rl"), "older");
  EXPECT_FALSE(LogTransformer({Wide(dir.path())}, {}, {}, env_).RenameRawFiles());
  EXPECT_EQ(ReadFile(dir / "e.raw"), "newer");
  EXPECT_EQ(ReadFile(dir / ("e" + kSuffix + ".rl")), "older");
}

TEST_F(NamingTest, LockedRawFileWaitsUntilItsProducerLetsGo) {
  TempFolder dir;
  qvtest::WriteFile(dir / "e.raw", "e");
  qvtest::HeldLock producer(dir / "e.raw");
  EXPECT_FALSE(LogTransformer({Wide(dir.path())}, {}, {}, env_).RenameRawFiles());
  EXPECT_TRUE(Exists(dir / "e.raw"));
  producer.Release();
  EXPECT_TRUE(LogTransformer({Wide(dir.path())}, {}, {}, env_).RenameRawFiles());
  EXPECT_TRUE(Exists(dir / ("e" + kSuffix + ".rl")));
}

TEST_F(NamingTest, LinksAndSpecialFilesAreNeverRenamedOrEntered) {
  TempFolder dir;
  TempFolder elsewhere;
  qvtest::WriteFile(elsewhere / "victim", "v");
  qvtest::WriteFile(elsewhere / "inner.raw", "i");
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / "file.raw").c_str()), 0);
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (dir / "folder.raw").c_str()), 0);
  ASSERT_EQ(symlink((elsewhere / "victim").c_str(), (dir / "x.pfl.tmp").c_str()), 0);
  ASSERT_EQ(mkfifo((dir / "fifo.raw").c_str(), 0600), 0);
  qvtest::WriteFile(dir / "linked.raw", "l");
  ASSERT_EQ(link((dir / "linked.raw").c_str(), (elsewhere / "second-link").c_str()), 0);
  const auto before = Tree(dir.path());
  const auto beforeElsewhere = Tree(elsewhere.path());

  LogTransformer transformer({Wide(dir.path())}, {}, {}, env_);
  EXPECT_FALSE(transformer.RenameRawFiles());
  EXPECT_FALSE(transformer.RenameProcessFiltered());
  EXPECT_EQ(Tree(dir.path()), before);
  EXPECT_EQ(Tree(elsewhere.path()), beforeElsewhere);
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

  LogTransformer transformer({Wide(dir.path())}, {}, {}, env_);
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

  LogTransformer transformer({Wide(dir.path())}, {}, {}, env_);
  EXPECT_FALSE(transformer.RenameProcessFiltered());
  EXPECT_FALSE(Exists(dir / "x.pfl"));
  EXPECT_FALSE(Exists(dir / "x.pfl.tmp"));

  qvtest::TestStage stage(qvtest::Behaviour::kSucceed, u"bad");
  EXPECT_EQ(stage.TransformFile(Wide(input).c_str(), Wide(dir / "x.pfl.tmp").c_str()), 1);
  EXPECT_TRUE(transformer.RenameProcessFiltered());
  EXPECT_EQ(ReadFile(dir / "x.pfl"), content);
}


// A producer may name a raw log with bytes that are not UTF-8: it is renamed
// to a UTF-8 name (each such byte as %XX) and goes through the stages like
// any other; other files with such names are left alone.
TEST_F(NamingTest, RawNamesThatAreNotUtf8AreEscapedAndPickedUp) {
  const struct {
    std::string name;
    std::string expected;  // after one pass; empty: left as it is
    std::string shown;     // the name in the notice
  } cases[] = {
      {"app\xFF.raw", "app%FF" + kSuffix + ".rl", "app\\xFF.raw"},
      {"caf\xC3\xA9-\xC3(\xED\xA0\x80.raw", "caf\xC3\xA9-%C3(%ED%A0%80" + kSuffix + ".rl",
       "caf\xC3\xA9-\\xC3(\\xED\\xA0\\x80.raw"},
      {"\x80.txt", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    TempFolder dir;
    qvtest::WriteFile(dir / c.name, "log");
    std::vector<Quarvelon::Logs::RenameNotice> notices;
    LogTransformer transformer({Wide(dir.path())}, u"",
                               [&](const Quarvelon::Logs::RenameNotice& n) { notices.push_back(n); }, env_);
    EXPECT_EQ(transformer.RenameRawFiles(), !c.expected.empty());
    if (c.expected.empty()) {
      EXPECT_EQ(Tree(dir.path()), std::set<std::string>{c.name});
      EXPECT_TRUE(notices.empty());
      continue;
    }
    EXPECT_EQ(Tree(dir.path()), std::set<std::string>{c.expected});
    EXPECT_EQ(ReadFile(dir / c.expected), "log");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices[0].kind, Quarvelon::Logs::RenameNotice::Kind::kNameNotUtf8);
    EXPECT_EQ(notices[0].path, Wide(dir / c.shown));
    EXPECT_EQ(notices[0].newPath, Wide(dir / c.expected.substr(0, c.expected.find('_')) + ".raw"));
  }
}

}  // namespace
