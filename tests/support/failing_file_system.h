#pragma once
// A file system for tests that passes every call to the real one, except the
// calls a test chooses to fail: `fail` is asked before each operation (and
// before each operation of the files it opens) and a non-zero answer is
// returned as that call's errno without touching the disk. A size limit makes
// every write that would take a file past it fail with EFBIG, as the kernel's
// file-size limit does, without the signal.

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/file_system.h"

namespace qvtest {

enum class FsOp {
  kOpen, kLstat, kList, kCreateFolder, kRename, kRenameNoReplace, kUnlinkIfSame, kUnlink, kSyncFolder,
  kRead, kWrite, kSeek, kTruncate, kSync, kStat, kLock, kUnlock,
};

class FailingFileSystem final : public qv::platform::FileSystem {
 public:
  // Answers 0 to let the call through, or the errno to fail it with; `path`
  // is the file or folder the call is about (the source of a rename).
  using Rule = std::function<int(FsOp op, const std::string& path)>;

  explicit FailingFileSystem(Rule rule = {}, qv::platform::FileSystem& base = qv::platform::PosixFileSystem())
      : base_(base), rule_(std::move(rule)) {}

  void SetRule(Rule rule) {
    std::lock_guard<std::mutex> lock(mutex_);
    rule_ = std::move(rule);
  }
  // 0: no limit.
  void SetFileSizeLimit(uint64_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    sizeLimit_ = bytes;
  }
  uint64_t FileSizeLimit() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sizeLimit_;
  }

  int Check(FsOp op, const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    return rule_ ? rule_(op, path) : 0;
  }

  int Open(const std::string& path, qv::platform::OpenMode mode, mode_t permissions,
           std::unique_ptr<qv::platform::File>* file) override {
    file->reset();
    if (const int rc = Check(FsOp::kOpen, path); rc != 0) return rc;
    std::unique_ptr<qv::platform::File> opened;
    if (const int rc = base_.Open(path, mode, permissions, &opened); rc != 0) return rc;
    *file = std::make_unique<FailingFile>(*this, std::move(opened));
    return 0;
  }
  int Lstat(const std::string& path, qv::platform::FileInfo* info) override {
    const int rc = Check(FsOp::kLstat, path);
    return rc != 0 ? rc : base_.Lstat(path, info);
  }
  int List(const std::string& folder, std::vector<qv::platform::FolderEntry>* entries) override {
    const int rc = Check(FsOp::kList, folder);
    return rc != 0 ? rc : base_.List(folder, entries);
  }
  int CreateFolder(const std::string& path, mode_t permissions) override {
    const int rc = Check(FsOp::kCreateFolder, path);
    return rc != 0 ? rc : base_.CreateFolder(path, permissions);
  }
  int Rename(const std::string& from, const std::string& to) override {
    const int rc = Check(FsOp::kRename, from);
    return rc != 0 ? rc : base_.Rename(from, to);
  }
  int RenameNoReplace(const std::string& from, const std::string& to) override {
    const int rc = Check(FsOp::kRenameNoReplace, from);
    return rc != 0 ? rc : base_.RenameNoReplace(from, to);
  }
  int UnlinkIfSame(const std::string& path, const qv::platform::FileId& id) override {
    const int rc = Check(FsOp::kUnlinkIfSame, path);
    return rc != 0 ? rc : base_.UnlinkIfSame(path, id);
  }
  int Unlink(const std::string& path) override {
    const int rc = Check(FsOp::kUnlink, path);
    return rc != 0 ? rc : base_.Unlink(path);
  }
  int SyncFolder(const std::string& folder) override {
    const int rc = Check(FsOp::kSyncFolder, folder);
    return rc != 0 ? rc : base_.SyncFolder(folder);
  }

 private:
  class FailingFile final : public qv::platform::File {
   public:
    FailingFile(FailingFileSystem& fs, std::unique_ptr<qv::platform::File> base)
        : fs_(fs), base_(std::move(base)) {}
    int Read(void* data, size_t size, size_t* done) override {
      *done = 0;
      int rc = fs_.Check(FsOp::kRead, path());
      if (rc == 0) rc = base_->Read(data, size, done);
      position_ += *done;
      return rc;
    }
    int Write(const void* data, size_t size) override {
      int rc = fs_.Check(FsOp::kWrite, path());
      const uint64_t limit = fs_.FileSizeLimit();
      if (rc == 0 && limit != 0 && position_ + size > limit) rc = EFBIG;
      if (rc == 0) rc = base_->Write(data, size);
      if (rc == 0) position_ += size;
      return rc;
    }
    int Seek(uint64_t offset) override {
      int rc = fs_.Check(FsOp::kSeek, path());
      if (rc == 0) rc = base_->Seek(offset);
      if (rc == 0) position_ = offset;
      return rc;
    }
    int Truncate(uint64_t size) override {
      const int rc = fs_.Check(FsOp::kTruncate, path());
      return rc != 0 ? rc : base_->Truncate(size);
    }
    int Sync() override {
      const int rc = fs_.Check(FsOp::kSync, path());
      return rc != 0 ? rc : base_->Sync();
    }
    int Stat(qv::platform::FileInfo* info) override {
      const int rc = fs_.Check(FsOp::kStat, path());
      return rc != 0 ? rc : base_->Stat(info);
    }
    int TryLock(qv::platform::LockKind kind) override {
      const int rc = fs_.Check(FsOp::kLock, path());
      return rc != 0 ? rc : base_->TryLock(kind);
    }
    int Lock(qv::platform::LockKind kind) override {
      const int rc = fs_.Check(FsOp::kLock, path());
      return rc != 0 ? rc : base_->Lock(kind);
    }
    int Unlock() override {
      const int rc = fs_.Check(FsOp::kUnlock, path());
      return rc != 0 ? rc : base_->Unlock();
    }
    const std::string& path() const override { return base_->path(); }

   private:
    FailingFileSystem& fs_;
    std::unique_ptr<qv::platform::File> base_;
    uint64_t position_ = 0;
  };

  qv::platform::FileSystem& base_;
  std::mutex mutex_;
  Rule rule_;
  uint64_t sizeLimit_ = 0;
};

// A rule that fails every call of `op` whose path ends with `suffix` (any
// path when empty) with `error`.
inline FailingFileSystem::Rule FailOp(FsOp op, int error, std::string suffix = {}) {
  return [op, error, suffix](FsOp now, const std::string& path) {
    const bool matches = suffix.empty() ||
                         (path.size() >= suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0);
    return now == op && matches ? error : 0;
  };
}

}  // namespace qvtest
