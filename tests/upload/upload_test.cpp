/*
 * Exercises LogUploader against a temporary folder and fakes for the clock, registry, queue and
 * logger, which the fixture wires into one Env. UpLoadLogs lists a log folder and leaves out files
 * whose ledger entry is under an hour old. It posts SendLog events of at most twenty attachments
 * each, appends one UploadEntry per file and saves the ledger to UploadEntries.bin. OnLogsReceived
 * takes a LogReceived confirmation, deletes the files of that batch, drops their entries, stamps
 * lastlogupload in LogState.xml and posts GWLogStateUpdate. Each test moves time with clock_ and
 * reads the outcome from queue_ posts, ledger_, the saved files and log_ lines.
 */
#include "logmgr/upload.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "module/logger.h"
#include "platform/clock.h"
#include "platform/guid.h"
#include "platform/registry.h"
#include "test_support.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fake_queue.h"
#include "tests/support/recording_logger.h"
#include "tests/support/fault_file_system.h"
#include "tests/support/memory_registry_store.h"
#include "xpf/machine_env.h"

namespace {

using uploadtest::N;
using qvtest::FakeQueue;
using qvtest::RecordingLogger;
using uploadtest::ReadFile;
using uploadtest::TempFolder;
using uploadtest::W;
using uploadtest::WriteFile;

// Start time of the fake clock, in the same 100-nanosecond units as kHour; entry times and
// expected queued times are built from it.
constexpr uint64_t kNow = 133485408000000000ULL;  // 2024-01-01T00:00:00Z
// 3600 seconds at 10,000,000 units per second; the 12345678-unit step further down is likewise
// 1.2345678 s.
constexpr uint64_t kHour = 36000000000ULL;

class UploadTest : public ::testing::Test {
 protected:
  // logger_ is made here rather than at its declaration because env_ is declared after it and so
  // is initialised later. LogState.xml is pointed into the persist folder so confirmations write
  // it there.
  UploadTest() {
    logger_ = std::make_unique<CLogger>(env_, &log_);
    std::filesystem::create_directory(logFolder_);
    std::filesystem::create_directory(persistFolder_);
    logState_.SetPath(W(persistFolder_ + "/LogState.xml"));
    uploader_ = MakeUploader({});
  }

  // Rebuilds the uploader over the same ledger, log state, logger and queue, so a test can swap
  // only the batch-identifier source; the fixture passes an empty one.
  std::unique_ptr<LogUploader> MakeUploader(LogUploader::GuidSource guids) {
    return std::make_unique<LogUploader>(ledger_, logState_, logger_.get(), queue_.Function(), W(persistFolder_),
                                         env_, std::move(guids));
  }

  std::string Log(const std::string& name) const { return logFolder_ + "/" + name; }
  void MakeLogs(std::initializer_list<std::string> names) {
    // The contents do not matter, only the names the uploader matches.
    for (const std::string& name : names) WriteFile(Log(name), "gz");
  }
  // nullopt while the uploader has never saved the ledger, which the nothing-to-upload test
  // checks.
  std::optional<std::string> LedgerFile() const { return ReadFile(persistFolder_ + "/UploadEntries.bin"); }
  bool HasLine(const std::string& text) {
    // Compares whole lines, level prefix included, such as "200 LogMgr::UpLoadLogs: exit".
    const std::vector<std::string> lines = log_.LeveledTexts();
    return std::find(lines.begin(), lines.end(), text) != lines.end();
  }
  // "name" for every attachment of every SendLog post, one string per post.
  std::vector<std::string> Batches() const {
    std::vector<std::string> out;
    for (const auto& post : queue_.Posts()) {
      // Other posts, such as GWLogStateUpdate from a confirmation, are skipped so only upload
      // batches are counted.
      if (post.event.name != u"SendLog") continue;
      std::string names;
      // Names of one post are joined by single spaces, for example "a.cl b.cl".
      for (const Attachment& a : post.event.attachments) names += (names.empty() ? "" : " ") + N(a.fileName);
      out.push_back(names);
    }
    return out;
  }

  qv::platform::MemoryRegistryStore registry_;
  RecordingLogger log_;
  std::unique_ptr<CLogger> logger_;
  TempFolder root_;
  // root_ is declared just above, so it already exists when these initialisers run.
  std::string logFolder_ = root_ / "log";
  std::string persistFolder_ = root_ / "persist";
  qv::platform::FakeClock clock_{kNow};
  // Registry and clock reads go to the fakes, everything else to the machine; logger_ and
  // logState_ use this Env.
  const qv::platform::Env env_ = qv::MachineEnv().WithRegistry(registry_).WithClock(clock_);
  FakeQueue queue_;
  UploadEntries ledger_;
  LogStateDocument logState_{env_};
  std::unique_ptr<LogUploader> uploader_;
};

TEST_F(UploadTest, SendsEligibleFilesInBatchesOfTwentyInPathOrder) {
  std::vector<std::string> names;
  // Writes f44 down to f00 so creation order is the reverse of path order; the zero pad keeps f09
  // before f10 once sorted.
  for (int i = 44; i >= 0; --i) {
    names.push_back("f" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".cl");
    WriteFile(Log(names.back()), "gz");
  }
  // Only names ending in .cl are taken, so .cl.tmp, .pfl and .rl stay out while upper.CL joins,
  // for 46 files in all.
  MakeLogs({"skip.cl.tmp", "skip.pfl", "skip.rl", "upper.CL"});
  std::sort(names.begin(), names.end());
  names.push_back("upper.CL");  // the pattern ignores case; sorts after the lower-case names

  uploader_->UpLoadLogs(W(logFolder_));

  // 46 files in batches of twenty make 20 + 20 + 6.
  ASSERT_EQ(queue_.Posts().size(), 3u);
  std::set<std::u16string> batchIds;
  size_t next = 0;
  for (size_t b = 0; b < 3; ++b) {
    const EventData event = queue_.Posts()[b].event;
    EXPECT_EQ(event.category, u"SystemManagement.Monitor.EPS");
    EXPECT_EQ(event.name, u"SendLog");
    EXPECT_EQ(queue_.Posts()[b].timeoutMs, 3000u);
    qv::platform::Guid guid;
    EXPECT_TRUE(qv::platform::ParseGuid(event.dataText, &guid));
    EXPECT_EQ(event.dataText, qv::platform::GuidToString(guid));  // upper case, braces
    batchIds.insert(event.dataText);
    EXPECT_EQ(event.attachments.size(), b < 2 ? 20u : 6u);
    for (const Attachment& a : event.attachments) {
      EXPECT_EQ(a.kind, 2u);
      EXPECT_EQ(N(a.directory), logFolder_ + "/");
      EXPECT_EQ(N(a.fileName), names[next++]);
    }
  }
  // Each batch got an identifier of its own.
  EXPECT_EQ(batchIds.size(), 3u);

  ASSERT_EQ(ledger_.size(), 46u);
  next = 0;
  for (const UploadEntry& entry : ledger_) {
    EXPECT_EQ(N(entry.filePath), Log(names[next]));
    // Entry i belongs to batch i / 20; entry 45, upper.CL, falls in the third post.
    EXPECT_EQ(entry.batchId, queue_.Posts()[next / 20].event.dataText);
    EXPECT_EQ(entry.queuedTime, kNow);
    ++next;
  }
  // The saved file equals the encoding of the final in-memory ledger, all 46 entries included.
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(ledger_));
  EXPECT_TRUE(HasLine("200 LogMgr::UpLoadLogs: Sending a total of 46 files"));
  EXPECT_TRUE(HasLine("200 LogMgr::UpLoadLogs: attaching the file " + Log("f00.cl")));
  EXPECT_EQ(log_.LeveledTexts().back(), "190 LogMgr::UpLoadLogs: exit");
}

TEST_F(UploadTest, FilesQueuedWithinTheHourAreLeftOut) {
  MakeLogs({"a.cl", "b.cl"});
  struct Case {
    const char* what;
    uint64_t age;
    bool offered;
  };
  // age is how long before the run a.cl was queued. It stays held back while age is below kHour,
  // so kHour - 1 still holds and exactly kHour is offered.
  const Case cases[] = {
      {"3599 seconds", kHour - 10000000, false},
      {"one unit short of the hour", kHour - 1, false},
      {"exactly one hour", kHour, true},
      {"queued at this very time", 0, false},
  };
  for (const Case& c : cases) {
    // Reset between cases: the entries each run appends would otherwise hold both files back in
    // the next case.
    ledger_.Clear();
    queue_.ClearPosts();
    log_.Clear();
    // With the clock at kNow + kHour, the entry time kNow + kHour - age is never ahead of it.
    clock_.SetFileTime(kNow + kHour);
    ledger_.Append(UploadEntry(W(Log("a.cl")), u"{old}", kNow + kHour - c.age));
    uploader_->UpLoadLogs(W(logFolder_));
    // b.cl has no entry, so it is offered in every case.
    EXPECT_EQ(Batches(), std::vector<std::string>{c.offered ? "a.cl b.cl" : "b.cl"}) << c.what;
    EXPECT_EQ(HasLine("200 LogMgr::UpLoadLogs: 1 files sent within the last hour are held back"), !c.offered)
        << c.what;
  }
}

TEST_F(UploadTest, NothingToUploadEndsWithoutSavingTheLedger) {
  MakeLogs({"a.cl", "A.cl"});
  // Entries exclude only a path equal in every code unit.
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{1}", kNow));
  // One unit older than the a.cl entry, still inside the hour.
  ledger_.Append(UploadEntry(W(Log("A.cl")), u"{2}", kNow - 1));
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_TRUE(queue_.Posts().empty());
  // Nothing was posted, and the ledger was not written either.
  EXPECT_FALSE(LedgerFile());
  EXPECT_EQ(log_.LeveledTexts(), (std::vector<std::string>{
                              "190 LogMgr::UpLoadLogs: enter",
                              "200 LogMgr::UpLoadLogs: 2 files sent within the last hour are held back",
                              "200 LogMgr::UpLoadLogs: exit, no file to upload",
                          }));

  // With only the a.cl entry left, A.cl is offered: the ledger match is exact, unlike the
  // case-blind file pattern.
  ledger_.Clear();
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{1}", kNow));
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_EQ(Batches(), std::vector<std::string>{"A.cl"});

  // A folder that cannot be listed is a folder without files.
  queue_.ClearPosts();
  log_.Clear();
  // root_/missing is never created.
  uploader_->UpLoadLogs(W(root_ / "missing"));
  EXPECT_TRUE(queue_.Posts().empty());
  EXPECT_TRUE(HasLine("200 LogMgr::UpLoadLogs: exit, no file to upload"));
}

TEST_F(UploadTest, TheLedgerIsPurgedAtEveryUpload) {
  MakeLogs({"kept.cl"});
  ledger_.Append(UploadEntry(W(Log("gone.cl")), u"{1}", kNow));          // its file is gone
  // 864000000001 is 24 × kHour + 1, one unit past a day.
  ledger_.Append(UploadEntry(W(Log("kept.cl")), u"{2}", kNow - 864000000001ULL));  // older than a day
  ledger_.Append(UploadEntry(W(Log("kept.cl")), u"{3}", kNow - kHour));            // stays
  uploader_->UpLoadLogs(W(logFolder_));
  std::vector<std::string> batches;
  for (const UploadEntry& e : ledger_) batches.push_back(N(e.batchId));
  // {1} and {2} are dropped. kept.cl is sent, since {3} is exactly an hour old, and its new entry
  // follows {3}.
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0], "{3}");
  EXPECT_TRUE(HasLine("200 LogMgr::UpLoadLogs: 2 ledger entries of files gone or older than a day dropped"));
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(ledger_));
}

TEST_F(UploadTest, AnEntryQueuedInTheFutureIsOfferedAgainFromNow) {
  // The clock stepped back (or the ledger is damaged): held back, the file
  // would wait for ever.
  MakeLogs({"a.cl"});
  // Queued a full day ahead of the clock.
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{ahead}", kNow + 24 * kHour));
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_EQ(Batches(), std::vector<std::string>{"a.cl"});
  // One entry for the day-ahead batch and one for the new batch; the first now carries kNow.
  ASSERT_EQ(ledger_.size(), 2u);
  EXPECT_EQ(ledger_.begin()->queuedTime, kNow);
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(ledger_));
}

TEST_F(UploadTest, BatchesOfAnEarlierRunHoldNothingBack) {
  // Sent by a run that was killed: its upload service died with it, no
  // confirmation can come.
  MakeLogs({"a.cl", "b.cl"});
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{before}", kNow - 1));
  // Only entries present at this call count as an earlier run's. {before} stops holding a.cl back,
  // while {this run}, appended afterwards, still holds b.cl.
  uploader_->ReleaseEntriesOfEarlierRuns();
  ledger_.Append(UploadEntry(W(Log("b.cl")), u"{this run}", kNow - 1));
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_EQ(Batches(), std::vector<std::string>{"a.cl"});
}

TEST_F(UploadTest, OnlyRegularFilesWithOneLinkAreUploaded) {
  namespace fs = std::filesystem;
  MakeLogs({"good.cl"});
  fs::create_directory(Log("folder.cl"));
  const std::string outside = root_ / "outside.txt";
  WriteFile(outside, "secret");
  // The hard link raises the link count of outside.txt to two, so hardlink.cl is refused though it
  // is a regular file.
  fs::create_hard_link(outside, Log("hardlink.cl"));
  fs::create_symlink(outside, Log("symlink.cl"));
  for (int run = 0; run < 2; ++run) {
    queue_.ClearPosts();
    // A further hour per run lets good.cl, recorded by the run before, be offered again.
    clock_.AdvanceFileTime(kHour);
    uploader_->UpLoadLogs(W(logFolder_));
    EXPECT_EQ(Batches(), std::vector<std::string>{"good.cl"});
  }
  // Each refusal is logged once, whatever the number of runs (a symbolic
  // link is not even listed).
  for (const char* name : {"folder.cl", "hardlink.cl"}) {
    int count = 0;
    // Counts every logged line naming the refused path.
    for (const std::string& line : log_.LeveledTexts()) count += line.find(Log(name) + " is not a file the pipeline made") != std::string::npos;
    EXPECT_EQ(count, 1) << name;
  }
  // The link target is left in place after the runs.
  EXPECT_TRUE(fs::exists(outside));
}

TEST_F(UploadTest, ARefusedBatchWaitsOutTheHour) {
  MakeLogs({"a.cl"});
  // The fake queue refuses posts from here until it is set back with 0 below.
  queue_.RefusePosts(-1);
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_TRUE(HasLine("205 LogMgr::UpLoadLogs: failed to queue SendLog event, will retry later"));
  // A refused batch still leaves its entry and a saved ledger, so a.cl is held back just like a
  // sent file.
  ASSERT_EQ(ledger_.size(), 1u);
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(ledger_));

  queue_.RefusePosts(0);
  queue_.ClearPosts();
  // kHour - 1 after the refused attempt a.cl is still held back; one more unit reaches the hour.
  clock_.AdvanceFileTime(kHour - 1);
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_TRUE(queue_.Posts().empty());
  clock_.AdvanceFileTime(1);
  uploader_->UpLoadLogs(W(logFolder_));
  EXPECT_EQ(Batches(), std::vector<std::string>{"a.cl"});
  // The entry of the refused batch stays beside the new one.
  EXPECT_EQ(ledger_.size(), 2u);
}

TEST_F(UploadTest, WithoutABatchIdentifierNothingIsSentOrRecorded) {
  MakeLogs({"a.cl"});
  // A source that yields no identifier.
  uploader_ = MakeUploader([] { return std::nullopt; });
  // QueueSendLogEvent answers false and neither posts nor appends; the retry line is the same one
  // a refused post logs.
  EXPECT_FALSE(uploader_->QueueSendLogEvent({W(Log("a.cl"))}, kNow));
  EXPECT_TRUE(queue_.Posts().empty());
  EXPECT_TRUE(ledger_.empty());
  EXPECT_TRUE(HasLine("205 LogMgr::UpLoadLogs: failed to queue SendLog event, will retry later"));
}

class ConfirmationTest : public UploadTest {
 protected:
  // Confirmation event whose data text carries the batch identifier.
  EventData Confirmation(const std::u16string& batchId) {
    return EventData(u"SystemManagement.Monitor.EPS", u"LogReceived", batchId);
  }
  std::vector<std::string> LedgerPaths() const {
    std::vector<std::string> out;
    // Path and batch identifier of each entry, in ledger order.
    for (const UploadEntry& e : ledger_) out.push_back(N(e.filePath) + " " + N(e.batchId));
    return out;
  }
};

TEST_F(ConfirmationTest, DeletesTheBatchFilesAndStampsTheUpload) {
  MakeLogs({"a.cl", "b.cl", "c.cl"});
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{AB-CD}", kNow));
  ledger_.Append(UploadEntry(W(Log("b.cl")), u"{AB-CD}", kNow));
  ledger_.Append(UploadEntry(W(Log("c.cl")), u"{EF}", kNow));
  clock_.SetFileTime(kNow + 12345678);  // 1.2345678 s later

  // Identifiers match regardless of case: {ab-cd} confirms the {AB-CD} entries.
  uploader_->OnLogsReceived(Confirmation(u"{ab-cd}"));

  EXPECT_FALSE(std::filesystem::exists(Log("a.cl")));
  EXPECT_FALSE(std::filesystem::exists(Log("b.cl")));
  EXPECT_TRUE(std::filesystem::exists(Log("c.cl")));
  EXPECT_EQ(LedgerPaths(), std::vector<std::string>{Log("c.cl") + " {EF}"});
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(ledger_));
  // The stamp comes from the clock at confirmation in whole milliseconds: 1.2345678 s is written
  // as .234, so the extra digits are cut, not rounded.
  EXPECT_EQ(logState_.GetStatusField(u"lastlogupload"), u"2024-01-01T00:00:01.234Z");
  EXPECT_EQ(ReadFile(persistFolder_ + "/LogState.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><status messageStamp=\"2024-01-01T00:00:01.234Z\">"
            "<lastlogupload>2024-01-01T00:00:01.234Z</lastlogupload></status>");
  // The only post is the log-state update; a confirmation sends no SendLog.
  ASSERT_EQ(queue_.Posts().size(), 1u);
  EXPECT_EQ(queue_.Posts()[0].event.name, u"GWLogStateUpdate");
  EXPECT_EQ(log_.LeveledTexts(), (std::vector<std::string>{
                              "190 LogMgr::OnLogsReceived: enter",
                              "200 LogMgr::OnLogsReceived: deleting the file " + Log("a.cl"),
                              "200 LogMgr::OnLogsReceived: deleting the file " + Log("b.cl"),
                              "190 LogMgr::OnLogsReceived: exit",
                          }));
}

// A confirmed file is deleted for good before the ledger forgets it: a
// power cut right after the confirmation must not bring it back (it would be
// offered and sent a second time).
TEST_F(ConfirmationTest, ConfirmedDeletesSurviveAPowerCut) {
  MakeLogs({"a.cl", "b.cl"});
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{B1}", kNow));
  ledger_.Append(UploadEntry(W(Log("b.cl")), u"{B2}", kNow));
  const std::string stash = root_ / "stash";
  std::filesystem::create_directory(stash);
  qvtest::FaultInjectingFileSystem fs(qv::platform::PosixFileSystem());
  fs.TrackDurability(stash);
  // This uploader works through the fault-injecting file system; uploader_ does not.
  LogUploader uploader(ledger_, logState_, logger_.get(), queue_.Function(), W(persistFolder_),
                       env_.WithFileSystem(fs), {});

  uploader.OnLogsReceived(Confirmation(u"{B1}"));
  // After the simulated cut, the deleted a.cl must still be gone, and b.cl from the unconfirmed
  // batch must still exist.
  fs.PowerCut();
  ASSERT_EQ(fs.ApplyPowerCut(), 0);

  EXPECT_FALSE(std::filesystem::exists(Log("a.cl")));
  EXPECT_TRUE(std::filesystem::exists(Log("b.cl")));
}

TEST_F(ConfirmationTest, AFileInTwoBatchesLeavesWithTheFirstConfirmation) {
  MakeLogs({"a.cl"});
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{OLD}", kNow - kHour));
  ledger_.Append(UploadEntry(W(Log("a.cl")), u"{NEW}", kNow));
  // Confirming {OLD} deletes a.cl and drops both of its entries, {NEW} as well.
  uploader_->OnLogsReceived(Confirmation(u"{OLD}"));
  EXPECT_FALSE(std::filesystem::exists(Log("a.cl")));
  EXPECT_TRUE(ledger_.empty());

  log_.Clear();
  clock_.AdvanceMs(1000);
  // {NEW} now matches nothing: only enter and exit are logged. lastlogupload is still restamped,
  // 1000 ms on, and the empty ledger saved.
  uploader_->OnLogsReceived(Confirmation(u"{NEW}"));
  EXPECT_EQ(log_.LeveledTexts(), (std::vector<std::string>{"190 LogMgr::OnLogsReceived: enter",
                                                    "190 LogMgr::OnLogsReceived: exit"}));
  EXPECT_EQ(logState_.GetStatusField(u"lastlogupload"), u"2024-01-01T00:00:01.000Z");
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(UploadEntries()));
}

TEST_F(ConfirmationTest, AFileThatCannotBeDeletedKeepsItsEntries) {
  MakeLogs({"b.cl"});
  ledger_.Append(UploadEntry(W(Log("gone.cl")), u"{1}", kNow));
  ledger_.Append(UploadEntry(W(Log("b.cl")), u"{1}", kNow));
  ledger_.Append(UploadEntry(W(Log("gone.cl")), u"{0}", kNow - kHour));
  // gone.cl cannot be deleted, so its {1} entry stays, and so does its unrelated {0} entry; the
  // entry of the deleted b.cl goes.
  uploader_->OnLogsReceived(Confirmation(u"{1}"));
  EXPECT_TRUE(HasLine("210 LogMgr::OnLogsReceived: failed to delete the file " + Log("gone.cl")));
  EXPECT_EQ(LedgerPaths(), (std::vector<std::string>{Log("gone.cl") + " {1}", Log("gone.cl") + " {0}"}));

  // An identifier no entry carries: nothing deleted, the stamp and the save happen all the same.
  std::filesystem::remove(persistFolder_ + "/UploadEntries.bin");
  uploader_->OnLogsReceived(Confirmation(u"{unknown}"));
  EXPECT_EQ(ledger_.size(), 2u);
  EXPECT_EQ(LedgerFile(), EncodeUploadEntries(ledger_));
  // One log-state post per confirmation, the unknown identifier included.
  EXPECT_EQ(queue_.Posts().size(), 2u);
}

}  // namespace
