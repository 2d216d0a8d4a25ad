/*
 * Tests FaultInjectingFileSystem, a wrapper around PosixFileSystem. It counts calls of each FsOp
 * kind, fails chosen calls with a chosen errno, optionally only for matching paths, cuts reads and
 * writes short, and models a power cut. For power cuts the wrapper is given a stash folder and
 * tracks what has been synced. Between the cut and ApplyPowerCut every call fails with EIO, and
 * ApplyPowerCut rolls back whatever was not durable. Fresh hands each call a new, unused path.
 */
#include "tests/support/fault_file_system.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "tests/platform/temp_dir.h"

namespace qvtest {
namespace {

using qv::platform::File;
using qv::platform::FileInfo;
using qv::platform::FolderEntry;
using qv::platform::LockKind;
using qv::platform::OpenMode;

// The folder's regular files and folders, name -> content ("<dir>" for a
// folder).
std::map<std::string, std::string> Contents(const std::string& folder) {
  // A folder maps to "<dir>", so a surviving folder is told apart from a file and its contents are
  // not read.
  std::map<std::string, std::string> contents;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename();
    contents[name] = entry.is_directory() ? "<dir>" : ReadText(entry.path());
  }
  return contents;
}

// A file written, synced and named durably without the wrapper.
void WriteDurably(const std::string& path, const std::string& text) {
  // Written with raw POSIX calls, so the wrapper never sees it, and the power-cut tests treat it
  // as already durable.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  // A short write fails the test here instead of leaving a partial file for later checks.
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::fsync(fd);
  ::close(fd);
}

class FaultFileSystemTest : public ::testing::Test {
 public:
  TempFolder dir_;
  FaultInjectingFileSystem fs_{qv::platform::PosixFileSystem()};
  int serial_ = 0;
  // The serial makes each path unique within one test, so exclusive creates and rename targets
  // never collide.
  std::string Fresh() { return dir_ / ("f" + std::to_string(++serial_)); }
};

// Every kind of call can be failed on its n-th call, once or from then on,
// with the errno asked for; the calls before it and (once) after it go
// through to the real file system.
TEST_F(FaultFileSystemTest, FailsTheNthCallOfEachKind) {
  using Call = std::function<int(FaultFileSystemTest&)>;
  // Builds a case whose setup opens a fresh ten-byte file in `mode` through the wrapper; only
  // `call` performs the operation under test.
  auto onFile = [](OpenMode mode, std::function<int(File&)> call) -> Call {
    return [mode, call](FaultFileSystemTest& t) {
      const std::string path = t.Fresh();
      WriteText(path, "0123456789");
      std::unique_ptr<File> file;
      // Adding 1000 keeps a failed setup Open from being mistaken for the errno expected from the
      // call under test.
      if (const int rc = t.fs_.Open(path, mode, 0644, &file)) return rc + 1000;  // not the call under test
      return call(*file);
    };
  };
  const struct {
    FsOp op;
    Call call;
  } cases[] = {
      {FsOp::kOpen, [](FaultFileSystemTest& t) {
         std::unique_ptr<File> file;
         return t.fs_.Open(t.Fresh(), OpenMode::kCreateExclusive, 0600, &file);
       }},
      {FsOp::kRead, onFile(OpenMode::kRead, [](File& f) { char b[4]; size_t n; return f.Read(b, 4, &n); })},
      {FsOp::kWrite, onFile(OpenMode::kReadWrite, [](File& f) { return f.Write("ab", 2); })},
      {FsOp::kSeek, onFile(OpenMode::kRead, [](File& f) { return f.Seek(3); })},
      {FsOp::kTruncate, onFile(OpenMode::kReadWrite, [](File& f) { return f.Truncate(2); })},
      {FsOp::kSync, onFile(OpenMode::kReadWrite, [](File& f) { return f.Sync(); })},
      {FsOp::kStat, onFile(OpenMode::kRead, [](File& f) { FileInfo i; return f.Stat(&i); })},
      {FsOp::kLock, onFile(OpenMode::kRead, [](File& f) { return f.TryLock(LockKind::kExclusive); })},
      {FsOp::kUnlock, onFile(OpenMode::kRead, [](File& f) { return f.Unlock(); })},
      {FsOp::kLstat, [](FaultFileSystemTest& t) { FileInfo i; return t.fs_.Lstat(t.dir_.path(), &i); }},
      {FsOp::kList, [](FaultFileSystemTest& t) { std::vector<FolderEntry> e; return t.fs_.List(t.dir_.path(), &e); }},
      {FsOp::kCreateFolder, [](FaultFileSystemTest& t) { return t.fs_.CreateFolder(t.Fresh(), 0700); }},
      {FsOp::kRename, [](FaultFileSystemTest& t) {
         const std::string from = t.Fresh();
         WriteText(from, "x");
         return t.fs_.Rename(from, t.Fresh());
       }},
      {FsOp::kRenameNoReplace, [](FaultFileSystemTest& t) {
         const std::string from = t.Fresh();
         WriteText(from, "x");
         return t.fs_.RenameNoReplace(from, t.Fresh());
       }},
      {FsOp::kUnlinkIfSame, [](FaultFileSystemTest& t) {
         const std::string path = t.Fresh();
         WriteText(path, "x");
         FileInfo i;
         // Lstat supplies the file's id, which UnlinkIfSame takes along with the path.
         t.fs_.Lstat(path, &i);
         return t.fs_.UnlinkIfSame(path, i.id);
       }},
      {FsOp::kUnlink, [](FaultFileSystemTest& t) {
         const std::string path = t.Fresh();
         WriteText(path, "x");
         return t.fs_.Unlink(path);
       }},
      {FsOp::kSyncFolder, [](FaultFileSystemTest& t) { return t.fs_.SyncFolder(t.dir_.path()); }},
  };
  // Four codes are used in rotation, so consecutive rounds expect different errors.
  const int errors[] = {ENOSPC, EIO, EDQUOT, EROFS};
  int round = 0;
  for (const auto& c : cases) {
    for (const bool persistent : {false, true}) {
      SCOPED_TRACE(std::string(FsOpName(c.op)) + (persistent ? " from then on" : " once"));
      // There are 17 cases with two rounds each, so round runs from 0 to 33 and the error cycles
      // through ENOSPC, EIO, EDQUOT and EROFS.
      const int error = errors[round++ % 4];
      fs_.ClearFaults();
      // The count is taken after ClearFaults and checked as a difference, so calls from earlier
      // rounds do not matter; each run must add exactly one call of this kind.
      const uint64_t before = fs_.Calls(c.op);
      if (persistent) {
        // Call number n counts from when the fault is set: in every round the first call after
        // this succeeds and the second fails.
        fs_.FailFrom(c.op, 2, error);
      } else {
        fs_.FailNth(c.op, 2, error);
      }
      EXPECT_EQ(c.call(*this), 0);
      EXPECT_EQ(c.call(*this), error);
      // A fault set once lets the third call through; a persistent fault fails it too.
      EXPECT_EQ(c.call(*this), persistent ? error : 0);
      EXPECT_EQ(fs_.Calls(c.op) - before, 3u);
    }
  }
  fs_.ClearFaults();
  // With no faults left, the Open case succeeds again.
  EXPECT_EQ(cases[0].call(*this), 0);
}

TEST_F(FaultFileSystemTest, FaultsApplyOnlyToTheChosenPaths) {
  // From call 1 on, every rename whose source or target ends in ".state" fails with EROFS; other
  // renames pass through.
  fs_.FailFrom(FsOp::kRename, 1, EROFS, PathEndsWith(".state"));
  WriteText(dir_ / "a", "a");
  EXPECT_EQ(fs_.Rename(dir_ / "a", dir_ / "b"), 0);
  EXPECT_EQ(fs_.Rename(dir_ / "b", dir_ / "c.state"), EROFS);  // either name matches
  WriteText(dir_ / "x.state", "x");
  EXPECT_EQ(fs_.Rename(dir_ / "x.state", dir_ / "y"), EROFS);
  // Only the two failed renames count as injected, not the first rename, which went through.
  EXPECT_EQ(fs_.InjectedFailures(), 2u);
}

TEST_F(FaultFileSystemTest, CutsWritesAndReadsShort) {
  std::unique_ptr<File> file;
  ASSERT_EQ(fs_.Open(dir_ / "out", OpenMode::kCreateExclusive, 0600, &file), 0);
  // Worked example: "first" is written whole, the second write stores only "sec" of "second" and
  // reports ENOSPC, so the file holds "firstsec".
  fs_.CutWrite(2, 3, ENOSPC);
  EXPECT_EQ(file->Write("first", 5), 0);
  EXPECT_EQ(file->Write("second", 6), ENOSPC);
  EXPECT_EQ(ReadText(dir_ / "out"), "firstsec");

  // The first read is cut to 4 bytes ("firs") without an error. The next read is not cut and
  // continues from there, returning the remaining "tsec".
  fs_.Inject(Fault{FsOp::kRead, 1, false, 0, {}, 4});  // short, and no error
  ASSERT_EQ(fs_.Open(dir_ / "out", OpenMode::kRead, 0, &file), 0);
  char buffer[16];
  size_t done = 0;
  EXPECT_EQ(file->Read(buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "firs");
  EXPECT_EQ(file->Read(buffer, sizeof buffer, &done), 0);
  EXPECT_EQ(std::string(buffer, done), "tsec");
}

// The pipeline calls from several threads: every call is counted once and a
// fault fires on exactly one of them.
TEST_F(FaultFileSystemTest, CountsAndFailsExactlyAcrossThreads) {
  // Four threads make 1000 calls each, 4000 Lstat calls in all; only the 2500th, whichever thread
  // makes it, fails.
  fs_.FailNth(FsOp::kLstat, 2500, EIO);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      FileInfo info;
      for (int i = 0; i < 1000; ++i) {
        if (fs_.Lstat(dir_.path(), &info) != 0) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(fs_.Calls(FsOp::kLstat), 4000u);
  // TotalCalls equals the Lstat count because no other kind of call went through the wrapper in
  // this test.
  EXPECT_EQ(fs_.TotalCalls(), 4000u);
  EXPECT_EQ(failures.load(), 1);
}

class PowerCutTest : public FaultFileSystemTest {
 public:
  void SetUp() override {
    // The stash subfolder must exist before TrackDurability, and each power-cut case checks that
    // it is empty again afterwards.
    ASSERT_EQ(::mkdir((stash_.path() + "/stash").c_str(), 0700), 0);
    fs_.TrackDurability(stash_.path() + "/stash");
    fs_.ForwardSyncs(false);
  }
  // Creates `name` through the wrapper with `text`, synced or not.
  void Create(const std::string& name, const std::string& text, bool sync) {
    std::unique_ptr<File> file;
    ASSERT_EQ(fs_.Open(dir_ / name, OpenMode::kCreateExclusive, 0600, &file), 0);
    ASSERT_EQ(file->Write(text.data(), text.size()), 0);
    if (sync) {
      ASSERT_EQ(file->Sync(), 0);
    }
  }
  void Append(const std::string& name, const std::string& text, bool sync) {
    std::unique_ptr<File> file;
    ASSERT_EQ(fs_.Open(dir_ / name, OpenMode::kReadWrite, 0, &file), 0);
    FileInfo info;
    ASSERT_EQ(file->Stat(&info), 0);
    // The file is opened read-write without an append mode, so the append seeks to the current
    // size first.
    ASSERT_EQ(file->Seek(info.size), 0);
    ASSERT_EQ(file->Write(text.data(), text.size()), 0);
    if (sync) {
      ASSERT_EQ(file->Sync(), 0);
    }
  }
  // Syncs only the test folder; a subfolder needs its own SyncFolder call.
  int SyncFolder() { return fs_.SyncFolder(dir_.path()); }
  TempFolder stash_;
};

// What survives a power cut: the bytes of a file up to its last sync, and
// the entries of a folder as of its last sync. Files the wrapper never
// touched ("kept", written durably beforehand) are left alone.
TEST_F(PowerCutTest, UndoesWhatWasNotDurable) {
  using Map = std::map<std::string, std::string>;
  const struct {
    const char* name;
    std::function<void(PowerCutTest&)> act;
    Map after;
  } cases[] = {
      {"created, synced, folder not synced",
       [](PowerCutTest& t) { t.Create("new", "data", true); },
       {{"kept", "K"}}},
      {"created, synced, folder synced",
       [](PowerCutTest& t) {
         t.Create("new", "data", true);
         EXPECT_EQ(t.SyncFolder(), 0);
       },
       {{"kept", "K"}, {"new", "data"}}},
      {"created, folder synced, file not synced",
       [](PowerCutTest& t) {
         // The entry survives because the folder was synced, but its data never was, so the file
         // comes back empty.
         t.Create("new", "data", false);
         EXPECT_EQ(t.SyncFolder(), 0);
       },
       {{"kept", "K"}, {"new", ""}}},
      {"appended after the last sync",
       [](PowerCutTest& t) {
         t.Create("log", "head", true);
         EXPECT_EQ(t.SyncFolder(), 0);
         // Only "head" was synced, so the unsynced "+tail" is lost.
         t.Append("log", "+tail", false);
       },
       {{"kept", "K"}, {"log", "head"}}},
      {"appended and synced",
       [](PowerCutTest& t) {
         // "kept" was written outside the wrapper, yet a synced append to it through the wrapper
         // survives.
         t.Append("kept", "+more", true);
       },
       {{"kept", "K+more"}}},
      {"rename not synced",
       [](PowerCutTest& t) { EXPECT_EQ(t.fs_.Rename(t.dir_ / "kept", t.dir_ / "moved"), 0); },
       {{"kept", "K"}}},
      {"rename synced",
       [](PowerCutTest& t) {
         // A rename made durable by the folder sync leaves only the new name.
         EXPECT_EQ(t.fs_.RenameNoReplace(t.dir_ / "kept", t.dir_ / "moved"), 0);
         EXPECT_EQ(t.SyncFolder(), 0);
       },
       {{"moved", "K"}}},
      {"unlink not synced",
       [](PowerCutTest& t) { EXPECT_EQ(t.fs_.Unlink(t.dir_ / "kept"), 0); },
       {{"kept", "K"}}},
      {"unlink synced",
       [](PowerCutTest& t) {
         FileInfo info;
         ASSERT_EQ(t.fs_.Lstat(t.dir_ / "kept", &info), 0);
         // After the folder sync the removal is durable, leaving the folder empty.
         EXPECT_EQ(t.fs_.UnlinkIfSame(t.dir_ / "kept", info.id), 0);
         EXPECT_EQ(t.SyncFolder(), 0);
       },
       {}},
      {"renamed, then the new name removed, nothing synced",
       [](PowerCutTest& t) {
         // Neither step was synced, so both are undone and "kept" returns under its old name.
         EXPECT_EQ(t.fs_.Rename(t.dir_ / "kept", t.dir_ / "moved"), 0);
         EXPECT_EQ(t.fs_.Unlink(t.dir_ / "moved"), 0);
       },
       {{"kept", "K"}}},
      {"atomic replace cut before its folder sync",
       [](PowerCutTest& t) {
         // Failing the folder sync that ends ReplaceFileAtomically leaves the rename not durable,
         // so the cut restores "K".
         t.fs_.FailNth(FsOp::kSyncFolder, 1, EIO);
         EXPECT_EQ(qv::platform::ReplaceFileAtomically(t.fs_, t.dir_ / "kept", 0600, "NEW"), EIO);
       },
       {{"kept", "K"}}},
      {"atomic replace complete",
       [](PowerCutTest& t) {
         EXPECT_EQ(qv::platform::ReplaceFileAtomically(t.fs_, t.dir_ / "kept", 0600, "NEW"), 0);
       },
       {{"kept", "NEW"}}},
      {"folder not synced takes its synced entries with it",
       [](PowerCutTest& t) {
         // The subfolder's entry in the test folder is never synced, so the subfolder disappears
         // along with its synced file.
         EXPECT_EQ(t.fs_.CreateFolder(t.dir_ / "sub", 0700), 0);
         t.Create("sub/inner", "data", true);
         EXPECT_EQ(t.fs_.SyncFolder(t.dir_ / "sub"), 0);
       },
       {{"kept", "K"}}},
  };
  // Each case starts from a recreated folder that holds only the durable "kept".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    WriteDurably(dir_ / "kept", "K");
    c.act(*this);
    // A fault a case set, such as the failed folder sync, is cleared so it cannot reach PowerCut,
    // ApplyPowerCut or the next case.
    fs_.ClearFaults();
    fs_.PowerCut();
    EXPECT_EQ(fs_.ApplyPowerCut(), 0);
    // The folder must match `after` exactly: no extra entry and no different content.
    EXPECT_EQ(Contents(dir_.path()), c.after);
    EXPECT_TRUE(std::filesystem::is_empty(stash_.path() + "/stash"));
  }
}

TEST_F(PowerCutTest, EveryCallFailsFromTheCutUntilItIsApplied) {
  // Worked example: the wrapper counts calls of every kind, and the third call, here the third
  // Lstat, is the first to fail.
  fs_.PowerCutAtCall(3);
  FileInfo info;
  EXPECT_EQ(fs_.Lstat(dir_.path(), &info), 0);
  EXPECT_EQ(fs_.Lstat(dir_.path(), &info), 0);
  EXPECT_FALSE(fs_.powerIsCut());
  EXPECT_EQ(fs_.Lstat(dir_.path(), &info), EIO);
  EXPECT_TRUE(fs_.powerIsCut());
  std::unique_ptr<File> file;
  // While the cut is pending, every kind of call fails with EIO, not only the kind that triggered
  // it.
  EXPECT_EQ(fs_.Open(dir_ / "x", OpenMode::kCreateExclusive, 0600, &file), EIO);
  EXPECT_EQ(SyncFolder(), EIO);
  EXPECT_EQ(fs_.ApplyPowerCut(), 0);
  // After ApplyPowerCut calls go through again, and "x" can be created because the earlier attempt
  // failed.
  EXPECT_EQ(fs_.Open(dir_ / "x", OpenMode::kCreateExclusive, 0600, &file), 0);
}

}  // namespace
}  // namespace qvtest
