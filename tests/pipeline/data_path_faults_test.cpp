// Every I/O call of the data path failed once and from then on, on the
// running pipeline: no record is lost, nothing that failed is taken for done
// (a record is always delivered or still waiting in the log folder, and no
// delivered document is cut short), and once the fault clears the pipeline
// delivers everything, each record once.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "tests/pipeline/in_process_pipeline.h"
#include "xpf/machine_env.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;
using qvtest::FsOp;
using qvtest::PathContains;
using qvtest::PathEndsWith;
using SteadyClock = std::chrono::steady_clock;

constexpr int kLogs = 2;  // before the fault clears; one more after it
constexpr int kRecords = 5;
constexpr int64_t kPastTheResendWindow = int64_t{2} * 3600 * 10000000;  // two hours of file time

struct Where {
  int delivered = 0;  // records in at least one delivered document
  int duplicated = 0;  // records in more than one
  int waiting = 0;     // records only in the log folder
  int lost = 0;
  int truncated = 0;  // delivered documents that do not unpack whole
};

Where Locate(const std::string& inbox, const std::string& logs, int rawLogs) {
  std::map<std::string, int> delivered;
  Where where;
  for (const std::string& name : logmgr_test::Names(inbox)) {
    if (!IsDelivered(name)) continue;
    std::string document;
    if (!logmgr_test::Gunzip(inbox + "/" + name, document) || !logmgr_test::IsCompleteProcessedLog(document)) {
      ++where.truncated;
      continue;
    }
    std::map<std::string, int> inDocument;
    CountMarkers(document, inDocument);
    for (const auto& [marker, count] : inDocument) delivered[marker] += count;
  }
  std::map<std::string, int> waiting;
  for (const std::string& name : logmgr_test::Names(logs)) {
    std::string bytes = logmgr_test::ReadFile(logs + "/" + name);
    std::string unpacked;
    if (logmgr_test::Gunzip(logs + "/" + name, unpacked) && !unpacked.empty()) bytes = unpacked;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF) bytes.erase(0, 2);
    CountMarkers(bytes, waiting);
  }
  for (int log = 0; log < rawLogs; ++log) {
    for (int record = 0; record < kRecords; ++record) {
      const std::string marker = Marker(log, record);
      const int copies = delivered.count(marker) != 0 ? delivered[marker] : 0;
      if (copies > 0) ++where.delivered;
      if (copies > 1) ++where.duplicated;
      if (copies == 0 && waiting.count(marker) != 0) ++where.waiting;
      if (copies == 0 && waiting.count(marker) == 0) ++where.lost;
    }
  }
  return where;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = SteadyClock::now() + bound;
  while (!done()) {
    if (SteadyClock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Describe(const Where& where) {
  return "delivered " + std::to_string(where.delivered) + ", waiting " + std::to_string(where.waiting) + ", lost " +
         std::to_string(where.lost) + ", duplicated " + std::to_string(where.duplicated) + ", truncated " +
         std::to_string(where.truncated);
}

TEST(DataPathFaults, NoRecordIsLostAndThePipelineGoesOnOnceTheFaultClears) {
  const struct {
    const char* call;
    FsOp op;
    qvtest::PathPredicate paths;
    int error;
  } cases[] = {
      {"rename of a raw log", FsOp::kRenameNoReplace, PathEndsWith(".rl"), EIO},
      {"write of a processed output", FsOp::kWrite, PathEndsWith(".pfl.tmp"), ENOSPC},
      {"fsync of a processed output", FsOp::kSync, PathEndsWith(".pfl.tmp"), EIO},
      {"write of a compressed output", FsOp::kWrite, PathEndsWith(".cl.tmp"), EDQUOT},
      {"fsync of a compressed output", FsOp::kSync, PathEndsWith(".cl.tmp"), EIO},
      {"fsync of the log folder", FsOp::kSyncFolder, PathEndsWith("/logs"), EIO},
      {"rename to the processed name", FsOp::kRename, PathEndsWith(".pfl"), EROFS},
      {"rename to the compressed name", FsOp::kRename, PathEndsWith(".cl"), EIO},
      {"done-mark of an input", FsOp::kWrite, PathEndsWith(".rl"), EIO},
      {"unlink of an input", FsOp::kUnlinkIfSame, PathEndsWith(".rl"), EROFS},
      {"ledger save", FsOp::kRename, PathEndsWith("UploadEntries.bin"), ENOSPC},
      {"status document save", FsOp::kRename, PathEndsWith("LogState.xml"), EIO},
      {"kept policy save", FsOp::kRename, PathEndsWith("LogMgrPolicy.xml"), EROFS},
      {"write of a delivery", FsOp::kWrite, PathContains("/inbox/"), ENOSPC},
      {"fsync of a delivery", FsOp::kSync, PathContains("/inbox/"), EIO},
      {"rename of a delivery", FsOp::kRename, PathContains("/inbox/"), EIO},
      {"fsync of the inbox", FsOp::kSyncFolder, PathEndsWith("/inbox"), EIO},
  };
  for (const auto& c : cases) {
    for (const bool persistent : {false, true}) {
      SCOPED_TRACE(std::string(c.call) + (persistent ? ", from then on" : ", once"));
      logmgr_test::TempFolder root;
      ASSERT_FALSE(root.path().empty());
      fs::create_directory(root / "logs");
      fs::create_directory(root / "inbox");
      for (int log = 0; log < kLogs; ++log) {
        ASSERT_TRUE(DropDurably(root / "logs", "app" + std::to_string(log), MarkedRawLog(log, kRecords)));
      }
      qvtest::FaultInjectingFileSystem files(qv::platform::PosixFileSystem());
      files.Inject(qvtest::Fault{c.op, 1, persistent, c.error, c.paths, std::nullopt});
      InProcessPipeline pipeline(root.path(), qv::MachineEnv().WithFileSystem(files));
      ASSERT_TRUE(pipeline.Start());

      EXPECT_TRUE(WaitUntil([&] { return files.InjectedFailures() > 0; }, std::chrono::seconds(8)))
          << "the call never came";
      if (persistent) {
        // One more upload runs into it as well.
        const size_t uploads = pipeline.library().Count("LogMgr::OnTimeout: exit");
        EXPECT_TRUE(WaitUntil([&] { return pipeline.library().Count("LogMgr::OnTimeout: exit") > uploads; },
                              std::chrono::seconds(10)));
        const Where during = Locate(pipeline.inbox(), pipeline.logs(), kLogs);
        EXPECT_EQ(during.lost, 0) << Describe(during);
        EXPECT_EQ(during.truncated, 0) << Describe(during);
      }
      files.ClearFaults();
      // A batch that was not confirmed is offered again once its resend
      // window (an hour) has passed: the clock moves past it.
      qv::platform::SetClockOffset(kPastTheResendWindow);
      // New traffic wakes every stage at once; what the fault held back goes
      // with it.
      ASSERT_TRUE(DropDurably(root / "logs", "app" + std::to_string(kLogs), MarkedRawLog(kLogs, kRecords)));
      const bool finished = WaitUntil(
          [&] {
            const Where now = Locate(pipeline.inbox(), pipeline.logs(), kLogs + 1);
            return now.delivered == (kLogs + 1) * kRecords && !HasPendingLogs(pipeline.logs());
          },
          std::chrono::seconds(30));
      qv::platform::SetClockOffset(0);
      ASSERT_TRUE(pipeline.Stop());
      const Where after = Locate(pipeline.inbox(), pipeline.logs(), kLogs + 1);
      EXPECT_TRUE(finished) << Describe(after) << " " << testing::PrintToString(logmgr_test::Names(pipeline.logs()));
      EXPECT_EQ(after.lost, 0) << Describe(after);
      EXPECT_EQ(after.duplicated, 0) << Describe(after);
      EXPECT_EQ(after.truncated, 0) << Describe(after);
    }
  }
}

}  // namespace
}  // namespace pipeline_test
