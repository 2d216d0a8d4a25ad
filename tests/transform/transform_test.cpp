// The process-and-filter stage over real files: the processed log of a small
// raw log byte for byte, the fate of input, output and error copy for every
// result, files it must never open, and a full disk.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "logs/filter_factory.h"
#include "logs/process_and_filter.h"
#include "tests/frame/temp_folder.h"
#include "tests/support/fault_file_system.h"
#include "tests/transform/transform_helpers.h"

namespace {

using Quarvelon::Logs::AddPolicyFilters;
using Quarvelon::Logs::FilterSpec;
using Quarvelon::Logs::kFilterRegex;
using Quarvelon::Logs::ProcessAndFilter;
using qvtest::Exists;
using qvtest::RawLog;
using qvtest::ReadFile;
using qvtest::Wide;

const std::u16string kDropTmpPaths =
    u"<RegExFilter><RegExRule keep=\"0\"><RegExObject field=\"11\" expression=\".*\\.tmp\"/></RegExRule>"
    u"</RegExFilter>";
const std::u16string kDropAll = u"<RegExFilter><RegExRule keep=\"0\"/></RegExFilter>";

const std::string kValid = RawLog(u"1:code|2:utc|17\r\n7|t1|m1\r\n8|t2|m2\r\n");
const std::string kOneInvalidLine = RawLog(u"1|2\r\n7|t\r\nno second field\r\n8|u\r\n");
const std::string kInvalidDeclaration = RawLog(u"1|5\r\n7|t\r\n");
const std::u16string kHead =
    u"\uFEFF\r\n<logs version=\"1\" endpointid=\"\" endpoint=\"host.example\" timestamp=\"2024-01-01 00:00:00\">\r\n";

class TransformTest : public testing::Test {
 protected:
  int Run(ProcessAndFilter& stage) { return stage.TransformFile(Wide(in).c_str(), Wide(out).c_str()); }

  qvtest::TransformMachine machine;
  qvtest::TempFolder dir;
  const std::string in = dir / "x.rl";
  const std::string out = dir / "x.pfl.tmp";
  const std::string copy = in + ".bad";
};

TEST_F(TransformTest, SmallRawLogGivesItsProcessedLogByteForByte) {
  qvtest::WriteFile(in, *ReadFile(QV_TEST_DATA_DIR "/transform/data/small.rl"));
  ProcessAndFilter stage(0, u"bad", &machine.crypto, machine.env);
  stage.GetWriter().SetHeader(u"EP-1&2", nullptr, nullptr);
  ASSERT_EQ(AddPolicyFilters(stage, {FilterSpec{kFilterRegex, kDropTmpPaths}}), 1u);

  EXPECT_EQ(Run(stage), 1);
  const std::string expected = *ReadFile(QV_TEST_DATA_DIR "/transform/data/small.pfl.txt");
  EXPECT_EQ(ReadFile(out), qv::platform::Utf16ToLeBytes(qv::platform::Utf8ToUtf16(expected)));
  EXPECT_FALSE(Exists(in));
  EXPECT_FALSE(Exists(copy));
}

TEST_F(TransformTest, ResultsAndWhatBecomesOfTheFiles) {
  enum Input { kGone, kUntouched };
  struct Case {
    const char* name;
    std::optional<std::string> input;  // nothing: no input file
    const char16_t* errorExtension;
    std::u16string filter;  // a regex rule document, or none
    bool outputIsFolder;
    int expected;
    Input inputAfter;
    std::optional<std::u16string> output;  // the whole document, when one is kept
    bool errorCopy;
  };
  const Case cases[] = {
      {"valid", kValid, u"bad", u"", false, 1, kGone, std::nullopt, false},
      {"every record dropped", kValid, u"bad", kDropAll, false, 1, kGone, kHead + u"</logs>", false},
      {"first byte is the done marker", std::string("\0\xFE" "1|2", 5), u"bad", u"", false, 3, kGone,
       std::nullopt, false},
      {"missing input", std::nullopt, u"bad", u"", false, 4, kGone, std::nullopt, false},
      {"empty input", std::string(), u"bad", u"", false, 5, kGone, std::nullopt, true},
      {"empty input, no error extension", std::string(), u"", u"", false, 5, kUntouched, std::nullopt, false},
      {"output cannot be created", kValid, u"bad", u"", true, 6, kUntouched, std::nullopt, false},
      {"one invalid data line", kOneInvalidLine, u"bad", u"", false, 7, kGone, std::nullopt, true},
      {"one invalid data line, no error extension", kOneInvalidLine, nullptr, u"", false, 7, kUntouched,
       std::nullopt, false},
      {"invalid declaration", kInvalidDeclaration, u"bad", u"", false, 7, kGone, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempFolder folder;
    const std::string input = folder / "x.rl";
    const std::string output = folder / "x.pfl.tmp";
    if (c.input) qvtest::WriteFile(input, *c.input);
    if (c.outputIsFolder) {
      ASSERT_EQ(mkdir(output.c_str(), 0755), 0);
    }
    ProcessAndFilter stage(0, c.errorExtension, &machine.crypto, machine.env);
    if (!c.filter.empty()) {
      ASSERT_EQ(AddPolicyFilters(stage, {FilterSpec{kFilterRegex, c.filter}}), 1u);
    }

    // A failed input without an error extension is offered again at every
    // pass, with the same outcome.
    const int passes = c.inputAfter == kUntouched ? 2 : 1;
    for (int pass = 0; pass < passes; ++pass) {
      EXPECT_EQ(stage.TransformFile(Wide(input).c_str(), Wide(output).c_str()), c.expected);
    }
    if (c.inputAfter == kGone) {
      EXPECT_FALSE(Exists(input));
    } else {
      EXPECT_EQ(ReadFile(input), c.input);
    }
    if (c.expected == 1) {
      const std::string document = ReadFile(output).value_or("");
      if (c.output) {
        EXPECT_EQ(document, qv::platform::Utf16ToLeBytes(*c.output));
      }
      const std::u16string text = qv::platform::Utf16FromLeBytes(document);
      EXPECT_EQ(text.rfind(kHead, 0), 0u);
      EXPECT_TRUE(text.ends_with(u"  </log>\r\n</logs>") || c.output);
    } else if (!c.outputIsFolder) {
      EXPECT_FALSE(Exists(output));
    }
    EXPECT_EQ(Exists(input + ".bad"), c.errorCopy);
    if (c.errorCopy) {
      EXPECT_EQ(ReadFile(input + ".bad"), c.input);
    }
  }

  ProcessAndFilter stage(0, u"bad", &machine.crypto, machine.env);
  qvtest::WriteFile(in, kValid);
  EXPECT_EQ(stage.TransformFile(nullptr, Wide(out).c_str()), 2);
  EXPECT_EQ(stage.TransformFile(Wide(in).c_str(), nullptr), 2);
  EXPECT_EQ(ReadFile(in), kValid);
  EXPECT_FALSE(Exists(out));
}

// The log folder is writable by other components: a link or a special file
// planted under a pipeline name must never lead the stage to read, truncate
// or delete another file, nor block it.
TEST_F(TransformTest, LinksAndSpecialFilesAreNeverFollowedOrTruncated) {
  enum Plant { kSymlinkInput, kHardLinkInput, kFifoInput, kSymlinkOutput, kHardLinkOutput, kSymlinkErrorCopy };
  struct Case {
    const char* name;
    Plant plant;
    int expected;
  };
  const Case cases[] = {
      {"symbolic link as input", kSymlinkInput, 4},
      {"input with a second hard link", kHardLinkInput, 4},
      {"FIFO as input", kFifoInput, 4},
      {"symbolic link at the output name", kSymlinkOutput, 6},
      {"hard link at the output name", kHardLinkOutput, 6},
      {"symbolic link at the error copy name", kSymlinkErrorCopy, 7},
  };
  const std::string kVictimBytes = "precious bytes of another file";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    qvtest::TempFolder folder;
    const std::string input = folder / "x.rl";
    const std::string output = folder / "x.pfl.tmp";
    const std::string victim = folder / "victim";
    qvtest::WriteFile(victim, c.plant == kSymlinkInput || c.plant == kHardLinkInput ? kValid : kVictimBytes);
    const std::string victimBefore = *ReadFile(victim);
    std::optional<std::string> inputBytes = c.plant == kSymlinkErrorCopy ? kOneInvalidLine : kValid;
    switch (c.plant) {
      case kSymlinkInput:
        ASSERT_EQ(symlink(victim.c_str(), input.c_str()), 0);
        inputBytes.reset();
        break;
      case kHardLinkInput:
        ASSERT_EQ(link(victim.c_str(), input.c_str()), 0);
        inputBytes.reset();
        break;
      case kFifoInput:
        ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
        inputBytes.reset();
        break;
      case kSymlinkOutput:
        ASSERT_EQ(symlink(victim.c_str(), output.c_str()), 0);
        break;
      case kHardLinkOutput:
        ASSERT_EQ(link(victim.c_str(), output.c_str()), 0);
        break;
      case kSymlinkErrorCopy:
        ASSERT_EQ(symlink(victim.c_str(), (input + ".bad").c_str()), 0);
        break;
    }
    if (inputBytes) qvtest::WriteFile(input, *inputBytes);

    ProcessAndFilter stage(0, u"bad", &machine.crypto, machine.env);
    EXPECT_EQ(stage.TransformFile(Wide(input).c_str(), Wide(output).c_str()), c.expected);
    EXPECT_EQ(ReadFile(victim), victimBefore);
    EXPECT_TRUE(Exists(input));
    if (inputBytes) {  // untouched, for a later pass
      EXPECT_EQ(ReadFile(input), inputBytes);
    }
    if (c.plant != kSymlinkOutput && c.plant != kHardLinkOutput) {
      EXPECT_FALSE(Exists(output));
    }
  }
}

// A write the file system refuses is the machine's fault: the partial output
// goes, the input stays as it was (no error copy, no mark) for a later pass.
// The refusal is that of a file-size limit, which fails the write with EFBIG
// exactly as a full disk fails it with ENOSPC.
TEST_F(TransformTest, RefusedOutputKeepsTheInputForALaterPass) {
  std::u16string text = u"1|2|17\r\n";
  for (int i = 0; i < 200; ++i) text += u"7|2024-01-02 03:04:05.123|a message long enough to fill the disk\r\n";
  const std::string bytes = RawLog(text);
  qvtest::WriteFile(in, bytes);
  qvtest::FaultInjectingFileSystem fs(qv::platform::PosixFileSystem());
  const qv::platform::Env env = machine.env.WithFileSystem(fs);
  ProcessAndFilter stage(0, u"bad", &machine.crypto, env);

  // The disk takes 8 KiB of the output, then nothing more.
  fs.Inject({.op = qvtest::FsOp::kWrite, .nth = 1, .persistent = true, .error = EFBIG,
             .paths = qvtest::PathEndsWith(out), .keepBytes = 8192});
  const int result = Run(stage);
  fs.ClearFaults();

  EXPECT_EQ(result, 8);
  EXPECT_EQ(stage.LastOutputError(), EFBIG);
  EXPECT_EQ(ReadFile(in), bytes);
  EXPECT_FALSE(Exists(out));
  EXPECT_FALSE(Exists(copy));

  EXPECT_EQ(Run(stage), 1);
  EXPECT_FALSE(Exists(in));
  EXPECT_GT(ReadFile(out).value_or("").size(), 8192u);
}

// A rule the regex engine gives up on for one record (catastrophic
// backtracking) counts as not matching that record; every record is still
// written and the file succeeds.
TEST_F(TransformTest, ExpressionTheEngineGivesUpOnSparesTheFile) {
  std::u16string words;
  for (int i = 0; i < 30; ++i) words += u"word ";
  words += u"!";
  qvtest::WriteFile(in, RawLog(u"1:code|2:utc|17\r\n7|t1|short\r\n8|t2|" + words + u"\r\n9|t3|end!\r\n"));
  ProcessAndFilter stage(0, u"bad", &machine.crypto, machine.env);
  const std::u16string dropWords =
      u"<RegExFilter><RegExRule keep=\"0\"><RegExObject field=\"17\" expression=\"^(\\w+\\s?)*$\"/></RegExRule>"
      u"</RegExFilter>";
  ASSERT_EQ(AddPolicyFilters(stage, {FilterSpec{kFilterRegex, dropWords}}), 1u);

  EXPECT_EQ(Run(stage), 1);
  EXPECT_EQ(stage.AbandonedMatches(), 1u);
  const std::u16string text = qv::platform::Utf16FromLeBytes(ReadFile(out).value_or(""));
  EXPECT_EQ(text.find(u"value=\"short\""), std::u16string::npos);  // matched, dropped
  EXPECT_NE(text.find(u"code=\"8\""), std::u16string::npos);       // given up on, kept
  EXPECT_NE(text.find(u"code=\"9\""), std::u16string::npos);
  EXPECT_FALSE(Exists(copy));
}

// A raw log at the size limit is not read: a sparse one (a hole, almost no
// disk) is renamed aside, never copied out as real zeros.
TEST_F(TransformTest, RawLogAtTheSizeLimitIsRenamedAsideNotCopied) {
  qvtest::WriteFile(in, RawLog(u"1|2\r\n7|t\r\n"));
  ASSERT_EQ(truncate(in.c_str(), static_cast<off_t>(Quarvelon::Logs::Parser::kMaxFileSize)), 0);
  ProcessAndFilter stage(0, u"bad", &machine.crypto, machine.env);
  EXPECT_EQ(Run(stage), 7);
  EXPECT_FALSE(Exists(in));
  EXPECT_FALSE(Exists(out));
  struct stat st{};
  ASSERT_EQ(stat(copy.c_str(), &st), 0);
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), Quarvelon::Logs::Parser::kMaxFileSize);
  EXPECT_LT(st.st_blocks, 1024);  // the hole was not written
}

}  // namespace
