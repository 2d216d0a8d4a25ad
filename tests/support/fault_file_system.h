#pragma once
// A file system for tests that wraps another one (normally the real one) and
// forwards every call, except where the test asked for a fault:
//  - fail the n-th call of one kind of operation (optionally only for paths a
//    predicate accepts), once or from then on, with a chosen errno;
//  - cut a write short (write k bytes, then fail) or a read short;
//  - a power cut: every later call fails with EIO, and ApplyPowerCut() then
//    undoes on the real folders whatever was not durable yet (file bytes
//    written since the file's last Sync, folder entries created, renamed or
//    removed since the folder's last SyncFolder), so the code under test can
//    be restarted on what a machine would find after losing power.
// Every call is counted, per kind and over all kinds. Safe for many threads:
// calls are serialised, so counts and call numbers are exact.

#include <sys/types.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_system.h"

namespace qvtest {

// The kinds of call the wrapper counts and can fail. File calls are counted
// against the path the file was opened by.
enum class FsOp {
  kOpen,
  kRead,
  kWrite,
  kSeek,
  kTruncate,
  kSync,
  kStat,  // fstat of an open file
  kLock,  // TryLock and Lock
  kUnlock,
  kLstat,
  kList,
  kCreateFolder,
  kRename,
  kRenameNoReplace,
  kUnlinkIfSame,
  kUnlink,
  kSyncFolder,
};
inline constexpr size_t kFsOpCount = static_cast<size_t>(FsOp::kSyncFolder) + 1;
const char* FsOpName(FsOp op);

// Which paths a fault applies to; a rename matches when either name does.
using PathPredicate = std::function<bool(const std::string& path)>;
PathPredicate PathEndsWith(std::string suffix);
PathPredicate PathContains(std::string part);

struct Fault {
  FsOp op = FsOp::kWrite;
  // The fault fires on the n-th matching call (1 = the next one), counted
  // from when it was injected.
  uint64_t nth = 1;
  // Once fired, every later matching call fails too (a full or read-only
  // disk), until ClearFaults().
  bool persistent = false;
  int error = EIO;
  PathPredicate paths;  // empty: every path
  // kWrite: write this many bytes of the call, then fail with `error`.
  // kRead: read at most this many bytes; `error` 0 makes it a short read
  // that succeeds.
  std::optional<size_t> keepBytes;
};

class FaultInjectingFileSystem final : public qv::platform::FileSystem {
 public:
  // `base` outlives the wrapper. Power-cut tracking needs `base` to act on
  // the real folders under the same paths (PosixFileSystem()).
  explicit FaultInjectingFileSystem(qv::platform::FileSystem& base);
  ~FaultInjectingFileSystem() override;

  // -- Faults ---------------------------------------------------------------
  void Inject(Fault fault);
  // Shorthands: the n-th call of `op` fails with `error`, once or from then on.
  void FailNth(FsOp op, uint64_t nth, int error, const PathPredicate& paths = {});
  void FailFrom(FsOp op, uint64_t nth, int error, const PathPredicate& paths = {});
  // The n-th write writes `keepBytes` bytes, then fails with `error`.
  void CutWrite(uint64_t nth, size_t keepBytes, int error, const PathPredicate& paths = {});
  // Removes every injected fault (a power cut stays until ApplyPowerCut).
  void ClearFaults();
  // How many calls failed because of an injected fault or the power cut.
  uint64_t InjectedFailures() const;

  // -- Counts ---------------------------------------------------------------
  uint64_t Calls(FsOp op) const;
  uint64_t TotalCalls() const;
  void ResetCounts();

  // -- Power cut ------------------------------------------------------------
  // Starts tracking what is durable. `stashFolder` (an existing, empty
  // folder on the same file system as the tracked ones, outside them) keeps a
  // hard link to every file whose last name is removed or replaced while
  // that removal is not durable, so ApplyPowerCut can bring it back.
  void TrackDurability(const std::string& stashFolder);
  // Whether real fsyncs reach the base (default true). A campaign that only
  // simulates power cuts turns them off: durability is what the wrapper
  // tracks, and real fsyncs would only make it slow.
  void ForwardSyncs(bool forward);
  // The power goes at the call with this number, counted over all kinds from
  // now (1 = the next call); that call and every later one fail with EIO.
  void PowerCutAtCall(uint64_t callNumber);
  // The power goes now.
  void PowerCut();
  bool powerIsCut() const;
  // REQUIRES: the code under test has stopped using the file system (its
  // threads have been joined, its files closed).
  // Undoes everything not durable, forgets the tracked state (what is left
  // is durable by definition) and restores power. Returns 0 or the first
  // errno of the undo.
  int ApplyPowerCut();
  // Figures of the last ApplyPowerCut, for campaign reports.
  struct UndoFigures {
    uint64_t filesTruncated = 0;
    uint64_t namesRemoved = 0;
    uint64_t namesRestored = 0;
  };
  UndoFigures lastUndo() const;

  // -- FileSystem -----------------------------------------------------------
  int Open(const std::string& path, qv::platform::OpenMode mode, mode_t permissions,
           std::unique_ptr<qv::platform::File>* file) override;
  int Lstat(const std::string& path, qv::platform::FileInfo* info) override;
  int List(const std::string& folder, std::vector<qv::platform::FolderEntry>* entries) override;
  int CreateFolder(const std::string& path, mode_t permissions) override;
  int Rename(const std::string& from, const std::string& to) override;
  int RenameNoReplace(const std::string& from, const std::string& to) override;
  int UnlinkIfSame(const std::string& path, const qv::platform::FileId& id) override;
  int Unlink(const std::string& path) override;
  int SyncFolder(const std::string& folder) override;

 private:
  class WrappedFile;
  friend class WrappedFile;

  struct ArmedFault {
    Fault fault;
    uint64_t seen = 0;
    bool fired = false;
  };
  // The durable binding of a name touched since its folder's last sync: the
  // file it named then, or nothing.
  using Binding = std::optional<qv::platform::FileId>;
  // A file written since its last Sync: the size that is durable, the path
  // it was last known by, and the file held open, which keeps its inode from
  // being reused while it is tracked (the map is keyed by inode: a file
  // removed before its sync must not pass its unsynced state on to a new
  // file that gets the same number). Null when it could not be opened again.
  struct DirtyFile {
    uint64_t syncedSize = 0;
    std::string path;
    std::unique_ptr<qv::platform::File> pinned;
  };

  // Counts the call, then decides whether it fails: 0 to go on, else the
  // errno to return. `keepBytes` receives the byte limit of a cut.
  // REQUIRES: mu_ held.
  int Enter(FsOp op, const std::string& path, const std::string& otherPath = {},
            std::optional<size_t>* keepBytes = nullptr);

  // Durability tracking. REQUIRES: mu_ held, tracking_ on.
  void TouchName(const std::string& path);
  void StashFileAt(const std::string& path);
  void NoteWrite(qv::platform::File& file);
  void NoteSync(qv::platform::File& file);
  void PruneStash();
  std::string StashPathOf(const qv::platform::FileId& id) const;

  qv::platform::FileSystem& base_;
  mutable std::mutex mu_;
  std::array<uint64_t, kFsOpCount> calls_{};
  uint64_t totalCalls_ = 0;
  uint64_t injectedFailures_ = 0;
  std::vector<ArmedFault> faults_;

  bool tracking_ = false;
  bool forwardSyncs_ = true;
  bool powerCut_ = false;
  uint64_t cutAtCall_ = 0;  // 0: none armed; else the TotalCalls() value that cuts
  std::string stash_;
  // folder -> name -> durable binding, for names touched since the folder's
  // last sync.
  std::map<std::string, std::map<std::string, Binding>> touched_;
  // inode -> dirty state, for files with bytes written since their last Sync.
  std::map<std::pair<uint64_t, uint64_t>, DirtyFile> dirty_;
  std::set<std::pair<uint64_t, uint64_t>> stashed_;
  UndoFigures lastUndo_;
};

}  // namespace qvtest
