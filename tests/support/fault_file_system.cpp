/*
 * Wraps a base file system so that every call, including calls on files it opened, first takes mu_
 * and passes through Enter, which counts the call and picks an injected errno or the power cut's
 * EIO. When tracking is on, calls that change a name first record in touched_ what that name bound
 * at its folder's last sync, and hard-link a file into the stash before its name goes. Writes
 * record in dirty_ the size a file had at its last Sync. Sync and SyncFolder drop that state, and
 * ApplyPowerCut uses what is left to truncate files and put names back, which needs the code under
 * test to have stopped first.
 */
#include "tests/support/fault_file_system.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <utility>

namespace qvtest {

using qv::platform::File;
using qv::platform::FileId;
using qv::platform::FileInfo;
using qv::platform::FileType;
using qv::platform::FolderEntry;
using qv::platform::LockKind;
using qv::platform::OpenMode;

namespace {

using InodeKey = std::pair<uint64_t, uint64_t>;
// The (device, inode) pair keys dirty_ and stashed_, so a file is followed across renames and
// links.
InodeKey KeyOf(const FileId& id) { return {id.device, id.inode}; }

// The folder and the name of `path`, the folder in one spelling so that a
// SyncFolder("a/b/") and a file "a/b/c" agree on it.
std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::filesystem::path p(path);
  std::string folder = p.parent_path().lexically_normal().string();
  // A bare name has no parent, so "c" gives {".", "c"}, while "a/./b/c" gives {"a/b", "c"}.
  if (folder.empty()) folder = ".";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return {folder, p.filename().string()};
}

// Gives folder arguments the same spelling SplitPath gives parents, so SyncFolder("a/b/") erases
// the touched_ key "a/b" that "a/b/c" created.
std::string NormalFolder(const std::string& folder) {
  std::string normal = std::filesystem::path(folder).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal.empty() ? "." : normal;
}

// Root is special-cased so that joining "/" and "x" gives "/x" rather than "//x".
std::string Join(const std::string& folder, const std::string& name) {
  return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

const char* FsOpName(FsOp op) {
  switch (op) {
    case FsOp::kOpen: return "open";
    case FsOp::kRead: return "read";
    case FsOp::kWrite: return "write";
    case FsOp::kSeek: return "seek";
    case FsOp::kTruncate: return "truncate";
    case FsOp::kSync: return "sync";
    case FsOp::kStat: return "stat";
    case FsOp::kLock: return "lock";
    case FsOp::kUnlock: return "unlock";
    case FsOp::kLstat: return "lstat";
    case FsOp::kList: return "list";
    case FsOp::kCreateFolder: return "create-folder";
    case FsOp::kRename: return "rename";
    case FsOp::kRenameNoReplace: return "rename-no-replace";
    case FsOp::kUnlinkIfSame: return "unlink-if-same";
    case FsOp::kUnlink: return "unlink";
    case FsOp::kSyncFolder: return "sync-folder";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

// The size check comes first so the subtraction cannot wrap; an empty suffix matches every path,
// and ".log" matches "d/a.log".
PathPredicate PathEndsWith(std::string suffix) {
  return [suffix = std::move(suffix)](const std::string& path) {
    return path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
}

PathPredicate PathContains(std::string part) {
  return [part = std::move(part)](const std::string& path) { return path.find(part) != std::string::npos; };
}

// A file opened through the wrapper: each call is counted and may fail like
// any other, and writes and syncs feed the durability tracking.
class FaultInjectingFileSystem::WrappedFile final : public File {
 public:
  // Holds a reference to the wrapper, which must outlive every file it hands out.
  WrappedFile(FaultInjectingFileSystem& fs, std::unique_ptr<File> base) : fs_(fs), base_(std::move(base)) {}

  // done is zeroed before any fault is decided, so a failed read reports no bytes.
  int Read(void* data, size_t size, size_t* done) override {
    *done = 0;
    std::lock_guard lock(fs_.mu_);
    std::optional<size_t> keep;
    const int rc = fs_.Enter(FsOp::kRead, path(), {}, &keep);
    // A fault without a byte limit fails the read without touching the base.
    if (rc != 0 && !keep) return rc;
    // A cut limits the read: size 4096 with keepBytes 100 reads at most 100 bytes. With error 0,
    // Enter returned 0, so the base's own result is returned.
    const int readRc = base_->Read(data, keep ? std::min(size, *keep) : size, done);
    return rc != 0 ? rc : readRc;
  }

  int Write(const void* data, size_t size) override {
    std::lock_guard lock(fs_.mu_);
    std::optional<size_t> keep;
    const int rc = fs_.Enter(FsOp::kWrite, path(), {}, &keep);
    if (rc != 0 && !keep) return rc;
    // Noted before the bytes land, so the first write since a Sync records the size from before
    // it.
    if (fs_.tracking_) fs_.NoteWrite(*base_);
    if (rc != 0) {
      // A cut write: with size 1000 and keepBytes 10, 10 bytes reach the base and the injected
      // error is returned whatever that write returned.
      base_->Write(data, std::min(size, *keep));
      return rc;
    }
    return base_->Write(data, size);
  }

  int Seek(uint64_t offset) override {
    std::lock_guard lock(fs_.mu_);
    if (const int rc = fs_.Enter(FsOp::kSeek, path())) return rc;
    return base_->Seek(offset);
  }

  int Truncate(uint64_t size) override {
    std::lock_guard lock(fs_.mu_);
    if (const int rc = fs_.Enter(FsOp::kTruncate, path())) return rc;
    // Counted as a write, so the size before truncating is the one recorded as durable.
    if (fs_.tracking_) fs_.NoteWrite(*base_);
    return base_->Truncate(size);
  }

  int Sync() override {
    std::lock_guard lock(fs_.mu_);
    if (const int rc = fs_.Enter(FsOp::kSync, path())) return rc;
    // With forwarding off no real fsync happens, yet the file is still treated as durable below;
    // if a real fsync fails the file stays dirty.
    if (fs_.forwardSyncs_) {
      if (const int rc = base_->Sync()) return rc;
    }
    if (fs_.tracking_) fs_.NoteSync(*base_);
    return 0;
  }

  int Stat(FileInfo* info) override {
    std::lock_guard lock(fs_.mu_);
    if (const int rc = fs_.Enter(FsOp::kStat, path())) return rc;
    return base_->Stat(info);
  }

  // TryLock does not wait, so unlike Lock it may keep mu_ for the base call.
  int TryLock(LockKind kind) override {
    std::lock_guard lock(fs_.mu_);
    if (const int rc = fs_.Enter(FsOp::kLock, path())) return rc;
    return base_->TryLock(kind);
  }

  // Waits outside the wrapper's lock: the holder must be able to unlock.
  int Lock(LockKind kind) override {
    {
      std::lock_guard lock(fs_.mu_);
      if (const int rc = fs_.Enter(FsOp::kLock, path())) return rc;
    }
    return base_->Lock(kind);
  }

  int Unlock() override {
    std::lock_guard lock(fs_.mu_);
    if (const int rc = fs_.Enter(FsOp::kUnlock, path())) return rc;
    return base_->Unlock();
  }

  const std::string& path() const override { return base_->path(); }

 private:
  FaultInjectingFileSystem& fs_;
  std::unique_ptr<File> base_;
};

FaultInjectingFileSystem::FaultInjectingFileSystem(qv::platform::FileSystem& base) : base_(base) {}

// Removes stash links left by a tracking run that ApplyPowerCut never finished; unlink errors are
// ignored.
FaultInjectingFileSystem::~FaultInjectingFileSystem() {
  for (const auto& key : stashed_) ::unlink(StashPathOf(FileId{key.first, key.second}).c_str());
}

void FaultInjectingFileSystem::Inject(Fault fault) {
  std::lock_guard lock(mu_);
  // A new fault starts with seen at 0, so its nth counts matching calls from now.
  faults_.push_back(ArmedFault{std::move(fault)});
}

void FaultInjectingFileSystem::FailNth(FsOp op, uint64_t nth, int error, const PathPredicate& paths) {
  Inject(Fault{op, nth, false, error, paths, std::nullopt});
}

void FaultInjectingFileSystem::FailFrom(FsOp op, uint64_t nth, int error, const PathPredicate& paths) {
  Inject(Fault{op, nth, true, error, paths, std::nullopt});
}

void FaultInjectingFileSystem::CutWrite(uint64_t nth, size_t keepBytes, int error, const PathPredicate& paths) {
  Inject(Fault{FsOp::kWrite, nth, false, error, paths, keepBytes});
}

void FaultInjectingFileSystem::ClearFaults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

uint64_t FaultInjectingFileSystem::InjectedFailures() const {
  std::lock_guard lock(mu_);
  return injectedFailures_;
}

uint64_t FaultInjectingFileSystem::Calls(FsOp op) const {
  std::lock_guard lock(mu_);
  return calls_[static_cast<size_t>(op)];
}

uint64_t FaultInjectingFileSystem::TotalCalls() const {
  std::lock_guard lock(mu_);
  return totalCalls_;
}

// Leaves faults' seen counts and cutAtCall_ alone; cutAtCall_ is compared with totalCalls_, so a
// cut armed for total 13 and reset at total 11 now needs 13 more calls, not 2.
void FaultInjectingFileSystem::ResetCounts() {
  std::lock_guard lock(mu_);
  calls_.fill(0);
  totalCalls_ = 0;
  injectedFailures_ = 0;
}

int FaultInjectingFileSystem::Enter(FsOp op, const std::string& path, const std::string& otherPath,
                                    std::optional<size_t>* keepBytes) {
  // Counted before any decision, so failed calls count too.
  ++calls_[static_cast<size_t>(op)];
  ++totalCalls_;
  // PowerCutAtCall(3) at total 10 arms 13; the call that brings the total to 13 cuts the power and
  // fails itself.
  if (cutAtCall_ != 0 && totalCalls_ >= cutAtCall_) {
    powerCut_ = true;
    cutAtCall_ = 0;
  }
  // Under a power cut faults are not consulted and their seen counts do not move.
  if (powerCut_) {
    ++injectedFailures_;
    return EIO;
  }
  int error = 0;
  for (ArmedFault& armed : faults_) {
    const Fault& f = armed.fault;
    if (f.op != op) continue;
    // Either name of a rename may match; an empty otherPath never does.
    if (f.paths && !f.paths(path) && (otherPath.empty() || !f.paths(otherPath))) continue;
    // Every matching fault counts the call, even after an earlier one in the list has fired.
    ++armed.seen;
    // With nth 2 and persistent, the first matching call passes, and the second and all later ones
    // fire.
    const bool fires = armed.seen == f.nth || (f.persistent && armed.seen > f.nth);
    // The first fault that fires decides the error; a fault with error 0 and no byte limit counts
    // calls but never fires.
    if (!fires || error != 0 || (f.error == 0 && !f.keepBytes)) continue;
    armed.fired = true;
    error = f.error;
    if (keepBytes != nullptr) *keepBytes = f.keepBytes;
    // A short successful read returns at once: it is not counted as a failure, and faults after it
    // in the list do not see the call.
    if (error == 0) return 0;  // a short read that succeeds
  }
  if (error != 0) ++injectedFailures_;
  return error;
}

// -- Durability tracking ------------------------------------------------------

void FaultInjectingFileSystem::TrackDurability(const std::string& stashFolder) {
  std::lock_guard lock(mu_);
  tracking_ = true;
  // Normalised so StashPathOf builds its paths from one spelling of the folder.
  stash_ = NormalFolder(stashFolder);
}

void FaultInjectingFileSystem::ForwardSyncs(bool forward) {
  std::lock_guard lock(mu_);
  forwardSyncs_ = forward;
}

void FaultInjectingFileSystem::PowerCutAtCall(uint64_t callNumber) {
  std::lock_guard lock(mu_);
  // 0 acts as 1, so the armed value is always above the current total and never the 0 that means
  // none.
  cutAtCall_ = totalCalls_ + std::max<uint64_t>(callNumber, 1);
}

void FaultInjectingFileSystem::PowerCut() {
  std::lock_guard lock(mu_);
  powerCut_ = true;
}

bool FaultInjectingFileSystem::powerIsCut() const {
  std::lock_guard lock(mu_);
  return powerCut_;
}

FaultInjectingFileSystem::UndoFigures FaultInjectingFileSystem::lastUndo() const {
  std::lock_guard lock(mu_);
  return lastUndo_;
}

std::string FaultInjectingFileSystem::StashPathOf(const FileId& id) const {
  // Named "<device>-<inode>", one link per file; a dirty file's pin keeps its inode from going to
  // another file.
  return stash_ + "/" + std::to_string(id.device) + "-" + std::to_string(id.inode);
}

// Records what `path` named at its folder's last sync, the first time the
// name changes since then.
void FaultInjectingFileSystem::TouchName(const std::string& path) {
  auto [folder, name] = SplitPath(path);
  auto& names = touched_[folder];
  // Only the first change since the folder's last sync is kept, because that binding is the
  // durable one.
  if (names.count(name) != 0) return;
  FileInfo info;
  // A failed Lstat means the name did not exist, so an empty Binding tells the power cut to remove
  // whatever the name then holds.
  names.emplace(name, base_.Lstat(path, &info) == 0 ? Binding(info.id) : Binding());
}

// Keeps the file `path` names reachable under the stash before its name is
// removed or replaced: it may be the only copy of a file whose durable name
// the power cut brings back.
void FaultInjectingFileSystem::StashFileAt(const std::string& path) {
  FileInfo info;
  // Only regular files are stashed, since folders cannot be hard-linked.
  if (base_.Lstat(path, &info) != 0 || info.type != FileType::kRegular) return;
  if (stashed_.count(KeyOf(info.id)) != 0) return;
  // If the link fails the file stays unstashed; step 1 of ApplyPowerCut tries again from a name it
  // still has.
  if (::link(path.c_str(), StashPathOf(info.id).c_str()) == 0) stashed_.insert(KeyOf(info.id));
}

// Our files are written once, append only, and then fsynced: what a power cut
// loses of a file is its tail after the size it had at its last Sync. (A file
// rewritten in place or shrunk before a sync would need its old bytes kept;
// nothing on the data path does that.)
void FaultInjectingFileSystem::NoteWrite(File& file) {
  FileInfo info;
  if (file.Stat(&info) != 0) return;
  // Only the first write since a Sync sets syncedSize: with 100 bytes synced and then two writes
  // of 50, the cut truncates back to 100.
  auto [it, inserted] = dirty_.try_emplace(KeyOf(info.id));
  if (inserted) {
    it->second.syncedSize = info.size;
    // Pinned: held open, its inode cannot go to another file until the cut
    // is applied or the file is synced.
    std::unique_ptr<File> pinned;
    FileInfo again;
    // Reopened by path, so the ids are compared to make sure the path still names this very file.
    if (base_.Open(file.path(), qv::platform::OpenMode::kReadWrite, 0, &pinned) == 0 && pinned->Stat(&again) == 0 &&
        KeyOf(again.id) == KeyOf(info.id)) {
      it->second.pinned = std::move(pinned);
    }
  }
  // Refreshed on every write so step 1 of ApplyPowerCut can find the file by its latest name.
  it->second.path = file.path();
}

void FaultInjectingFileSystem::NoteSync(File& file) {
  FileInfo info;
  // Erasing also closes the pin, which lets the inode be reused.
  if (file.Stat(&info) == 0) dirty_.erase(KeyOf(info.id));
}

// Drops the stash links no durable name needs any more.
void FaultInjectingFileSystem::PruneStash() {
  // A stash link is needed while some touched name is durably bound to its inode; once SyncFolder
  // drops that folder's names, the link can go.
  std::set<InodeKey> needed;
  for (const auto& [folder, names] : touched_) {
    for (const auto& [name, binding] : names) {
      if (binding) needed.insert(KeyOf(*binding));
    }
  }
  for (auto it = stashed_.begin(); it != stashed_.end();) {
    if (needed.count(*it) != 0) {
      ++it;
      continue;
    }
    ::unlink(StashPathOf(FileId{it->first, it->second}).c_str());
    it = stashed_.erase(it);
  }
}

int FaultInjectingFileSystem::ApplyPowerCut() {
  std::lock_guard lock(mu_);
  // The undo goes on past errors; note keeps only the first errno for the return value.
  lastUndo_ = {};
  int firstError = 0;
  auto note = [&firstError](int rc) {
    if (rc != 0 && firstError == 0) firstError = rc;
  };

  // 1. Every file a durable name needs gets a link in the stash before any
  //    name changes: its only name now may be one that goes.
  std::map<InodeKey, std::string> current;  // where each file lives now
  for (const auto& [folder, names] : touched_) {
    for (const auto& [name, binding] : names) {
      FileInfo info;
      const std::string path = Join(folder, name);
      // Only regular files go into current, since a folder cannot be linked into the stash.
      if (base_.Lstat(path, &info) == 0 && info.type == FileType::kRegular) current.emplace(KeyOf(info.id), path);
    }
  }
  for (const auto& [key, dirty] : dirty_) {
    FileInfo info;
    // emplace keeps a path already found from a touched name, and a dirty path counts only if it
    // still names the same inode.
    if (base_.Lstat(dirty.path, &info) == 0 && KeyOf(info.id) == key) current.emplace(key, dirty.path);
  }
  for (const auto& [folder, names] : touched_) {
    for (const auto& [name, binding] : names) {
      if (!binding || stashed_.count(KeyOf(*binding)) != 0) continue;
      const auto it = current.find(KeyOf(*binding));
      if (it == current.end()) continue;  // a folder, or gone for good
      if (::link(it->second.c_str(), StashPathOf(*binding).c_str()) == 0) {
        stashed_.insert(KeyOf(*binding));
      } else {
        note(errno);
      }
    }
  }

  // 2. Unsynced bytes go: each written file back to its synced size.
  for (const auto& [key, dirty] : dirty_) {
    if (dirty.pinned) {
      // The very file, whatever names it now (or none: then nothing of it
      // survives anyway, and cutting it is harmless).
      FileInfo info;
      // The pin reaches the file even when no name is left for it; it is counted only if some name
      // still holds it.
      if (dirty.pinned->Stat(&info) != 0 || info.size <= dirty.syncedSize) continue;
      if (const int rc = dirty.pinned->Truncate(dirty.syncedSize); rc != 0) {
        note(rc);
      } else if (info.links > 0) {
        ++lastUndo_.filesTruncated;
      }
      continue;
    }
    std::string path;
    // The stash link is preferred because it names the inode for certain, while a current path was
    // looked up earlier.
    if (stashed_.count(key) != 0) {
      path = StashPathOf(FileId{key.first, key.second});
    } else if (const auto it = current.find(key); it != current.end()) {
      path = it->second;
    } else {
      continue;  // no name left: nothing of it survives anyway
    }
    FileInfo info;
    if (base_.Lstat(path, &info) != 0 || info.size <= dirty.syncedSize) continue;
    if (::truncate(path.c_str(), static_cast<off_t>(dirty.syncedSize)) != 0) {
      note(errno);
    } else {
      ++lastUndo_.filesTruncated;
    }
  }

  // 3. Names back to their durable bindings, deepest folders first (a folder
  //    that goes takes its entries with it).
  for (auto folderIt = touched_.rbegin(); folderIt != touched_.rend(); ++folderIt) {
    // touched_ is sorted, and a prefix sorts first, so going in reverse handles "a/b" before "a".
    for (const auto& [name, binding] : folderIt->second) {
      const std::string path = Join(folderIt->first, name);
      FileInfo info;
      const bool exists = base_.Lstat(path, &info) == 0;
      // A name that already holds its durable file is left alone.
      if (exists && binding && info.id == *binding) continue;
      if (exists) {
        std::error_code ec;
        // A folder created since the last sync goes with all its contents.
        if (info.type == FileType::kDirectory) {
          std::filesystem::remove_all(path, ec);
        } else if (::unlink(path.c_str()) != 0) {
          ec.assign(errno, std::generic_category());
        }
        if (ec) {
          note(ec.value());
        } else {
          ++lastUndo_.namesRemoved;
        }
      }
      // An empty binding means the name did not exist at the last sync, so removing it is the
      // whole undo.
      if (!binding) continue;
      if (stashed_.count(KeyOf(*binding)) == 0) {
        note(ENOENT);  // a durable file whose bytes nothing kept (a folder, or removed behind our back)
        continue;
      }
      if (::link(StashPathOf(*binding).c_str(), path.c_str()) == 0) {
        ++lastUndo_.namesRestored;
      } else if (errno != ENOENT) {  // ENOENT: its folder itself was not durable
        note(errno);
      }
    }
  }

  // 4. What is left is durable; power comes back.
  for (const auto& key : stashed_) ::unlink(StashPathOf(FileId{key.first, key.second}).c_str());
  // Restored names now hold their own links, so the stash links can go; touched_, dirty_ and the
  // pins are forgotten.
  stashed_.clear();
  touched_.clear();
  dirty_.clear();
  // Injected faults and call counts survive the cut; only the power comes back.
  powerCut_ = false;
  cutAtCall_ = 0;
  return firstError;
}

// -- FileSystem -----------------------------------------------------------------

int FaultInjectingFileSystem::Open(const std::string& path, OpenMode mode, mode_t permissions,
                                   std::unique_ptr<File>* file) {
  // Reset first, so every failure leaves the caller with a null file.
  file->reset();
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kOpen, path)) return rc;
  const bool creates = mode == OpenMode::kCreateExclusive || mode == OpenMode::kCreateOrOpen;
  // Only creating modes can add a name, and the binding is taken before the base creates it.
  if (tracking_ && creates) TouchName(path);
  std::unique_ptr<File> opened;
  const int rc = base_.Open(path, mode, permissions, &opened);
  if (rc != 0) return rc;
  *file = std::make_unique<WrappedFile>(*this, std::move(opened));
  return 0;
}

int FaultInjectingFileSystem::Lstat(const std::string& path, FileInfo* info) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kLstat, path)) return rc;
  return base_.Lstat(path, info);
}

int FaultInjectingFileSystem::List(const std::string& folder, std::vector<FolderEntry>* entries) {
  // Cleared before the fault check, so a failed listing returns no entries.
  entries->clear();
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kList, folder)) return rc;
  return base_.List(folder, entries);
}

int FaultInjectingFileSystem::CreateFolder(const std::string& path, mode_t permissions) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kCreateFolder, path)) return rc;
  // Touched before the folder exists, so its binding is empty and a power cut removes it.
  if (tracking_) TouchName(path);
  return base_.CreateFolder(path, permissions);
}

int FaultInjectingFileSystem::Rename(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kRename, from, to)) return rc;
  if (tracking_) {
    TouchName(from);
    TouchName(to);
    // The file 'to' names now loses that name to the rename, so it is stashed; the file at 'from'
    // lives on under 'to'.
    StashFileAt(to);
  }
  const int rc = base_.Rename(from, to);
  if (rc == 0 && tracking_) {
    for (auto& [key, dirty] : dirty_) {
      // Dirty entries follow the rename so ApplyPowerCut can still find their files by name.
      if (dirty.path == from) dirty.path = to;
    }
  }
  return rc;
}

int FaultInjectingFileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kRenameNoReplace, from, to)) return rc;
  if (tracking_) {
    TouchName(from);
    // No stash is needed here, since this rename fails rather than replace an existing 'to'.
    TouchName(to);
  }
  const int rc = base_.RenameNoReplace(from, to);
  if (rc == 0 && tracking_) {
    for (auto& [key, dirty] : dirty_) {
      if (dirty.path == from) dirty.path = to;
    }
  }
  return rc;
}

int FaultInjectingFileSystem::UnlinkIfSame(const std::string& path, const FileId& id) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kUnlinkIfSame, path)) return rc;
  if (tracking_) {
    TouchName(path);
    // Stashed whatever the path names, even if the id differs and the base does not unlink it;
    // PruneStash drops such links later.
    StashFileAt(path);
  }
  return base_.UnlinkIfSame(path, id);
}

int FaultInjectingFileSystem::Unlink(const std::string& path) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kUnlink, path)) return rc;
  if (tracking_) {
    TouchName(path);
    StashFileAt(path);
  }
  return base_.Unlink(path);
}

int FaultInjectingFileSystem::SyncFolder(const std::string& folder) {
  std::lock_guard lock(mu_);
  if (const int rc = Enter(FsOp::kSyncFolder, folder)) return rc;
  if (forwardSyncs_) {
    if (const int rc = base_.SyncFolder(folder)) return rc;
  } else {
    // Without forwarding, the folder is still checked, so a missing path or a non-folder fails as
    // a real sync would.
    FileInfo info;
    if (const int rc = base_.Lstat(folder, &info)) return rc;
    if (info.type != FileType::kDirectory) return ENOTDIR;
  }
  if (tracking_) {
    // Only this folder's names become durable; subfolders keep their own touched entries.
    touched_.erase(NormalFolder(folder));
    PruneStash();
  }
  return 0;
}

}  // namespace qvtest
