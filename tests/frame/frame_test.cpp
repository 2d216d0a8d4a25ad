// The one-file transformation frame: what becomes of the input, the output
// and the error copy for every result, and the files it must never touch.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logs/file_transformation.h"
#include "platform/file_system.h"
#include "platform/utf.h"
#include "tests/frame/temp_folder.h"
#include "tests/frame/test_stage.h"

namespace {

using Quarvelon::Logs::FileTransformation;
using qvtest::Behaviour;
using qvtest::Exists;
using qvtest::ReadFile;
using qvtest::TempFolder;
using qvtest::TestStage;
using qvtest::Wide;

// Non-empty content that does not begin with a NUL byte, unlike kMarked.
const std::string kContent = "1,2,3\r\nraw log bytes";

// kGone means the input existed and was removed, and kAbsent means it never existed; both are
// checked only as a missing path.
enum class InputAfter { kGone, kUntouched, kAbsent };

struct FateCase {
  const char* name;
  std::optional<std::string> input;  // nothing: no input file
  Behaviour behaviour;
  const char16_t* errorExtension;
  bool outputIsFolder;
  int expected;
  InputAfter inputAfter;
  bool outputKept;
  bool errorCopy;
  // The errno value reported for an output the machine refused, or 0 when there was none.
  int outputError;  // LastOutputError()
};

class FateTest : public testing::TestWithParam<FateCase> {};

TEST_P(FateTest, SettlesInputOutputAndErrorCopy) {
  const FateCase& c = GetParam();
  TempFolder dir;
  const std::string in = dir / "x.rl";
  const std::string out = dir / "x.pfl.tmp";
  if (c.input) {
    qvtest::WriteFile(in, *c.input);
  }
  // A folder at the output path makes the output impossible to open, which gives result 6.
  if (c.outputIsFolder) {
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
  }

  TestStage stage(c.behaviour, c.errorExtension);
  EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(out).c_str()), c.expected);
  EXPECT_EQ(stage.LastOutputError(), c.outputError);

  switch (c.inputAfter) {
    case InputAfter::kGone:
    case InputAfter::kAbsent:
      EXPECT_FALSE(Exists(in));
      break;
    case InputAfter::kUntouched:
      EXPECT_EQ(ReadFile(in), c.input);
      break;
  }
  if (c.outputKept) {
    EXPECT_EQ(ReadFile(out), c.input);
  } else if (!c.outputIsFolder) {
    EXPECT_FALSE(Exists(out));
  }
  if (c.errorCopy) {
    // The error copy sits at the input path plus "." plus the error extension and holds the
    // input's bytes.
    EXPECT_EQ(ReadFile(in + ".bad"), c.input);
  } else {
    EXPECT_FALSE(Exists(in + ".bad"));
  }
}

// Input that begins with a NUL byte counts as already marked: the cases expect result 3, the input
// removed, and neither output nor error copy.
const std::string kMarked = std::string(1, '\0') + "abc";

// The cases fix these codes: 1 transformed, 3 already marked, 4 input not openable, 5 empty input,
// 6 output not openable, 7 stage failed, 8 output refused by the machine. A null or empty error
// extension means no copy is made and the input stays untouched.
INSTANTIATE_TEST_SUITE_P(
    Results, FateTest,
    testing::Values(
        FateCase{"Transformed", kContent, Behaviour::kSucceed, u"bad", false, 1, InputAfter::kGone, true, false, 0},
        FateCase{"AlreadyMarked", kMarked, Behaviour::kSucceed, u"bad", false, 3, InputAfter::kGone, false, false, 0},
        FateCase{"MissingInput", std::nullopt, Behaviour::kSucceed, u"bad", false, 4, InputAfter::kAbsent, false,
                 false, 0},
        FateCase{"EmptyInputSaved", "", Behaviour::kSucceed, u"bad", false, 5, InputAfter::kGone, false, true, 0},
        FateCase{"EmptyInputNoExtension", "", Behaviour::kSucceed, nullptr, false, 5, InputAfter::kUntouched, false,
                 false, 0},
        FateCase{"OutputIsFolder", kContent, Behaviour::kSucceed, u"bad", true, 6, InputAfter::kUntouched, false,
                 false, 0},
        FateCase{"StageFails", kContent, Behaviour::kReturnFalse, u"bad", false, 7, InputAfter::kGone, false, true, 0},
        FateCase{"StageFailsNoExtension", kContent, Behaviour::kReturnFalse, u"", false, 7, InputAfter::kUntouched,
                 false, false, 0},
        FateCase{"StageThrows", kContent, Behaviour::kThrow, u"bad", false, 7, InputAfter::kGone, false, true, 0},
        FateCase{"OtherSystemError", kContent, Behaviour::kThrowSystemEinval, u"bad", false, 7, InputAfter::kGone,
                 false, true, 0},
        // The machine refused the output: input kept as is for a later pass.
        FateCase{"NoSpaceThrown", kContent, Behaviour::kThrowOutputError, u"bad", false, 8, InputAfter::kUntouched,
                 false, false, ENOSPC},
        FateCase{"QuotaReported", kContent, Behaviour::kReportFault, u"bad", false, 8, InputAfter::kUntouched, false,
                 false, EDQUOT},
        FateCase{"IoErrorThrown", kContent, Behaviour::kThrowSystemEio, u"bad", false, 8, InputAfter::kUntouched,
                 false, false, EIO},
        FateCase{"OutOfMemory", kContent, Behaviour::kThrowBadAlloc, u"bad", false, 8, InputAfter::kUntouched, false,
                 false, ENOMEM}),
    [](const testing::TestParamInfo<FateCase>& info) { return std::string(info.param.name); });

TEST(FrameTest, NullPathGivesTwoAndTouchesNothing) {
  TempFolder dir;
  const std::string in = dir / "x.rl";
  qvtest::WriteFile(in, kContent);
  TestStage stage(Behaviour::kSucceed, u"bad");
  EXPECT_EQ(stage.TransformFile(nullptr, Wide(dir / "x.pfl.tmp").c_str()), 2);
  // Either path being null gives 2, and the input keeps its bytes.
  EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), nullptr), 2);
  EXPECT_EQ(ReadFile(in), kContent);
}

TEST(FrameTest, ErrorCopyReplacesAnEarlierCopy) {
  TempFolder dir;
  const std::string in = dir / "x.rl";
  qvtest::WriteFile(in, kContent);
  // The old copy is longer than the new one, so a copy that was not truncated would keep trailing
  // 'o' bytes.
  qvtest::WriteFile(in + ".bad", std::string(10000, 'o'));  // longer than the new copy
  TestStage stage(Behaviour::kReturnFalse, u"bad");
  EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(dir / "x.pfl.tmp").c_str()), 7);
  EXPECT_EQ(ReadFile(in + ".bad"), kContent);
}

// Files that another component of the machine may plant in the log folder.
struct PlantCase {
  const char* name;
  Behaviour behaviour;
  // Prepares the folder; `victim` holds precious bytes outside the pipeline.
  std::function<void(const TempFolder&, const std::string& victim)> plant;
  int expected;
  // When set, another process's lock is taken on x.rl before the stage runs.
  bool lockInput = false;  // another process holds the input for exclusive use
};

class PlantedFileTest : public testing::TestWithParam<PlantCase> {};

TEST_P(PlantedFileTest, NeverOpensMarksOrTruncatesThroughIt) {
  const PlantCase& c = GetParam();
  TempFolder dir;
  const std::string victim = dir / "victim";
  qvtest::WriteFile(victim, "precious");
  c.plant(dir, victim);
  // The lock is held for the whole TransformFile call and released when held goes out of scope.
  std::optional<qvtest::HeldLock> held;
  if (c.lockInput) held.emplace(dir / "x.rl");

  TestStage stage(c.behaviour, u"bad");
  // Inputs that are links, FIFOs or locked give 4; a link at the output gives 6; a link at the
  // error copy gives 7. In each case the victim must still read "precious".
  EXPECT_EQ(stage.TransformFile(Wide(dir / "x.rl").c_str(), Wide(dir / "x.pfl.tmp").c_str()), c.expected);
  EXPECT_EQ(ReadFile(victim), "precious");
  // Whatever the input is, it is still there, unmarked.
  EXPECT_TRUE(Exists(dir / "x.rl"));
}

INSTANTIATE_TEST_SUITE_P(
    Safety, PlantedFileTest,
    testing::Values(
        PlantCase{"SymlinkInput", Behaviour::kSucceed,
                  [](const TempFolder& d, const std::string& v) { ASSERT_EQ(symlink(v.c_str(), (d / "x.rl").c_str()), 0); },
                  4},
        PlantCase{"HardLinkedInput", Behaviour::kSucceed,
                  [](const TempFolder& d, const std::string& v) { ASSERT_EQ(link(v.c_str(), (d / "x.rl").c_str()), 0); },
                  4},
        PlantCase{"FifoInput", Behaviour::kSucceed,
                  [](const TempFolder& d, const std::string&) { ASSERT_EQ(mkfifo((d / "x.rl").c_str(), 0600), 0); }, 4},
        PlantCase{"InputLockedElsewhere", Behaviour::kSucceed,
                  [](const TempFolder& d, const std::string&) { qvtest::WriteFile(d / "x.rl", kContent); }, 4,
                  true},
        PlantCase{"LinkAtOutput", Behaviour::kSucceed,
                  [](const TempFolder& d, const std::string& v) {
                    qvtest::WriteFile(d / "x.rl", kContent);
                    // With a link at the output path, opening through it could overwrite the
                    // victim; the case expects 6 instead.
                    ASSERT_EQ(symlink(v.c_str(), (d / "x.pfl.tmp").c_str()), 0);
                  },
                  6},
        PlantCase{"LinkAtErrorCopy", Behaviour::kReturnFalse,
                  [](const TempFolder& d, const std::string& v) {
                    qvtest::WriteFile(d / "x.rl", kContent);
                    // With a link at the error-copy path, the stage failure still gives 7, but the
                    // copy must not land in the victim.
                    ASSERT_EQ(symlink(v.c_str(), (d / "x.rl.bad").c_str()), 0);
                  },
                  7}),
    [](const testing::TestParamInfo<PlantCase>& info) { return std::string(info.param.name); });

// A producer that writes without holding the lock, in the middle of the read.
enum class Change { kAppend, kSameSizeNanosecondLater };

// On its first Transform, this stage changes the input on disk while the frame has it open, then
// copies the bytes it read to the output. Later calls leave the file alone.
class ChangingStage : public FileTransformation {
 public:
  ChangingStage(Change change, bool succeed) : FileTransformation(0, u"bad"), change_(change), succeed_(succeed) {}

  bool Transform(Quarvelon::Xpf::EpsXpfFile& input, Quarvelon::Xpf::EpsXpfFile& output) override {
    // Reads only half of kContent, so the change happens in the middle of reading.
    std::string bytes(kContent.size() / 2, '\0');
    std::size_t got = 0;
    if (input.Read(bytes.data(), bytes.size(), got) != 0) return false;
    if (!changed_) {
      changed_ = true;
      const std::string path = qv::platform::Utf16ToUtf8(input.GetPath());
      if (change_ == Change::kAppend) {
        // Opens a second descriptor by path and appends 4 bytes, bypassing whatever lock the frame
        // holds on its own handle.
        const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        EXPECT_EQ(write(fd, "more", 4), 4);
        close(fd);
      } else {
        // UTIME_OMIT leaves the access time alone; the modification time becomes kTime plus 1 ns
        // while the size stays the same, so only a nanosecond timestamp shows the change.
        const timespec times[2] = {{0, UTIME_OMIT}, {kTime.tv_sec, kTime.tv_nsec + 1}};
        EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
      }
    }
    std::size_t put = 0;
    output.Write(bytes.data(), got, put);
    return succeed_;
  }

  // The test sets this modification time before each run, so the 1 ns bump is a real change.
  static constexpr timespec kTime = {1700000000, 500};

 private:
  Change change_;
  bool succeed_;
  // The change happens once per stage object, so the second TransformFile in the test sees an
  // input that holds still.
  bool changed_ = false;
};

TEST(FrameTest, InputThatChangesWhileItIsReadIsLeftForTheNextPass) {
  struct Case {
    const char* what;
    Change change;
    bool succeed;  // what Transform answers
    std::string after;
  };
  const Case cases[] = {
      {"appended, parse succeeds", Change::kAppend, true, kContent + "more"},
      {"appended, parse fails", Change::kAppend, false, kContent + "more"},
      {"same size, a nanosecond later", Change::kSameSizeNanosecondLater, true, kContent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const std::string in = dir / "x.rl";
    const std::string out = dir / "x.pfl.tmp";
    qvtest::WriteFile(in, kContent);
    // Pins the input's modification time to kTime, the value ChangingStage bumps from.
    const timespec times[2] = {{0, UTIME_OMIT}, ChangingStage::kTime};
    ASSERT_EQ(utimensat(AT_FDCWD, in.c_str(), times, 0), 0);

    ChangingStage stage(c.change, c.succeed);
    // The frame detects the change and returns 4 whatever Transform answered, writing no output
    // and no error copy.
    EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(out).c_str()), 4);
    EXPECT_TRUE(stage.InputChangedWhileRead());
    EXPECT_EQ(ReadFile(in), c.after);
    EXPECT_FALSE(Exists(out));
    EXPECT_FALSE(Exists(in + ".bad"));

    // Once the input holds still it is consumed as usual.
    EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(out).c_str()), c.succeed ? 1 : 7);
    EXPECT_FALSE(stage.InputChangedWhileRead());
    EXPECT_FALSE(Exists(in));
  }
}

TEST(FrameTest, SetAsideRenamesTheInputWholeAndNeverReplaces) {
  struct Case {
    const char* what;
    const char16_t* errorExtension;
    std::function<void(const TempFolder&)> prepare;
    bool lock;
    int expected;
    const char* newName;
  };
  // A null extension names the target "held". An existing target gives EEXIST and is not replaced,
  // and a locked input gives EACCES. newPath is filled even when the call fails.
  const Case cases[] = {
      {"error extension", u"bad", [](const TempFolder&) {}, false, 0, "x.rl.bad"},
      {"no error extension", nullptr, [](const TempFolder&) {}, false, 0, "x.rl.held"},
      {"name taken", u"bad", [](const TempFolder& d) { qvtest::WriteFile(d / "x.rl.bad", "older"); }, false, EEXIST,
       "x.rl.bad"},
      {"input locked", u"bad", [](const TempFolder&) {}, true, EACCES, "x.rl.bad"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    const std::string in = dir / "x.rl";
    qvtest::WriteFile(in, kContent);
    c.prepare(dir);
    // A snapshot of the target before the call (nullopt if it is missing), so a failed call can be
    // shown to leave it as it was.
    const std::optional<std::string> before = ReadFile(dir / c.newName);
    std::optional<qvtest::HeldLock> held;
    if (c.lock) held.emplace(in);

    TestStage stage(Behaviour::kSucceed, c.errorExtension);
    std::u16string newPath;
    EXPECT_EQ(stage.SetAside(Wide(in), newPath), c.expected);
    EXPECT_EQ(newPath, Wide(dir / c.newName));
    if (c.expected == 0) {
      EXPECT_FALSE(Exists(in));
      EXPECT_EQ(ReadFile(dir / c.newName), kContent);
    } else {
      EXPECT_EQ(ReadFile(in), kContent);
      EXPECT_EQ(ReadFile(dir / c.newName), before);
    }
  }
}

// A sparse input holds almost nothing on disk whatever its size: it is
// renamed, never copied, and the stage never reads it.
TEST(FrameTest, InputTooLargeIsSetAsideByRenaming) {
  // Runs once with "bad" and once with a null extension, which sets the input aside as ".held".
  for (const char16_t* extension : {u"bad", static_cast<const char16_t*>(nullptr)}) {
    TempFolder dir;
    const std::string in = dir / "x.rl";
    const std::string out = dir / "x.pfl.tmp";
    const std::string aside = in + (extension != nullptr ? ".bad" : ".held");
    qvtest::WriteFile(in, "head");
    // Extends the file to 64 MiB without writing data, so nearly all of it is holes.
    ASSERT_EQ(truncate(in.c_str(), 64 << 20), 0);
    struct stat before{};
    ASSERT_EQ(stat(in.c_str(), &before), 0);

    TestStage stage(Behaviour::kSucceed, extension);
    // A 1 MiB limit, one sixty-fourth of the input's size.
    stage.maxInputSize = 1 << 20;
    EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(out).c_str()), 7);
    EXPECT_TRUE(stage.InputTooLarge());
    EXPECT_EQ(stage.SetAsidePath(), Wide(aside));
    EXPECT_FALSE(Exists(in));
    EXPECT_FALSE(Exists(out));
    struct stat after{};
    ASSERT_EQ(stat(aside.c_str(), &after), 0);
    // The same inode proves a rename rather than a copy. Fewer than 1024 blocks (512-byte units)
    // shows the holes were never filled in.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 64 << 20);
    EXPECT_LT(after.st_blocks, 1024);

    // At the limit minus one byte it is transformed.
    qvtest::WriteFile(in, std::string((1 << 20) - 1, 'a'));
    EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(out).c_str()), 1);
    // The too-large flag is cleared by the next call.
    EXPECT_FALSE(stage.InputTooLarge());
  }
}

TEST(FrameTest, ErrorCopiesPastTheCapLoseTheOldestFirst) {
  TempFolder dir;
  // Five copies of 64 KiB, oldest first; other names are never counted.
  const std::vector<std::string> copies = {"a.rl.bad", "b.pfl.bad", "c.rl.held", "d.rl.bad", "e.rl.bad"};
  for (size_t i = 0; i < copies.size(); ++i) {
    qvtest::WriteFile(dir / copies[i], std::string(64 << 10, 'x'));
    // Modification times of 1000000 + i seconds make list order the age order, so "a.rl.bad" is
    // the oldest.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(1000000 + i), 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / copies[i]).c_str(), times, 0), 0);
  }
  // 1 MiB files whose names do not end in an error extension; if they were counted, any cap here
  // would be exceeded.
  for (const char* other : {"f.rl", "g.pfl", "h.bad.rl"}) qvtest::WriteFile(dir / other, std::string(1 << 20, 'y'));
  struct stat one{};
  ASSERT_EQ(stat((dir / "a.rl.bad").c_str(), &one), 0);
  // The disk usage of one 64 KiB copy in bytes, counted from 512-byte blocks. The expected results
  // show the cap is measured in this usage, not in st_size.
  const std::uint64_t each = static_cast<std::uint64_t>(one.st_blocks) * 512;

  const std::vector<std::u16string> extensions = {u"bad", u"held"};
  // Five copies use 5*each, within a cap of 5*each, so nothing is removed. A cap of 3*each removes
  // the two oldest, a and b, leaving 3*each; the list names them oldest first. ".pfl.bad" and
  // ".held" count like ".rl.bad".
  EXPECT_TRUE(FileTransformation::PruneErrorCopies(qv::platform::PosixFileSystem(), Wide(dir.path()), extensions, 5 * each).empty());
  EXPECT_EQ(FileTransformation::PruneErrorCopies(qv::platform::PosixFileSystem(), Wide(dir.path()), extensions, 3 * each),
            (std::vector<std::u16string>{Wide(dir / "a.rl.bad"), Wide(dir / "b.pfl.bad")}));
  for (const char* kept : {"c.rl.held", "d.rl.bad", "e.rl.bad", "f.rl", "g.pfl", "h.bad.rl"}) {
    EXPECT_TRUE(Exists(dir / kept)) << kept;
  }
}

TEST(FrameTest, RemoveIfEmptyDecidesUnderTheLockWithTheOpenFile) {
  struct Case {
    const char* what;
    std::function<void(const TempFolder&)> prepare;
    bool lock;
    bool removed;
  };
  // Only a plain, unlocked, zero-length file is removed. A held file, a symlink to an empty file,
  // a file with bytes and a missing file all stay as they are.
  const Case cases[] = {
      {"empty", [](const TempFolder& d) { qvtest::WriteFile(d / "x.rl", ""); }, false, true},
      {"has bytes", [](const TempFolder& d) { qvtest::WriteFile(d / "x.rl", "a"); }, false, false},
      {"held by its writer", [](const TempFolder& d) { qvtest::WriteFile(d / "x.rl", ""); }, true, false},
      {"a link to an empty file",
       [](const TempFolder& d) {
         qvtest::WriteFile(d / "empty", "");
         ASSERT_EQ(symlink((d / "empty").c_str(), (d / "x.rl").c_str()), 0);
       },
       false, false},
      {"missing", [](const TempFolder&) {}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempFolder dir;
    c.prepare(dir);
    // Recorded before the call, so the missing case expects false both before and after.
    const bool existed = Exists(dir / "x.rl");
    std::optional<qvtest::HeldLock> held;
    if (c.lock) held.emplace(dir / "x.rl");
    EXPECT_EQ(FileTransformation::RemoveIfEmpty(qv::platform::PosixFileSystem(), Wide(dir / "x.rl")), c.removed);
    EXPECT_EQ(Exists(dir / "x.rl"), existed && !c.removed);
  }
}

TEST(FrameTest, ErrorCopyThatCannotBeMadeLeavesInputUnmarked) {
  TempFolder dir;
  const std::string in = dir / "x.rl";
  qvtest::WriteFile(in, kContent);
  // A folder at the error-copy path makes the copy impossible. The result is still 7, but the
  // input keeps its bytes and no output appears.
  ASSERT_EQ(mkdir((in + ".bad").c_str(), 0755), 0);
  TestStage stage(Behaviour::kReturnFalse, u"bad");
  EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), Wide(dir / "x.pfl.tmp").c_str()), 7);
  EXPECT_EQ(ReadFile(in), kContent);
  EXPECT_FALSE(Exists(dir / "x.pfl.tmp"));
}

}  // namespace
