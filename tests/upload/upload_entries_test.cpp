/*
 * Tests the upload ledger's archive format and its file handling. EncodeUploadEntries writes a
 * text archive made of a signature header, a count, and each entry as length-prefixed
 * little-endian UTF-16 strings plus a time, and DecodeUploadEntries reads it back.
 * SaveUploadEntries writes UploadEntries.bin into a given folder, and LoadUploadEntries reads a
 * file and then drops entries older than one day by the clock. The cases cover byte-exact output,
 * round trips of awkward string data, damaged archives that keep what was read, and failed saves
 * that leave the previous file whole.
 */
#include "logmgr/upload_entries.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/file_system.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fault_file_system.h"
#include "test_support.h"

namespace {

using namespace std::string_literals;
using uploadtest::ReadFile;
using uploadtest::TempFolder;
using uploadtest::W;
using uploadtest::WriteFile;

constexpr uint64_t kNow = 133485408000000000ULL;  // 2024-01-01T00:00:00Z

// The archive stores string data as the raw little-endian bytes of each UTF-16 unit, so expected
// output is built the same way.
std::string Le(std::u16string_view text) { return qv::platform::Utf16ToLeBytes(text); }

// Appends in order and keeps duplicates, matching what the archive preserves.
UploadEntries Ledger(std::initializer_list<UploadEntry> entries) {
  UploadEntries ledger;
  for (const UploadEntry& entry : entries) ledger.Append(entry);
  return ledger;
}

TEST(UploadEntriesFormat, WritesTheArchiveByteForByte) {
  // The "5" is the library version, as the refusal test's "newer library version" case shows by
  // changing it to 6.
  const std::string header = "22 serialization::archive 5 0 0 0 0 ";
  struct Case {
    const char* what;
    UploadEntries ledger;
    std::string bytes;
  };
  // Only the first entry carries the extra "0 0 0" class preamble, and the archive ends in CR LF.
  // In the last case, "\n" is the bytes 0A 00, stored as CR LF NUL, and U+0A0A is 0A 0A, stored as
  // CR LF CR LF.
  const Case cases[] = {
      {"empty", Ledger({}), header + "0 0\r\n"},
      {"one entry has the class preamble",
       Ledger({{u"/l/a.cl", u"{B}", kNow}}),
       header + "1 0 0 0 7 " + Le(u"/l/a.cl") + " 3 " + Le(u"{B}") + " 133485408000000000\r\n"},
      {"later entries have none; same file twice is kept twice",
       Ledger({{u"/l/a.cl", u"{B}", 1}, {u"/l/a.cl", u"{C}", 2}}),
       header + "2 0 0 0 7 " + Le(u"/l/a.cl") + " 3 " + Le(u"{B}") + " 1 7 " + Le(u"/l/a.cl") + " 3 " +
           Le(u"{C}") + " 2\r\n"},
      {"empty strings", Ledger({{u"", u"", 0}}), header + "1 0 0 0 0  0  0\r\n"},
      {"every LF byte, also inside string data, is stored as CR LF",
       Ledger({{u"\n", u"\u0A0A", 10}}), header + "1 0 0 0 1 \r\n\0 1 \r\n\r\n 10\r\n"s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeUploadEntries(c.ledger), c.bytes) << c.what;
    // Starting from a stale entry shows that decoding replaces the contents rather than appending
    // to them.
    UploadEntries back = Ledger({{u"stale", u"x", 1}});
    EXPECT_TRUE(DecodeUploadEntries(c.bytes, &back)) << c.what;
    EXPECT_EQ(back, c.ledger) << c.what;
  }
}

// The cases include U+0A0D, whose bytes are already CR LF: it is stored as CR CR LF and decodes
// back. Leading spaces and NULs also survive, so string data is read by its counted length.
TEST(UploadEntriesFormat, StringDataSurvivesTheTextModeTranslation) {
  // Units whose bytes are LF, CR, CR LF pairs, Ctrl-Z (data, not an end of
  // file), NUL and spaces.
  const std::u16string awkward[] = {
      u"a\nb",    u"\u0A0D",  u"\u0D0A",     u"\r",       u"\r\n",    u"x\u001A y",
      u"\u1A00",  u"\0\0"s,   u"  lead",     std::u16string{char16_t(0xFFFF), char16_t(0xD800)}, u"\u0D0D\u0A0A",
  };
  UploadEntries ledger;
  uint64_t time = 0;
  // Distinct times, and a value that differs from its key, make a swapped or shifted field show up
  // in the comparison.
  for (const std::u16string& text : awkward) ledger.Append(UploadEntry(text, text + u"!", time++));
  UploadEntries back;
  ASSERT_TRUE(DecodeUploadEntries(EncodeUploadEntries(ledger), &back));
  EXPECT_EQ(back, ledger);
}

TEST(UploadEntriesFormat, RefusesDamagedArchivesKeepingWhatWasRead) {
  const std::string good = EncodeUploadEntries(Ledger({{u"/a", u"{1}", 1}, {u"/b", u"{2}", 2}}));
  struct Case {
    const char* what;
    std::string bytes;
    size_t entriesLeft;  // SIZE_MAX: the previous contents stay
  };
  const size_t kUntouched = SIZE_MAX;
  // Faults in the signature or library version leave the ledger untouched. Later faults clear it
  // and keep only the entries read before the damage, for example 2 when the count claims 3.
  const Case cases[] = {
      {"empty", "", kUntouched},
      {"wrong signature", "22 serialization::archivX 5 0 0 0 0 0 0\n", kUntouched},
      {"short signature", "21 serialization::archiv 5 0 0 0 0 0 0\n", kUntouched},
      {"newer library version", "22 serialization::archive 6 0 0 0 0 0 0\n", kUntouched},
      {"newer class version", "22 serialization::archive 5 0 1 0 0 0 0\n", 0},
      {"newer entry class version", "22 serialization::archive 5 0 0 0 0 1 0 0 1 1 a\0 1 b\0 3\n"s, 0},
      {"count not a number", "22 serialization::archive 5 0 0 0 0 x 0\n", 0},
      {"count larger than the entries",
       "22 serialization::archive 5 0 0 0 0 3 0 0 0 1 a\0 1 b\0 1 1 c\0 1 d\0 2\n"s, 2},
      {"string cut short", good.substr(0, good.find(Le(u"{2}")) + 1), 1},
      {"length beyond the end", "22 serialization::archive 5 0 0 0 0 1 0 0 0 99999999999 a"s, 0},
  };
  for (const Case& c : cases) {
    UploadEntries ledger = Ledger({{u"old", u"x", 1}, {u"old2", u"y", 2}, {u"old3", u"z", 3}});
    EXPECT_FALSE(DecodeUploadEntries(c.bytes, &ledger)) << c.what;
    EXPECT_EQ(ledger.size(), c.entriesLeft == kUntouched ? 3 : c.entriesLeft) << c.what;
  }
}

TEST(UploadEntriesFormat, ReadsArchivesOfOlderLibraryVersionsAndLooseWhitespace) {
  UploadEntries ledger;
  // An older library version is accepted, any run of whitespace separates fields, and no trailing
  // CR LF is required.
  ASSERT_TRUE(DecodeUploadEntries("22 serialization::archive 4\n0 0\t0 0  1 0 0 0 1 a\0 1 b\0   7"s, &ledger));
  EXPECT_EQ(ledger, Ledger({{u"a", u"b", 7}}));
}

class UploadEntriesFileTest : public ::testing::Test {
 protected:
  TempFolder folder_;
  qv::platform::FileSystem& fs_ = qv::platform::PosixFileSystem();
  qv::platform::FakeClock clock_{kNow};
};

TEST_F(UploadEntriesFileTest, SavesToThePersistFolderAndLoadsBack) {
  // A path containing LF checks the translation through a real file.
  const UploadEntries ledger = Ledger({{W(folder_ / "a.cl"), u"{A}", kNow}, {u"/x\n.cl", u"{B}", kNow}});
  ASSERT_TRUE(SaveUploadEntries(fs_, ledger, W(folder_.path())));
  EXPECT_EQ(ReadFile(folder_ / "UploadEntries.bin"), EncodeUploadEntries(ledger));
  UploadEntries back;
  EXPECT_TRUE(LoadUploadEntries(fs_, back, W(folder_ / "UploadEntries.bin"), clock_));
  EXPECT_EQ(back, ledger);

  // Saving an empty ledger replaces the file, and loading it then yields no entries.
  ASSERT_TRUE(SaveUploadEntries(fs_, UploadEntries(), W(folder_.path())));
  EXPECT_TRUE(LoadUploadEntries(fs_, back, W(folder_ / "UploadEntries.bin"), clock_));
  EXPECT_TRUE(back.empty());
}

TEST_F(UploadEntriesFileTest, LoadDropsEntriesOlderThanOneDayToTheUnit) {
  const uint64_t day = 864000000000ULL;
  // An entry exactly one day old is kept while one a single unit older is dropped, and future
  // times are kept.
  const UploadEntries ledger = Ledger({{u"/a", u"{1}", kNow - day - 1},
                                       {u"/b", u"{2}", kNow - day},
                                       {u"/c", u"{3}", kNow},
                                       {u"/d", u"{4}", kNow + day}});
  WriteFile(folder_ / "UploadEntries.bin", EncodeUploadEntries(ledger));
  UploadEntries back;
  ASSERT_TRUE(LoadUploadEntries(fs_, back, W(folder_ / "UploadEntries.bin"), clock_));
  EXPECT_EQ(back, Ledger({{u"/b", u"{2}", kNow - day}, {u"/c", u"{3}", kNow}, {u"/d", u"{4}", kNow + day}}));
}

TEST_F(UploadEntriesFileTest, FailedLoadsLeaveNoPurge) {
  UploadEntries ledger;
  EXPECT_FALSE(LoadUploadEntries(fs_, ledger, W(folder_ / "missing.bin"), clock_));
  EXPECT_TRUE(ledger.empty());

  // Damage after an old entry: the entries read stay and are not purged.
  const std::string bytes = EncodeUploadEntries(Ledger({{u"/a", u"{1}", 1}, {u"/b", u"{2}", 2}}));
  // Cutting the last 6 bytes damages the second entry. The first survives unpurged despite being
  // far older than a day, because the purge runs only after a successful load.
  WriteFile(folder_ / "damaged.bin", bytes.substr(0, bytes.size() - 6));
  EXPECT_FALSE(LoadUploadEntries(fs_, ledger, W(folder_ / "damaged.bin"), clock_));
  EXPECT_EQ(ledger, Ledger({{u"/a", u"{1}", 1}}));
}

TEST_F(UploadEntriesFileTest, AFailedSaveLeavesThePreviousFileWhole) {
  const UploadEntries before = Ledger({{u"/a", u"{1}", 1}});
  ASSERT_TRUE(SaveUploadEntries(fs_, before, W(folder_.path())));
  // Each step of the atomic save fails once in turn, and each time the earlier file must stay
  // intact.
  for (const auto step : {qvtest::FsOp::kOpen, qvtest::FsOp::kWrite, qvtest::FsOp::kSync, qvtest::FsOp::kRename}) {
    qvtest::FaultInjectingFileSystem failing(qv::platform::PosixFileSystem());
    failing.FailNth(step, 1, ENOSPC);
    EXPECT_FALSE(SaveUploadEntries(failing, Ledger({{u"/b", u"{2}", 2}, {u"/c", u"{3}", 3}}), W(folder_.path())));
    EXPECT_EQ(ReadFile(folder_ / "UploadEntries.bin"), EncodeUploadEntries(before));
  }
  // No temporary is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path()), {}), 1);
  // A missing target folder makes the save fail.
  EXPECT_FALSE(SaveUploadEntries(fs_, before, W(folder_ / "no-such-folder")));
}

}  // namespace
