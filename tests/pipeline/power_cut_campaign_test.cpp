// Power cuts at random calls of a busy pipeline (raw logs arriving, being
// processed, compressed and delivered into the inbox), each followed by a
// restart on what a machine would find afterwards. Every record of every raw
// log that was durable before the cut must end in exactly one delivered
// document or still wait in the log folder, and no delivered document may be
// truncated. QV_POWER_CUTS sets the number of cuts (default 1000).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "tests/pipeline/in_process_pipeline.h"
#include "xpf/machine_env.h"

namespace pipeline_test {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Where the records are: counted over the inbox and the log folder.
struct Tally {
  std::map<std::string, int> delivered;  // marker -> documents holding it
  std::set<std::string> waiting;         // markers in files of the log folder
  std::vector<std::string> truncated;    // inbox documents that do not unpack whole
  size_t temporaries = 0;                // left in the inbox by deliveries cut short
};

Tally Count(const std::string& inbox, const std::string& logs) {
  Tally tally;
  for (const std::string& name : logmgr_test::Names(inbox)) {
    if (!IsDelivered(name)) {
      ++tally.temporaries;
      continue;
    }
    std::string document;
    if (!logmgr_test::Gunzip(inbox + "/" + name, document) || !logmgr_test::IsCompleteProcessedLog(document)) {
      tally.truncated.push_back(name);
      continue;
    }
    std::map<std::string, int> inDocument;
    CountMarkers(document, inDocument);
    for (const auto& [marker, count] : inDocument) tally.delivered[marker] += count;
  }
  for (const std::string& name : logmgr_test::Names(logs)) {
    std::string bytes = logmgr_test::ReadFile(logs + "/" + name);
    std::string unpacked;
    if (logmgr_test::Gunzip(logs + "/" + name, unpacked) && !unpacked.empty()) bytes = unpacked;
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF) bytes.erase(0, 2);  // byte-order mark
    std::map<std::string, int> inFile;
    CountMarkers(bytes, inFile);
    for (const auto& [marker, count] : inFile) tally.waiting.insert(marker);
  }
  return tally;
}

// The inbox documents that are new or changed since the last look, each
// checked once: a delivered document must unpack whole.
class InboxWatch {
 public:
  explicit InboxWatch(std::string inbox) : inbox_(std::move(inbox)) {}
  std::vector<std::string> NewTruncated() {
    std::vector<std::string> truncated;
    for (const std::string& name : logmgr_test::Names(inbox_)) {
      if (!IsDelivered(name)) continue;
      struct stat st {};
      if (::stat((inbox_ + "/" + name).c_str(), &st) != 0) continue;
      const auto key = std::make_pair(static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size));
      if (seen_[name] == key) continue;
      seen_[name] = key;
      std::string document;
      if (!logmgr_test::Gunzip(inbox_ + "/" + name, document) || !logmgr_test::IsCompleteProcessedLog(document)) {
        truncated.push_back(name);
      }
    }
    return truncated;
  }

 private:
  std::string inbox_;
  std::map<std::string, std::pair<uint64_t, uint64_t>> seen_;
};

TEST(PowerCutCampaign, EveryDurableRecordEndsDeliveredOnceOrWaiting) {
  const char* setting = std::getenv("QV_POWER_CUTS");
  const int cuts = setting != nullptr ? std::atoi(setting) : 1000;
  const uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  logmgr_test::TempFolder root;
  ASSERT_FALSE(root.path().empty());
  for (const char* folder : {"logs", "inbox", "stash"}) fs::create_directory(root / folder);
  qvtest::FaultInjectingFileSystem files(qv::platform::PosixFileSystem());
  files.TrackDurability(root / "stash");
  files.ForwardSyncs(false);  // durability is what the wrapper tracks
  const qv::platform::Env env = qv::MachineEnv().WithFileSystem(files);

  const auto started = SteadyClock::now();
  InboxWatch watch(root / "inbox");
  int rawLogs = 0;
  uint64_t records = 0;
  std::vector<int> recordsOf;  // per raw log
  uint64_t callsPerCycle = 0;  // calls of the last cycle that ran to its end
  int cutsDone = 0;
  qvtest::FaultInjectingFileSystem::UndoFigures undone;  // summed over the cuts
  constexpr int kCalibration = 3;  // cycles without a cut, to count a cycle's calls
  int cutsAfterStop = 0;
  for (int cycle = 0; cutsDone < cuts; ++cycle) {
    // The cut falls on any call a cycle makes. One cycle in eight runs to its
    // end instead, and the cut after its stop must lose nothing; those cycles
    // also keep the count of a cycle's calls up to date as the backlog
    // changes.
    const uint64_t callsBefore = files.TotalCalls();
    if (cycle >= kCalibration && random() % 8 != 0) {
      files.PowerCutAtCall(std::uniform_int_distribution<uint64_t>(1, callsPerCycle)(random));
    }
    {
      InProcessPipeline pipeline(root.path(), env);
      const bool up = pipeline.Start();
      ASSERT_TRUE(up || files.powerIsCut()) << "cycle " << cycle;
      const int arriving = std::uniform_int_distribution<int>(1, 3)(random);
      for (int i = 0; i < arriving; ++i) {
        const int count = std::uniform_int_distribution<int>(1, 12)(random);
        ASSERT_TRUE(DropDurably(pipeline.logs(), "app" + std::to_string(rawLogs), MarkedRawLog(rawLogs, count)));
        ++rawLogs;
        recordsOf.push_back(count);
        records += static_cast<uint64_t>(count);
      }
      // One upload period and a margin, or until the power goes.
      const auto until = SteadyClock::now() + std::chrono::milliseconds(1300);
      while (SteadyClock::now() < until && !files.powerIsCut()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ASSERT_TRUE(pipeline.Stop()) << "cycle " << cycle;
    }
    const bool cutWhileRunning = files.powerIsCut();
    if (!cutWhileRunning) {
      callsPerCycle = cycle < kCalibration ? std::max(callsPerCycle, files.TotalCalls() - callsBefore)
                                           : files.TotalCalls() - callsBefore;
      files.PowerCut();
      if (cycle >= kCalibration) ++cutsAfterStop;
    }
    ASSERT_EQ(files.ApplyPowerCut(), 0) << "cycle " << cycle;
    if (cutWhileRunning) {
      ++cutsDone;
      undone.filesTruncated += files.lastUndo().filesTruncated;
      undone.namesRemoved += files.lastUndo().namesRemoved;
      undone.namesRestored += files.lastUndo().namesRestored;
    }
    const std::vector<std::string> truncated = watch.NewTruncated();
    ASSERT_TRUE(truncated.empty()) << "cycle " << cycle << ": " << testing::PrintToString(truncated);
  }

  // No more cuts: the pipeline works off what is left.
  {
    InProcessPipeline pipeline(root.path(), env);
    ASSERT_TRUE(pipeline.Start());
    const auto until = SteadyClock::now() + std::chrono::seconds(60);
    while (SteadyClock::now() < until) {
      const bool pending = HasPendingLogs(pipeline.logs());
      if (!pending) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(pipeline.Stop());
  }

  const Tally tally = Count(root / "inbox", root / "logs");
  uint64_t delivered = 0;
  uint64_t duplicates = 0;
  uint64_t waiting = 0;
  uint64_t lost = 0;
  std::vector<std::string> examples;
  for (int log = 0; log < rawLogs; ++log) {
    for (int record = 0; record < recordsOf[static_cast<size_t>(log)]; ++record) {
      const std::string marker = Marker(log, record);
      const auto it = tally.delivered.find(marker);
      const int copies = it == tally.delivered.end() ? 0 : it->second;
      if (copies > 1) {
        duplicates += static_cast<uint64_t>(copies - 1);
        if (examples.size() < 5) examples.push_back("duplicate " + marker);
      }
      if (copies >= 1) {
        ++delivered;
      } else if (tally.waiting.count(marker) != 0) {
        ++waiting;
      } else {
        ++lost;
        if (examples.size() < 5) examples.push_back("lost " + marker);
      }
    }
  }
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - started).count();
  std::printf("power-cut campaign: %d cuts in a running pipeline and %d after a stop (a whole cycle: %llu calls; undone: %llu files cut back, %llu names "
              "removed, %llu restored), %d raw logs, %llu records, %llu delivered, %llu waiting, "
              "%llu lost, %llu duplicates, %zu truncated documents, %zu temporaries left in the inbox, %.1f s "
              "(seed %llu)\n",
              cutsDone, cutsAfterStop, static_cast<unsigned long long>(callsPerCycle),
              static_cast<unsigned long long>(undone.filesTruncated),
              static_cast<unsigned long long>(undone.namesRemoved),
              static_cast<unsigned long long>(undone.namesRestored), rawLogs, static_cast<unsigned long long>(records), static_cast<unsigned long long>(delivered),
              static_cast<unsigned long long>(waiting), static_cast<unsigned long long>(lost),
              static_cast<unsigned long long>(duplicates), tally.truncated.size(), tally.temporaries, seconds,
              static_cast<unsigned long long>(seed));
  std::printf("calls by kind:");
  for (size_t op = 0; op < qvtest::kFsOpCount; ++op) {
    std::printf(" %s %llu", qvtest::FsOpName(static_cast<qvtest::FsOp>(op)),
                static_cast<unsigned long long>(files.Calls(static_cast<qvtest::FsOp>(op))));
  }
  std::printf("\n");
  EXPECT_EQ(lost, 0u) << testing::PrintToString(examples);
  EXPECT_EQ(duplicates, 0u) << testing::PrintToString(examples);
  EXPECT_TRUE(tally.truncated.empty()) << testing::PrintToString(tally.truncated);
}

}  // namespace
}  // namespace pipeline_test
