/*
 * Tests ReplaceFileAtomically, RemoveStaleTemporaries and ReadWholeFile against the real
 * PosixFileSystem, and uses FaultInjectingFileSystem to fail one chosen step with a chosen errno.
 * Each test works in a fresh temporary folder that holds one target file, so counting the folder's
 * entries shows whether a temporary was left behind. Every result is an errno value, with 0
 * meaning success.
 */
#include "platform/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/file_system.h"
#include "tests/platform/temp_dir.h"
#include "tests/support/fault_file_system.h"

namespace qv::platform {
namespace {

// Counts every entry of the folder, files and subfolders alike, without recursing. The tests
// expect 1 once only the target remains.
size_t EntriesIn(const std::string& folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  qvtest::TempFolder dir_;
  std::string path_ = dir_ / "state.xml";
};

TEST_F(AtomicFileTest, ReplacesTheFileWithTheModeAskedFor) {
  qvtest::WriteText(path_, "old");
  // Under a umask of 077 a plain create with 0644 would come out as 0600, so the 0644 check below
  // shows that the mode asked for wins over the umask.
  const mode_t oldMask = ::umask(077);
  // The string_view carries its length of 9, so the embedded zero byte and "bytes" after it are
  // written too. A bare literal would stop at "new".
  const int rc = ReplaceFileAtomically(PosixFileSystem(), path_, 0644, std::string_view("new\0bytes", 9));
  ::umask(oldMask);
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(qvtest::ReadText(path_), std::string("new\0bytes", 9));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(EntriesIn(dir_.path()), 1u);  // no temporary left behind
}

// A failure at any step before the rename leaves the old file whole and no
// temporary; a failure to sync the folder is reported with the new file in place.
TEST_F(AtomicFileTest, FailedStepKeepsTheOldFile) {
  const struct {
    qvtest::FsOp step;
    int error;
    const char* expected;
  } cases[] = {
      {qvtest::FsOp::kOpen, EACCES, "old"},
      {qvtest::FsOp::kWrite, ENOSPC, "old"},
      {qvtest::FsOp::kSync, EIO, "old"},
      {qvtest::FsOp::kRename, EXDEV, "old"},
      {qvtest::FsOp::kSyncFolder, EIO, "new"},
  };
  for (const auto& c : cases) {
    // The step is printed as its integer value, so a failing case can be told apart from the
    // others.
    SCOPED_TRACE(static_cast<int>(c.step));
    qvtest::WriteText(path_, "old");
    qvtest::FaultInjectingFileSystem fs(PosixFileSystem());
    // Only the first call of the chosen step fails; all other calls go through to the real file
    // system.
    fs.FailNth(c.step, 1, c.error);
    // The injected errno comes back unchanged as the result of the replace.
    EXPECT_EQ(ReplaceFileAtomically(fs, path_, 0644, "new"), c.error);
    EXPECT_EQ(qvtest::ReadText(path_), c.expected);
    // One entry means the temporary was removed in every case, even when the rename or the folder
    // sync failed.
    EXPECT_EQ(EntriesIn(dir_.path()), 1u);
  }
}

TEST_F(AtomicFileTest, TemporariesOfKilledWritersAreRemoved) {
  // A pid that no process has: the highest a pid can be is below 2^22.
  const std::string dead = "99999999";
  const std::string mine = std::to_string(::getpid());
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".UploadEntries.bin.tmp." + dead + ".0123456789abcdef", true},
      {".LogState.xml.tmp." + dead + ".fedcba9876543210", true},
      {".LogState.xml.tmp." + mine + ".0123456789abcdef", false},  // a write of a running process
      {".LogState.xml.tmp." + dead + ".0123456789ABCDEF", false},  // not a name the writer makes
      {".LogState.xml.tmp." + dead + ".0123", false},
      {"LogState.xml.tmp." + dead + ".0123456789abcdef", false},
      {"LogState.xml", false},
  };
  // Every name gets a file, but only the two dead-pid names with 16 lowercase hex digits are
  // expected to go, hence the count of 2 below.
  for (const auto& c : cases) qvtest::WriteText(dir_ / c.name, "partial");
  // A folder whose name matches the pattern must survive, as the is_directory check at the end
  // confirms.
  std::filesystem::create_directory(dir_ / (".folder.tmp." + dead + ".0123456789abcdef"));
  // The result is the number of temporaries removed: 2 here, while the other names stay.
  EXPECT_EQ(RemoveStaleTemporaries(PosixFileSystem(), dir_.path()), 2);
  for (const auto& c : cases) EXPECT_EQ(std::filesystem::exists(dir_ / c.name), !c.removed) << c.name;
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / (".folder.tmp." + dead + ".0123456789abcdef")));
}

TEST_F(AtomicFileTest, WriteIntoMissingFolderFails) {
  // The folder "missing" is never created, so no temporary can be made in it and ENOENT comes
  // back.
  EXPECT_EQ(ReplaceFileAtomically(PosixFileSystem(), dir_ / "missing/state.xml", 0644, "x"), ENOENT);
}

TEST_F(AtomicFileTest, ReadWholeFileRefusesWhatIsNotASmallRegularFile) {
  qvtest::WriteText(dir_ / "small", "12345");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink((dir_ / "small").c_str(), (dir_ / "link").c_str()), 0);
  const struct {
    std::string name;
    size_t limit;
    int result;
    std::string bytes;
  } cases[] = {
      {"small", 5, 0, "12345"},
      {"small", 4, EFBIG, ""},
      {"missing", 10, ENOENT, ""},
      {"fifo", 10, EINVAL, ""},  // must not block
      {"link", 10, ELOOP, ""},
      {"", 10, EINVAL, ""},  // the folder itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The output starts as "stale", so each case also shows that it is overwritten on success and
    // emptied on every failure.
    std::string bytes = "stale";
    // An empty name stands for the test folder itself.
    EXPECT_EQ(ReadWholeFile(PosixFileSystem(), c.name.empty() ? dir_.path() : dir_ / c.name, &bytes, c.limit), c.result);
    EXPECT_EQ(bytes, c.bytes);
  }
}

}  // namespace
}  // namespace qv::platform
