/*
 * Tests EpsXpfFile, a file wrapper whose calls return errno values instead of throwing. The tests
 * cover mode-string checks, the stored path, binary reads and writes, seek limits and closed-file
 * refusals, and handing the stream over with Detach and Attach. They also cover share modes, which
 * are enforced within one process and across a fork, and exclusive opens that refuse anything but
 * a plain single-link file. Further tests cover Rename and Remove, and exclusive streams routed
 * through a given file system, where injected failures surface as stream errors.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "tests/support/fault_file_system.h"
#include "tests/xpf/temp_dir.h"
#include "xpf/xpf_file.h"

namespace {

using Quarvelon::Xpf::EpsXpfFile;
using xpf_test::TempDir;

// Any share mode other than deny-none is exclusive, as the deny-write case below shows.
constexpr int kShared = EpsXpfFile::kShareDenyNone;
constexpr int kExclusive = EpsXpfFile::kShareDenyReadWrite;

// Every case opens the same existing file "f", so "wx" fails with EEXIST because the file is
// already there.
TEST(EpsXpfFileOpen, AppliesTheModeRule) {
  TempDir dir;
  dir.WriteFile("f", "data");
  const struct {
    const char* mode;
    int expected;
  } cases[] = {
      {"r", 0},          {"rb", 0},        {"rB", 0},        {"r+", 0},
      {"a+", 0},         {"a", 0},         {"r+cnSR", 0},  // 7 characters once "b" is added
      {"r+bcnSR", 0},    {"r+cnSRT", EINVAL},  // would need an 8th character
      {"rt", EINVAL},    {"rbb", EINVAL},  {"r++", EINVAL},  {"q", EINVAL},
      {"rx", EINVAL},    {"", EINVAL},     {nullptr, EINVAL}, {"wx", EEXIST},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode != nullptr ? c.mode : "(null)");
    EpsXpfFile file;
    // The open state must match the result: open exactly when 0 is returned.
    EXPECT_EQ(file.Open(dir.WidePath("f"), c.mode), c.expected);
    EXPECT_EQ(file.IsOpen(), c.expected == 0);
  }
  EXPECT_EQ(dir.ReadFile("f"), "data");  // no refused open truncated it
}

// Each refused open leaves GetPath empty; the path is stored only on success and cleared again by
// Close.
TEST(EpsXpfFileOpen, KeepsThePathAndRefusesMissingArguments) {
  TempDir dir;
  EpsXpfFile file;
  EXPECT_EQ(file.Open(static_cast<const char16_t*>(nullptr), "r"), EINVAL);
  EXPECT_EQ(file.Open(u"", "r"), EINVAL);
  // 0x99 is not one of the share constants, so the open is refused before the file is touched.
  EXPECT_EQ(file.Open(dir.WidePath("f"), "w", 0x99), EINVAL);
  EXPECT_EQ(file.Open(dir.WidePath("missing"), "r"), ENOENT);
  EXPECT_EQ(file.GetPath(), u"");

  ASSERT_EQ(file.Open(dir.WidePath("f"), "w"), 0);
  EXPECT_EQ(file.GetPath(), dir.WidePath("f"));
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(file.GetPath(), u"");
  EXPECT_FALSE(file.IsOpen());
}

// The bytes include CR LF, a bare LF and 0x1A, which must all round-trip unchanged, with no
// text-mode translation.
TEST(EpsXpfFileIo, ReadsWritesSizesWithoutTranslation) {
  TempDir dir;
  EpsXpfFile file;
  ASSERT_EQ(file.Open(dir.WidePath("f"), "w+"), 0);
  const std::string bytes("a\r\nb\n\x1A" "c", 7);
  std::size_t count = 0;
  ASSERT_EQ(file.Write(bytes.data(), bytes.size(), count), 0);
  EXPECT_EQ(count, bytes.size());

  ASSERT_EQ(file.Seek(2, SEEK_SET), 0);
  std::uint64_t size = 0;
  ASSERT_EQ(file.GetSize(size), 0);
  EXPECT_EQ(size, bytes.size());
  std::int64_t position = -1;
  ASSERT_EQ(file.Tell(position), 0);
  EXPECT_EQ(position, 2);  // GetSize put the position back

  char buffer[16] = {};
  EXPECT_EQ(file.Read(buffer, sizeof buffer, count), 0);  // short read at the end: 0
  EXPECT_EQ(std::string(buffer, count), bytes.substr(2));
  EXPECT_TRUE(file.IsEof());
  // A read at end of file is still a success: it returns 0 with count 0.
  EXPECT_EQ(file.Read(buffer, sizeof buffer, count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file.Close(), 0);
  EXPECT_EQ(dir.ReadFile("f"), bytes);
}

// "a" opens the file write-only, so the read fails. The errno is returned, and count is reset from
// 9 to 0.
TEST(EpsXpfFileIo, ShortReadOtherThanEndGivesTheErrno) {
  TempDir dir;
  dir.WriteFile("f", "data");
  EpsXpfFile file;
  ASSERT_EQ(file.Open(dir.WidePath("f"), "a"), 0);  // write-only
  char buffer[4];
  std::size_t count = 9;
  EXPECT_EQ(file.Read(buffer, sizeof buffer, count), EBADF);
  EXPECT_EQ(count, 0u);
}

// In these cases 2147483646 is the largest offset accepted from the start; 2147483647 and anything
// larger, a SEEK_END offset below the 32-bit minimum, an unknown origin and a negative position
// all give EINVAL.
TEST(EpsXpfFileIo, RefusesSeeksAtTheLimitAndBadArguments) {
  TempDir dir;
  EpsXpfFile file;
  ASSERT_EQ(file.Open(dir.WidePath("f"), "w+"), 0);
  const struct {
    std::int64_t offset;
    int origin;
    int expected;
  } cases[] = {
      {2147483646, SEEK_SET, 0},
      {2147483647, SEEK_SET, EINVAL},
      {INT64_C(1) << 40, SEEK_SET, EINVAL},
      {-2147483648LL - 1, SEEK_END, EINVAL},
      {0, 7, EINVAL},
      {-1, SEEK_SET, EINVAL},  // before the start
      {0, SEEK_END, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    EXPECT_EQ(file.Seek(c.offset, c.origin), c.expected);
  }

  char buffer[1];
  std::size_t count = 0;
  EXPECT_EQ(file.Read(nullptr, 1, count), EINVAL);
  EXPECT_EQ(file.Write(nullptr, 1, count), EINVAL);
  EpsXpfFile closed;
  std::uint64_t size = 0;
  EXPECT_EQ(closed.Read(buffer, 1, count), EINVAL);
  EXPECT_EQ(closed.Write(buffer, 1, count), EINVAL);
  EXPECT_EQ(closed.Seek(0, SEEK_SET), EINVAL);
  EXPECT_EQ(closed.GetSize(size), EINVAL);
  EXPECT_EQ(closed.Flush(), EINVAL);
  EXPECT_EQ(closed.Sync(), EINVAL);
  EXPECT_EQ(closed.Attach(nullptr), EINVAL);
  // Closing a file that was never opened is not an error.
  EXPECT_EQ(closed.Close(), 0);
}

// Detach gives up the stream without closing it and clears the path; Attach on another object
// adopts the stream, and that object's Close then flushes the write.
TEST(EpsXpfFileIo, AttachAndDetachHandOverTheStream) {
  TempDir dir;
  EpsXpfFile file;
  ASSERT_EQ(file.Open(dir.WidePath("f"), "w"), 0);
  std::FILE* stream = file.Detach();
  ASSERT_NE(stream, nullptr);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.GetPath(), u"");

  EpsXpfFile other;
  ASSERT_EQ(other.Attach(stream), 0);
  EXPECT_EQ(other.GetStream(), stream);
  std::size_t count = 0;
  EXPECT_EQ(other.Write("xy", 2, count), 0);
  EXPECT_EQ(other.Close(), 0);
  EXPECT_EQ(dir.ReadFile("f"), "xy");
}

// Only two shared opens can coexist; any exclusive side, including deny-write, makes the second
// open fail with EACCES.
TEST(EpsXpfFileSharing, ExclusiveUseConflictsWithEveryOtherOpen) {
  TempDir dir;
  dir.WriteFile("f", "data");
  const struct {
    const char* label;
    int first;
    int second;
    int expected;
  } cases[] = {
      {"exclusive, exclusive", kExclusive, kExclusive, EACCES},
      {"exclusive, shared", kExclusive, kShared, EACCES},
      {"shared, exclusive", kShared, kExclusive, EACCES},
      {"deny write counts as exclusive", EpsXpfFile::kShareDenyWrite, kShared, EACCES},
      {"shared, shared", kShared, kShared, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EpsXpfFile holder;
    ASSERT_EQ(holder.Open(dir.WidePath("f"), "r+", c.first), 0);
    EpsXpfFile second;
    // A "w+" open that loses must not truncate the holder's file.
    EXPECT_EQ(second.Open(dir.WidePath("f"), "w+", c.second), c.expected);
    if (c.expected != 0) {
      EXPECT_EQ(dir.ReadFile("f"), "data");
    }
    second.Close();
    holder.Close();
    // In the shared case the second "w+" open succeeded and truncated the file, so the content is
    // restored before the next case.
    dir.WriteFile("f", "data");
    // Once both objects are closed, the same share mode opens at once, so no lock outlives Close.
    EXPECT_EQ(second.Open(dir.WidePath("f"), "r+", c.second), 0);  // free once closed
  }
}

// The child opens the file exclusively, reports 'y' or 'n' through one pipe, and holds the file
// until the parent writes 'g' on the other pipe. The child uses _exit so the forked copy runs no
// test-framework or atexit cleanup; exit code 2 marks a broken pipe.
TEST(EpsXpfFileSharing, ExclusiveUseConflictsAcrossProcesses) {
  TempDir dir;
  dir.WriteFile("f", "data");
  int toParent[2];
  int toChild[2];
  ASSERT_EQ(::pipe(toParent), 0);
  ASSERT_EQ(::pipe(toChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    EpsXpfFile file;
    const char status = file.Open(dir.WidePath("f"), "r+", kExclusive) == 0 ? 'y' : 'n';
    char go = 0;
    if (::write(toParent[1], &status, 1) != 1 || ::read(toChild[0], &go, 1) != 1) ::_exit(2);
    file.Close();
    ::_exit(0);
  }
  char status = 0;
  ASSERT_EQ(::read(toParent[0], &status, 1), 1);
  ASSERT_EQ(status, 'y');
  EpsXpfFile file;
  // While the child holds the file, both an exclusive and a shared open fail with EACCES.
  EXPECT_EQ(file.Open(dir.WidePath("f"), "r+", kExclusive), EACCES);
  EXPECT_EQ(file.Open(dir.WidePath("f"), "r", kShared), EACCES);
  ASSERT_EQ(::write(toChild[1], "g", 1), 1);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
  EXPECT_EQ(exitStatus, 0);
  // After waitpid confirms the child exited cleanly, its lock is gone and the exclusive open
  // succeeds.
  EXPECT_EQ(file.Open(dir.WidePath("f"), "r+", kExclusive), 0);
  for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) ::close(fd);
}

// The folder may hold names planted by others: exclusive opens touch nothing
// but a plain regular file with one link.
TEST(EpsXpfFileSharing, ExclusiveOpenRefusesWhatIsNotAPlainFile) {
  TempDir dir;
  dir.WriteFile("target", "keep");
  ASSERT_EQ(::symlink(dir.Path("target").c_str(), dir.Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Path("nowhere").c_str(), dir.Path("dangling").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::link(dir.Path("target").c_str(), dir.Path("hardlink").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.Path("folder").c_str(), 0700), 0);
  const struct {
    const char* name;
    const char* mode;
  } cases[] = {
      {"link", "r+"},     {"link", "w+"},   {"dangling", "w+"}, {"fifo", "r+"},
      {"fifo", "w"},      {"hardlink", "r+"}, {"hardlink", "w+"}, {"folder", "w+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mode);
    EpsXpfFile file;
    // Symbolic links (dangling or not), a FIFO, a file with a second hard link and a directory are
    // all refused with EACCES in both read and write-create modes.
    EXPECT_EQ(file.Open(dir.WidePath(c.name), c.mode, kExclusive), EACCES);
    EXPECT_FALSE(file.IsOpen());
  }
  EXPECT_EQ(dir.ReadFile("target"), "keep");
  // The dangling link's "w+" open must not have created its target.
  EXPECT_FALSE(dir.Exists("nowhere"));

  EpsXpfFile file;
  EXPECT_EQ(file.Open(dir.WidePath("missing"), "r+", kExclusive), ENOENT);
  // An exclusive open that creates a new file is allowed, since the new file is plain and has one
  // link.
  EXPECT_EQ(file.Open(dir.WidePath("created"), "w+", kExclusive), 0);
}

TEST(EpsXpfFilePaths, RenameNeverReplacesAndRemoveDeletesFilesOnly) {
  TempDir dir;
  dir.WriteFile("a", "A");
  dir.WriteFile("b", "B");
  const std::u16string a = dir.WidePath("a");
  const std::u16string b = dir.WidePath("b");
  const std::u16string c = dir.WidePath("c");

  // The new name comes first, and an existing target is never replaced: both files keep their
  // contents.
  EXPECT_EQ(EpsXpfFile::Rename(b, a), EEXIST);  // the new name comes first
  EXPECT_EQ(dir.ReadFile("a"), "A");
  EXPECT_EQ(dir.ReadFile("b"), "B");
  EXPECT_EQ(EpsXpfFile::Rename(c, a), 0);
  EXPECT_FALSE(dir.Exists("a"));
  EXPECT_EQ(dir.ReadFile("c"), "A");
  EXPECT_EQ(EpsXpfFile::Rename(c, a), ENOENT);
  EXPECT_EQ(EpsXpfFile::Rename(u"", a), EINVAL);
  // A null old name is refused with EINVAL instead of being used.
  EXPECT_EQ(EpsXpfFile::Rename(c.c_str(), nullptr), EINVAL);

  {
    EpsXpfFile holder;  // a lock does not keep a file from being deleted
    ASSERT_EQ(holder.Open(c, "r", kExclusive), 0);
    EXPECT_EQ(EpsXpfFile::Remove(c), 0);
  }
  EXPECT_FALSE(dir.Exists("c"));
  EXPECT_EQ(EpsXpfFile::Remove(c), ENOENT);
  ASSERT_EQ(::mkdir(dir.Path("folder").c_str(), 0700), 0);
  // Remove deletes files only; a directory gives EACCES.
  EXPECT_EQ(EpsXpfFile::Remove(dir.WidePath("folder")), EACCES);
  EXPECT_EQ(EpsXpfFile::Remove(u""), EINVAL);
}

// An exclusive open is a stream over the given file system's File: what that
// file system refuses surfaces as the stream's errors, and positions, sizes
// and appends behave as on a descriptor.
TEST(EpsXpfFileOpen, ExclusiveStreamsGoThroughTheGivenFileSystem) {
  TempDir dir;
  dir.WriteFile("f", "hello world");
  qvtest::FaultInjectingFileSystem fs(qv::platform::PosixFileSystem());
  {
    EpsXpfFile file(fs);
    ASSERT_EQ(file.Open(dir.WidePath("f"), "r+", kExclusive), 0);
    ASSERT_NE(file.GetFile(), nullptr);
    EXPECT_EQ(::fileno(file.GetStream()), -1);
    char word[6] = {};
    std::size_t got = 0;
    ASSERT_EQ(file.Seek(6, SEEK_SET), 0);
    ASSERT_EQ(file.Read(word, 5, got), 0);
    EXPECT_EQ(std::string(word, got), "world");
    std::int64_t at = 0;
    ASSERT_EQ(file.Tell(at), 0);
    EXPECT_EQ(at, 11);
    std::size_t put = 0;
    // Five bytes back from the end of the 11-byte file is position 6; writing 6 bytes there
    // replaces "world" and grows the file to 12 bytes.
    ASSERT_EQ(file.Seek(-5, SEEK_END), 0);
    ASSERT_EQ(file.Write("WORLD!", 6, put), 0);
    std::uint64_t size = 0;
    ASSERT_EQ(file.GetSize(size), 0);
    EXPECT_EQ(size, 12u);
    ASSERT_EQ(file.Sync(), 0);
    // Sync reaches the file system exactly once, so it is not absorbed by the stream.
    EXPECT_EQ(fs.Calls(qvtest::FsOp::kSync), 1u);
  }
  EXPECT_EQ(dir.ReadFile("f"), "hello WORLD!");
  {
    EpsXpfFile file(fs);
    // Mode "a" appends: the byte goes after the 12 existing ones, not at position 0.
    ASSERT_EQ(file.Open(dir.WidePath("f"), "a", kExclusive), 0);
    std::size_t put = 0;
    ASSERT_EQ(file.Write("?", 1, put), 0);
  }
  EXPECT_EQ(dir.ReadFile("f"), "hello WORLD!?");

  // The first lock call fails with EWOULDBLOCK, and Open reports this as EACCES, the same code as
  // a held lock.
  fs.FailNth(qvtest::FsOp::kLock, 1, EWOULDBLOCK);
  EpsXpfFile locked(fs);
  EXPECT_EQ(locked.Open(dir.WidePath("f"), "r", kExclusive), EACCES);

  // The first write to the file system fails with ENOSPC; it surfaces only when Flush pushes the
  // buffer out, and it leaves the stream's error flag set.
  fs.FailNth(qvtest::FsOp::kWrite, 1, ENOSPC);
  EpsXpfFile full(fs);
  ASSERT_EQ(full.Open(dir.WidePath("g"), "w", kExclusive), 0);
  std::size_t put = 0;
  EXPECT_EQ(full.Write("x", 1, put), 0);  // still in the stream's buffer
  EXPECT_EQ(full.Flush(), ENOSPC);
  EXPECT_TRUE(full.HasError());

  // A shared open does not use the given file system, so it has no File object.
  EpsXpfFile shared;
  ASSERT_EQ(shared.Open(dir.WidePath("f"), "r", kShared), 0);
  EXPECT_EQ(shared.GetFile(), nullptr);
}

}  // namespace
